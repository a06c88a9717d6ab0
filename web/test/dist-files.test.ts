// @vitest-environment node
// The built page folder: one document, one script, one stylesheet and the typeface's 18 files.
import { describe, expect, it } from "vitest";
import { readdirSync, readFileSync } from "node:fs";
import { fileURLToPath } from "node:url";

const dist = fileURLToPath(new URL("../dist/", import.meta.url));

describe("built page folder", () => {
  const assets = readdirSync(`${dist}assets`);
  const fonts = assets.filter((f) => f.startsWith("space-grotesk-"));

  it("holds index.html, one script, one stylesheet and 18 font files", () => {
    expect(readdirSync(dist).sort()).toEqual(["assets", "index.html"]);
    expect(assets.filter((f) => f.endsWith(".js"))).toHaveLength(1);
    expect(assets.filter((f) => f.endsWith(".css"))).toHaveLength(1);
    expect(assets).toHaveLength(20);
    const wanted = ["vietnamese", "latin-ext", "latin"].flatMap((subset) =>
      [400, 500, 700].flatMap((weight) => ["woff2", "woff"].map((ext) => `${subset}-${weight}-${ext}`)),
    );
    const got = fonts.map((f) => {
      const m = /^space-grotesk-(vietnamese|latin-ext|latin)-(400|500|700)-normal-[\w-]+\.(woff2|woff)$/.exec(f);
      return m ? `${m[1]}-${m[2]}-${m[3]}` : f;
    });
    expect(got.sort()).toEqual(wanted.sort());
  });

  it("declares each weight's subsets in order, WOFF2 before WOFF, with swap", () => {
    const css = readFileSync(`${dist}assets/${assets.find((f) => f.endsWith(".css"))}`, "utf8");
    const faces = [...css.matchAll(/@font-face\s*{([^}]*)}/g)].map((m) => m[1]);
    expect(faces).toHaveLength(9);
    const order = faces.map((f) => {
      expect(f).toMatch(/font-display:\s*swap/);
      expect(f).toMatch(/unicode-range:/);
      const src = /src:([^;]*)/.exec(f)![1];
      expect(src.indexOf(".woff2")).toBeLessThan(src.indexOf(".woff)"));
      const m = /space-grotesk-(vietnamese|latin-ext|latin)-(\d+)-normal/.exec(src)!;
      return `${m[2]} ${m[1]}`;
    });
    expect(order).toEqual(
      [400, 500, 700].flatMap((w) => ["vietnamese", "latin-ext", "latin"].map((s) => `${w} ${s}`)),
    );
    const html = readFileSync(`${dist}index.html`, "utf8");
    expect(html).toMatch(/<html lang="en">/);
    expect(html).toMatch(/<title>Tolvex<\/title>/);
    expect(html).toMatch(/<div id="root"><\/div>/);
    expect(html).toMatch(/src="\.\/assets\/index-[\w-]+\.js"/);
    expect(html).toMatch(/href="\.\/assets\/index-[\w-]+\.css"/);
  });
});
