// @vitest-environment node
// The renderer, its gestures and the speech player in headless Chromium, on the harness page.
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { mkdtemp, rm } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join } from "node:path";
import type { Page } from "playwright-core";
import { launchChromium, type Chromium } from "./support/chromium";
import { serveStatic, type StaticServer } from "./support/static-server";
import { buildHarness } from "./support/harness-build";

let dir: string;
let server: StaticServer;
let chrome: Chromium;

beforeAll(async () => {
  dir = await mkdtemp(join(tmpdir(), "ulo-harness-"));
  await buildHarness(dir);
  server = await serveStatic(dir);
  chrome = await launchChromium();
});

afterAll(async () => {
  await chrome?.close();
  await server?.close();
  if (dir) await rm(dir, { recursive: true, force: true });
});

async function open(): Promise<Page> {
  const page = await chrome.newPage();
  await page.setViewportSize({ width: 1280, height: 720 });
  await page.goto(server.url);
  await page.waitForFunction(() => window.harness && window.harness.frameTimes.length >= 3);
  return page;
}

const body = (page: Page) =>
  page.evaluate(() => {
    const r = window.harness.renderer.inner;
    return { x: r.body.x, y: r.body.y, r: r.r, U: r.lastOffset![0], V: r.lastOffset![1], dpr: r.dpr, H: r.H };
  });

