// @vitest-environment node
// The built page in headless Chromium with a stand-in bridge: where the window says it paints the
// boxes' shadows, the page draws none of its own and tells the window the box as it laid it out;
// where it does not, the page's own shadow stays.
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { fileURLToPath } from "node:url";
import type { Page } from "playwright-core";
import { launchChromium, type Chromium } from "./support/chromium";
import { serveStatic, type StaticServer } from "./support/static-server";

const dist = fileURLToPath(new URL("../dist", import.meta.url));

/** Runs in the page before its scripts: a bridge that records commands and lets the test emit
 *  events, and the round window's word on whether it paints the boxes' shadows (`painted`). */
function installBridge(painted: boolean) {
  type Handler = (e: { event: string; id: number; payload: unknown }) => void;
  const calls: { command: string; args: Record<string, unknown> }[] = [];
  const handlers = new Map<string, Set<Handler>>();
  let id = 1;
  const answers: Record<string, unknown> = { ulo_size_get: 54, compact_get: false };
  if (painted) (window as unknown as Record<string, unknown>).__ULO_SHELL_SHADOWS__ = true;
  (window as unknown as Record<string, unknown>).__ULO__ = {
    invoke(command: string, args: Record<string, unknown> = {}) {
      calls.push({ command, args: JSON.parse(JSON.stringify(args)) });
      return Promise.resolve(command in answers ? answers[command] : null);
    },
    listen(event: string, handler: Handler) {
      if (!handlers.has(event)) handlers.set(event, new Set());
      handlers.get(event)!.add(handler);
      return Promise.resolve(async () => void handlers.get(event)!.delete(handler));
    },
  };
  (window as unknown as Record<string, unknown>).__mock = {
    calls,
    emit(event: string, payload: unknown) {
      for (const h of handlers.get(event) ?? []) h({ event, id: id++, payload });
    },
  };
}

interface Mock {
  __mock: { calls: { command: string; args: Record<string, unknown> }[]; emit: (e: string, p: unknown) => void };
}

async function pageWithPanel(chrome: Chromium, url: string, painted: boolean): Promise<Page> {
  const page = await chrome.newPage();
  await page.setViewportSize({ width: 1280, height: 720 });
  await page.addInitScript(installBridge, painted);
  await page.goto(url);
  await page.waitForFunction(() => (window as unknown as Mock).__mock.calls.some((c) => c.command === "compact_get"));
  await page.evaluate(() => (window as unknown as Mock).__mock.emit("ulo:panel", { kind: "reply", text: "I will tell Anna." }));
  await page.waitForSelector(".panel");
  await page.waitForTimeout(300);
  return page;
}

describe("the boxes' shadows in the built page", () => {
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

  it("painted by the window: none of the page's own, and the window told the box as laid out", async () => {
    const page = await pageWithPanel(chrome, server.url, true);
    const [sent, dom] = await page.evaluate(() => {
      const calls = (window as unknown as Mock).__mock.calls.filter((c) => c.command === "bubbles_at");
      const p = document.querySelector<HTMLElement>(".panel")!;
      const css = getComputedStyle(p);
      return [
        calls.at(-1)!.args.shadows,
        {
          shadow: css.boxShadow,
          mask: getComputedStyle(document.querySelector(".boxes")!).maskImage,
          left: p.style.left,
          width: p.style.width,
          bottom: p.style.bottom,
          height: p.getBoundingClientRect().height,
          radius: css.borderTopLeftRadius,
        },
      ];
    });
    expect(dom.shadow).toBe("none");
    expect(dom.mask).toBe("none");
    expect(sent).toEqual(
      [
        {
          x: parseFloat(dom.left),
          bottom: parseFloat(dom.bottom),
          w: parseFloat(dom.width),
          h: dom.height,
          r: parseFloat(dom.radius),
          shadows: [
            { x: 0, y: 18, blur: 44, spread: 0, color: [0, 0, 0, 0x59 / 255] },
            { x: 0, y: 2, blur: 6, spread: 0, color: [0, 0, 0, 0x33 / 255] },
          ],
        },
      ],
    );
    await page.close();
  });

  it("not painted by the window: the page's own shadow, and nothing more told", async () => {
    const page = await pageWithPanel(chrome, server.url, false);
    const [calls, shadow] = await page.evaluate(() => [
      (window as unknown as Mock).__mock.calls.filter((c) => c.command === "bubbles_at").map((c) => c.args),
      getComputedStyle(document.querySelector(".panel")!).boxShadow,
    ]);
    expect(calls.length).toBeGreaterThan(0);
    for (const args of calls) expect(Object.keys(args)).toEqual(["areas"]);
    expect(shadow).toContain("0px 18px 44px 0px");
    await page.close();
  });
});
