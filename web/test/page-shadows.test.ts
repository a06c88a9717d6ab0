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

/** Runs in the page before its scripts: a bridge that records commands (each with the boxes as
 *  they show at that moment: their opacity and where they are) and lets the test emit events, and
 *  the round window's word on whether it paints the boxes' shadows (`painted`). */
function installBridge(painted: boolean) {
  type Handler = (e: { event: string; id: number; payload: unknown }) => void;
  const calls: Call[] = [];
  const handlers = new Map<string, Set<Handler>>();
  let id = 1;
  const answers: Record<string, unknown> = { ulo_size_get: 54, compact_get: false };
  if (painted) (window as unknown as Record<string, unknown>).__ULO_SHELL_SHADOWS__ = true;
  // How often the page looks at a computed style (only its shadows do).
  const computed = window.getComputedStyle.bind(window);
  const looks = { n: 0 };
  window.getComputedStyle = (el, pseudo) => {
    looks.n++;
    return computed(el, pseudo);
  };
  (window as unknown as Record<string, unknown>).__ULO__ = {
    invoke(command: string, args: Record<string, unknown> = {}) {
      const boxes = Array.from(document.querySelector(".boxes")?.children ?? []).map((el) => {
        const r = el.getBoundingClientRect();
        return { opacity: Number(computed(el).opacity), top: r.top, bottom: window.innerHeight - r.bottom };
      });
      calls.push({ command, args: JSON.parse(JSON.stringify(args)), boxes });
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
    looks,
    emit(event: string, payload: unknown) {
      for (const h of handlers.get(event) ?? []) h({ event, id: id++, payload });
    },
  };
}

interface Call {
  command: string;
  args: Record<string, unknown>;
  boxes: { opacity: number; top: number; bottom: number }[];
}

interface Mock {
  __mock: { calls: Call[]; looks: { n: number }; emit: (e: string, p: unknown) => void };
}

interface SentBox {
  y?: number;
  bottom?: number;
  opacity?: number;
  shadows: unknown[];
}

async function startedPage(chrome: Chromium, url: string, painted: boolean): Promise<Page> {
  const page = await chrome.newPage();
  await page.setViewportSize({ width: 1280, height: 720 });
  await page.addInitScript(installBridge, painted);
  await page.goto(url);
  await page.waitForFunction(() => (window as unknown as Mock).__mock.calls.some((c) => c.command === "compact_get"));
  return page;
}

async function pageWithPanel(chrome: Chromium, url: string, painted: boolean): Promise<Page> {
  const page = await startedPage(chrome, url, painted);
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

  // The draft box comes in (140 ms) and, a while after typing, fades out (600 ms): each
  // bubbles_at tells its shadow with the opacity the box shows with at that moment, where it shows
  // then, and again at every frame it changes; the box at rest tells none and its shadows are not
  // looked at, and once it is gone its shadow goes.
  it("painted by the window: a box's shadow comes in and fades out with its box, and goes with it", async () => {
    const page = await startedPage(chrome, server.url, true);
    const calls = () => page.evaluate(() => (window as unknown as Mock).__mock.calls.filter((c) => c.command === "bubbles_at"));
    const since = (await calls()).length;
    await page.evaluate(() => (window as unknown as Mock).__mock.emit("ulo:draft", { text: "Buy milk, bread and coffee on the way home." }));
    await page.waitForSelector(".draft");
    await page.waitForTimeout(500);
    const entry = (await calls()).slice(since);
    // Once the box has settled where the ulo is, its shadows are not looked at frame by frame (a
    // look takes a few computed styles; a render may still look once).
    for (let n = -1, quiet = 0; quiet < 3; ) {
      const now = (await calls()).length;
      quiet = now === n ? quiet + 1 : 0;
      n = now;
      await page.waitForTimeout(200);
    }
    const atRest = await page.evaluate(
      () =>
        new Promise<{ looks: number; frames: number }>((done) => {
          const mock = (window as unknown as Mock).__mock;
          const from = mock.looks.n;
          const end = performance.now() + 500;
          let frames = 0;
          const frame = () => {
            frames++;
            if (performance.now() < end) requestAnimationFrame(frame);
            else done({ looks: mock.looks.n - from, frames });
          };
          requestAnimationFrame(frame);
        }),
    );
    expect(atRest.frames).toBeGreaterThan(10);
    expect(atRest.looks).toBeLessThan(atRest.frames / 2);
    const rested = (await calls()).length - since;
    await page.evaluate(() => (window as unknown as Mock).__mock.emit("ulo:typed", null));
    await page.waitForSelector(".draft", { state: "detached", timeout: 10000 });
    await page.waitForTimeout(400);
    const all = (await calls()).slice(since);
    await page.close();

    // Every report against the box as it showed then: its opacity (none left out while it shows
    // at all), and its place as its transform moves it.
    for (const c of all) {
      const sent = c.args.shadows as SentBox[];
      const box = c.boxes[0];
      if (!box || Math.round(box.opacity * 1000) === 0) {
        expect(sent).toEqual([]);
        continue;
      }
      expect(sent).toHaveLength(1);
      expect(sent[0].shadows).toHaveLength(2);
      // The page sends the opacity in thousandths: held against the box's, rounded the same way.
      expect(sent[0].opacity ?? 1).toBeCloseTo(Math.round(box.opacity * 1000) / 1000, 3);
      if (box.opacity === 1) expect(sent[0]).not.toHaveProperty("opacity");
      if (sent[0].y !== undefined) expect(sent[0].y).toBeCloseTo(box.top, 1);
      else expect(sent[0].bottom).toBeCloseTo(box.bottom, 1);
    }
    const strength = (c: Call) => {
      const sent = c.args.shadows as SentBox[];
      return sent.length === 0 ? 0 : (sent[0].opacity ?? 1);
    };
    const between = (cs: Call[]) => cs.map(strength).filter((o) => o > 0 && o < 1);
    const rising = between(entry);
    const falling = between(all.slice(rested));
    // Frame by frame, not a jump: several steps each way, in order.
    expect(rising.length).toBeGreaterThanOrEqual(3);
    expect(falling.length).toBeGreaterThanOrEqual(3);
    expect(rising).toEqual([...rising].sort((a, b) => a - b));
    expect(falling).toEqual([...falling].sort((a, b) => b - a));
    expect(strength(entry.at(-1)!)).toBe(1);
    expect(all.at(-1)!.args.shadows).toEqual([]);
    expect(all.at(-1)!.boxes).toEqual([]);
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