describe("the ulo in Chromium", () => {
  it("draws its first frames in the idle colours", async () => {
    const page = await open();
    const b = await body(page);
    // A point on the disc's outer ring, between the inner disc and the edge.
    const px = await page.evaluate(
      ({ x, y }) => {
        const c = document.querySelector("canvas.ulo") as HTMLCanvasElement;
        return Array.from(c.getContext("2d")!.getImageData(x, y, 1, 1).data);
      },
      { x: Math.round((b.x + b.r * 0.84 - b.U) * b.dpr), y: Math.round((b.y - b.V) * b.dpr) },
    );
    expect(px[3]).toBe(255);
    // The idle gradient runs through teal, blue and green: red stays well under green and blue.
    expect(px[0]).toBeLessThan(160);
    expect(px[1]).toBeGreaterThan(140);
    expect(px[2]).toBeGreaterThan(150);
    expect(await page.evaluate(() => window.harness.renderer.inner.mid)).toEqual([94, 213, 220]);
    await page.close();
  });

  it("opens the mode balls after the pointer rests 400 ms and sends mode_set on a click", async () => {
    const page = await open();
    const b = await body(page);
    await page.mouse.move(b.x + 2, b.y + 1);
    await page.waitForFunction(() => window.harness.renderer.inner.ballsOpen && window.harness.renderer.inner.ballFade > 0.9);
    const ball = await page.evaluate(() => window.harness.renderer.inner.layoutNow!.balls[2]);
    await page.mouse.click(ball.x, ball.y);
    await page.waitForFunction(() => window.harness.mock.callsOf("mode_set").length > 0);
    expect(await page.evaluate(() => window.harness.mock.callsOf("mode_set").map((c) => c.args))).toEqual([
      { mode: "record" },
    ]);
    // The balls close after the click, and the reported hit circle shrinks back to 1.4 r.
    await page.waitForFunction(() => !window.harness.renderer.inner.ballsOpen);
    await page.close();
  });

  it("throws the ulo with a real drag, and it bounces off the bottom edge", async () => {
    const page = await open();
    const b = await body(page);
    await page.mouse.move(b.x, b.y);
    await page.mouse.down();
    await page.mouse.move(b.x - 60, b.y + 200, { steps: 8 });
    await page.waitForTimeout(60);
    const released = await page.evaluate(() => window.harness.trace.length);
    await page.mouse.up();
    await page.waitForTimeout(1200);
    const trace = await page.evaluate((from) => window.harness.trace.slice(from), released);
    expect(trace[0].y).toBeGreaterThan(b.y + 20); // it was pulled down, past its start
    // The radius breathes between frames, so the margin is matched to within half a pixel.
    const hit = trace.findIndex((t) => Math.abs(t.y - (b.H - 1.2 * t.r)) < 0.5);
    expect(hit).toBeGreaterThanOrEqual(0);
    expect(trace[hit].vy).toBeLessThanOrEqual(0); // moving back inward, or stopped on the margin
    expect(trace.some((t) => t.vx !== 0)).toBe(true);
    const end = trace.at(-1)!;
    // At rest; on the margin the bounce may leave −0, which is still rest.
    expect(Math.abs(end.vx)).toBe(0);
    expect(Math.abs(end.vy)).toBe(0);
    expect(end.y).toBeLessThanOrEqual(b.H - 1.2 * end.r + 0.5);
    expect(await page.evaluate(() => window.harness.mock.callsOf("ulo_tap").length)).toBe(0);
    await page.close();
  });

  it("suppresses the browser's menu on a right click and opens the pages only on the ulo", async () => {
    const page = await open();
    const b = await body(page);
    await page.mouse.click(b.x, b.y, { button: "right" });
    await page.mouse.click(b.x - 300, b.y - 100, { button: "right" });
    await page.mouse.click(20, 20, { button: "right" });
    const menus = await page.evaluate(() => window.harness.menus);
    expect(menus).toHaveLength(3);
    expect(menus.every((m) => m.prevented)).toBe(true);
    expect(await page.evaluate(() => window.harness.mock.callsOf("show_pages").map((c) => c.args))).toEqual([
      { page: "connect" },
    ]);
    await page.close();
  });

  it("plays speech in a real 24 kHz context whose analyser sees the signal", async () => {
    const page = await open();
    const seen = await page.evaluate(async () => {
      const h = window.harness;
      // 0.6 s of a 440 Hz tone at half scale, as 16-bit little-endian PCM in base64.
      const n = 14400;
      const bytes = new Uint8Array(n * 2);
      const view = new DataView(bytes.buffer);
      for (let i = 0; i < n; i++) view.setInt16(i * 2, Math.round(16000 * Math.sin((2 * Math.PI * 440 * i) / 24000)), true);
      let bin = "";
      for (const b of bytes) bin += String.fromCharCode(b);
      h.player.push(1, btoa(bin));
      h.player.end(1);
      const buf = new Float32Array(h.player.analyser.fftSize);
      let peak = 0;
      const until = performance.now() + 3000;
      while (performance.now() < until && peak < 0.1) {
        await new Promise((ok) => setTimeout(ok, 20));
        h.player.analyser.getFloatTimeDomainData(buf);
        for (const v of buf) peak = Math.max(peak, Math.abs(v));
      }
      return { peak, rate: h.player.analyser.context.sampleRate };
    });
    expect(seen.rate).toBe(24000);
    expect(seen.peak).toBeGreaterThan(0.1);
    await page.waitForFunction(() => window.harness.done.includes(1), undefined, { timeout: 10000 });
    expect(await page.evaluate(() => window.harness.mock.callsOf("playback_done").map((c) => c.args))).toEqual([{ gen: 1 }]);
    await page.close();
  });

  it("puts its context to sleep while nothing plays and plays the next reply from its first chunk", async () => {
    const page = await open();
    const state = () => page.evaluate(() => (window.harness.player.analyser.context as BaseAudioContext).state);
    await page.waitForFunction(() => (window.harness.player.analyser.context as BaseAudioContext).state === "suspended");
    const heard = await page.evaluate(async () => {
      const h = window.harness;
      // Three chunks: 0.6 s of a 440 Hz tone, then 0.2 s of silence twice. Only the first one can
      // be heard, so a sound at all means that the chunk which woke the context was not lost.
      const chunk = (k: number) => {
        const n = k === 0 ? 14400 : 4800;
        const bytes = new Uint8Array(n * 2);
        const view = new DataView(bytes.buffer);
        const amp = k === 0 ? 16000 : 0;
        for (let i = 0; i < n; i++) view.setInt16(i * 2, Math.round(amp * Math.sin((2 * Math.PI * 440 * i) / 24000)), true);
        let bin = "";
        for (const b of bytes) bin += String.fromCharCode(b);
        return btoa(bin);
      };
      h.player.push(7, chunk(0));
      h.player.push(7, chunk(1));
      h.player.push(7, chunk(2));
      h.player.end(7);
      const buf = new Float32Array(h.player.analyser.fftSize);
      const until = performance.now() + 5000;
      while (performance.now() < until) {
        await new Promise((ok) => setTimeout(ok, 10));
        h.player.analyser.getFloatTimeDomainData(buf);
        let peak = 0;
        for (const v of buf) peak = Math.max(peak, Math.abs(v));
        if (peak > 0.1) return true;
      }
      return false;
    });
    expect(heard).toBe(true);
    await page.waitForFunction(() => window.harness.done.includes(7), undefined, { timeout: 10000 });
    // Quiet again: back to sleep.
    await page.waitForFunction(() => (window.harness.player.analyser.context as BaseAudioContext).state === "suspended");
    expect(await state()).toBe("suspended");
    await page.close();
  });
});
