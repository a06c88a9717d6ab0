// @vitest-environment node
// Server text must never become markup: no raw-HTML insertion anywhere in the page's sources.
import { describe, expect, it } from "vitest";
import { readdirSync, readFileSync, statSync } from "node:fs";
import { join, relative } from "node:path";
import { fileURLToPath } from "node:url";

const root = fileURLToPath(new URL(".", import.meta.url));
// Spelled in pieces so that this file does not match itself.
const forbidden = [
  ["dangerously", "SetInnerHTML"],
  ["inner", "HTML"],
  ["outer", "HTML"],
  ["insertAdjacent", "HTML"],
  ["document", ".write"],
  ["createContextual", "Fragment"],
  ["src", "doc"],
].map((parts) => parts.join(""));

function sources(dir: string): string[] {
  return readdirSync(dir).flatMap((name) => {
    const path = join(dir, name);
    if (statSync(path).isDirectory()) return sources(path);
    return /\.(ts|tsx|js|jsx|mjs|html)$/.test(name) ? [path] : [];
  });
}

describe("no raw-HTML insertion", () => {
  it("finds the page's sources", () => {
    expect(sources(root).map((p) => relative(root, p))).toEqual(
      expect.arrayContaining(["UloApp.tsx", "MiniMarkdown.tsx", "PanelBox.tsx", "GateBox.tsx", "DraftBox.tsx"]),
    );
  });

  it.each(forbidden)("no %s in web/src", (word) => {
    const hits = [...sources(root), join(root, "../index.html")]
      .filter((p) => readFileSync(p, "utf8").includes(word))
      .map((p) => relative(root, p));
    expect(hits).toEqual([]);
  });
});
