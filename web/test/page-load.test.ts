// @vitest-environment node
// The built page loads in headless Chromium from a plain static server and draws its canvas.
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { fileURLToPath } from "node:url";
import { launchChromium, type Chromium } from "./support/chromium";
import { serveStatic, type StaticServer } from "./support/static-server";

const dist = fileURLToPath(new URL("../dist", import.meta.url));

describe("built page", () => {
  let server: StaticServer;
  let chrome: Chromium;
  beforeAll(async () => {
    server = await serveStatic(dist);
    chrome = await launchChromium();
  });
  afterAll(async () => {
    await chrome?.close();
    await server?.close();
  });

  it("loads from relative asset paths and shows the ulo canvas", async () => {
    const page = await chrome.newPage();
    const errors: string[] = [];
    page.on("pageerror", (e) => errors.push(String(e)));
    await page.goto(server.url);
    await page.waitForSelector("canvas.ulo", { timeout: 10000 });
    expect(await page.title()).toBe("Tolvex");
    expect(errors).toEqual([]);
  });
});
