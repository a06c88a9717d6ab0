// A page with the renderer and the speech player wired to the mock bridge, as the application
// wires them, for the browser tests and the frame benchmark.
import { UloRenderer, type UloRendererApi } from "../../src/UloRenderer";
import { SpeechPlayer, type SpeechPlayerApi } from "../../src/SpeechPlayer";
import { invoke } from "../../src/bridge";
import { createMockBridge, type MockBridge } from "../../src/bridge-mock";

export interface TraceRow {
  t: number;
  x: number;
  y: number;
  vx: number;
  vy: number;
  r: number;
}

export interface Harness {
  renderer: UloRendererApi;
  player: SpeechPlayerApi;
  mock: MockBridge;
  done: number[];
  /** Script time of each frame, ms. */
  frameTimes: number[];
  trace: TraceRow[];
  menus: { prevented: boolean; onCanvas: boolean }[];
}

declare global {
  interface Window {
    harness: Harness;
  }
}

const mock = createMockBridge();
mock.install();
const canvas = document.querySelector("canvas.ulo") as HTMLCanvasElement;
const frameTimes: number[] = [];
const trace: TraceRow[] = [];
let renderer: UloRendererApi | null = null;

renderer = new UloRenderer(canvas, {}, {
  // The real page timer, with each frame's script time and the body's path recorded.
  setTimeout: (fn, ms) =>
    setTimeout(() => {
      const t0 = performance.now();
      fn();
      const t1 = performance.now();
      frameTimes.push(t1 - t0);
      if (renderer) {
        const b = renderer.inner.body;
        trace.push({ t: t1, x: b.x, y: b.y, vx: b.vx, vy: b.vy, r: renderer.inner.r });
      }
    }, ms),
});

const done: number[] = [];
const player = new SpeechPlayer((gen) => {
  done.push(gen);
  invoke("playback_done", { gen }).catch(() => {});
});
renderer.setOutput(player.analyser);
renderer.onMove((x, y, _r, hitR) => invoke("ulo_at", { x, y, r: hitR * 1.4 }).catch(() => {}));
renderer.onTap(() => invoke("ulo_tap").catch(() => {}));
renderer.onBall((mode) => invoke("mode_set", { mode }).catch(() => {}));
renderer.onFeedback(() => invoke("feedback_click").catch(() => {}));
renderer.onContextMenu(() => invoke("show_pages", { page: "connect" }).catch(() => {}));

const menus: Harness["menus"] = [];
window.addEventListener("contextmenu", (e) => menus.push({ prevented: e.defaultPrevented, onCanvas: e.target === canvas }));

window.harness = { renderer, player, mock, done, frameTimes, trace, menus };
