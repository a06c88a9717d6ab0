// The ulo on the page's canvas: `Renderer` runs the model's frame every 16 ms on its timer, sizes
// the canvas to the window and turns the pointer into gestures, reported by callbacks; the
// `UloRenderer` factory wraps it in the page's operations. The model and its step are in
// UloModel.ts, the drawing in UloDraw.ts; both are exported from here as well.
import { compactSpot, dragMove, HIT_FACTOR, isTap, startDrag, startSpot, TAP_LIMIT } from "./UloMotion";
import { ballAction, pressHit, type DwellEvent } from "./ModeBalls";
import { VoiceMeter } from "./VoiceMeter";
import {
  CANVAS_H,
  CANVAS_W,
  DEFAULT_SETTINGS,
  MODES,
  STATES,
  step,
  UloModel,
  type CanvasLike,
  type FrameStats,
  type KeepOut,
  type OutputAnalyser,
  type RendererSettings,
  type UloState,
} from "./UloModel";
import { draw, drawMarkOn, pillWidthOn, traceMark } from "./UloDraw";

const IDLE = STATES.indexOf("idle");

/** What the renderer needs of the page; each piece can be replaced in tests. */
export interface WindowLike {
  devicePixelRatio?: number;
  innerWidth: number;
  innerHeight: number;
  addEventListener(type: string, fn: (e: Event) => void, opts?: unknown): void;
  removeEventListener(type: string, fn: (e: Event) => void, opts?: unknown): void;
  matchMedia?(query: string): { matches: boolean };
  requestAnimationFrame?(cb: () => void): unknown;
}

export interface RendererEnv {
  now?: () => number;
  setTimeout?: (fn: () => void, ms: number) => unknown;
  clearTimeout?: (id: unknown) => void;
  window?: WindowLike;
  context?: CanvasRenderingContext2D;
  /** A 2D context of a canvas beside the shown one, as large as it (see `KeepOut`); null: none. */
  aside?: (width: number, height: number) => CanvasRenderingContext2D | null;
}

/** A context of a canvas of the page's own, made once and sized to the shown canvas on each use. */
function pageAside(): (width: number, height: number) => CanvasRenderingContext2D | null {
  let ctx: CanvasRenderingContext2D | null | undefined;
  return (width, height) => {
    if (ctx === undefined) ctx = typeof document !== "undefined" ? document.createElement("canvas").getContext("2d") : null;
    if (ctx && (ctx.canvas.width !== width || ctx.canvas.height !== height)) {
      ctx.canvas.width = width;
      ctx.canvas.height = height;
    }
    return ctx;
  };
}

export interface UloRendererApi {
  setState(state: string): void;
  setMode(mode: string): void;
  setTask(on: boolean): void;
  pushMic(samples: ArrayLike<number>, rate?: number): void;
  setOutput(analyser: OutputAnalyser | null): void;
  setLine(text: string): void;
  onTap(cb: (state: string) => void): void;
  onContextMenu(cb: () => void): void;
  onMove(cb: (x: number, y: number, radius: number, hitRadius: number) => void): void;
  onBall(cb: (mode: string) => void): void;
  onFeedback(cb: () => void): void;
  setDev(on: boolean): void;
  setSize(size: number): void;
  setCursorInside(inside: boolean): void;
  setRingBlocked(on: boolean): void;
  setCompact(on: boolean): void;
  /** Keeps the drawing to one side of the boxes shown beside the ulo (null: none shown). */
  setKeepOut(keep: KeepOut | null): void;
  /** Registers the report of the columns [left, right) the drawing touches while boxes are shown
   *  (their shadows leave them clear); told again whenever they change. */
  onReach(cb: (left: number, right: number) => void): void;
  /** Registers the frame cost report: the mean script time (ms) of the first COST_FRAMES frames
   *  of each idle spell, once per spell (the page logs it for the measuring tools). */
  onFrameCost(cb: (meanMs: number, frames: number) => void): void;
  /** Calls `cb` once, when the first frame is on its way to the screen: drawn, and the page's
   *  rendering update after it (which paints it) over. At once (in a task of its own) when that
   *  has already happened. */
  onShown(cb: () => void): void;
  destroy(): void;
  /** Runs one frame now (tests and measurements). */
  frame(): void;
  /** The renderer's inner state, for tests. */
  readonly inner: Renderer;
  readonly stats: FrameStats;
  /** The script time of the frames the renderer's timer ran. */
  readonly cost: FrameCost;
}

/** A 2D context that draws nothing. */
function silentContext(): CanvasRenderingContext2D {
  const noop = () => undefined;
  return new Proxy({} as Record<string | symbol, unknown>, {
    get(target, key) {
      if (key in target) return target[key];
      if (key === "measureText") return () => ({ width: 0 });
      if (key === "createConicGradient") return () => ({ addColorStop: noop });
      return noop;
    },
    set(target, key, value) {
      target[key] = value;
      return true;
    },
  }) as unknown as CanvasRenderingContext2D;
}

/** Script time of the frames that the renderer's own timer ran, for the measuring tools. */
export interface FrameCost {
  /** Every timed frame and their script time in ms. */
  frames: number;
  ms: number;
  /** The frames of the current idle spell (state "idle", timed since it began) and their time. */
  idleFrames: number;
  idleMs: number;
}

/** Idle frames over which the frame cost is reported once per idle spell. */
export const COST_FRAMES = 1000;

/** The renderer: the model with its canvas, timer, window and pointer; `UloRenderer` wraps it in
 *  the page's operations. */
export class Renderer extends UloModel {
  readonly ctx: CanvasRenderingContext2D;
  readonly win: WindowLike;
  readonly now: () => number;
  private readonly setTimer: (fn: () => void, ms: number) => unknown;
  private readonly clearTimer: (id: unknown) => void;
  private timer: unknown = null;
  private destroyed = false;
  private readonly onResize = () => this.layout();
  /** The timer's callback, made once: arming the next frame makes no closure. */
  private readonly tickFn = (): void => this.tick();
  private laidOut = false;
  tapCb: ((state: string) => void) | null = null;
  contextCb: (() => void) | null = null;
  ballCb: ((mode: string) => void) | null = null;
  feedbackCb: (() => void) | null = null;
  readonly cost: FrameCost = { frames: 0, ms: 0, idleFrames: 0, idleMs: 0 };
  costCb: ((meanMs: number, frames: number) => void) | null = null;
  /** Whether the first frame is drawn ("drawn") and on its way to the screen ("shown"). */
  private firstFrame: "waiting" | "drawn" | "shown" = "waiting";
  private shownCb: (() => void) | null = null;

  constructor(canvas: CanvasLike, overrides: Partial<RendererSettings> = {}, env: RendererEnv = {}) {
    super(canvas, { ...DEFAULT_SETTINGS, ...overrides });
    this.win = env.window ?? (window as unknown as WindowLike);
    // Without a 2D context (a document without canvas support, such as jsdom) nothing is drawn,
    // but the motion, the gestures and the callbacks still run.
    this.ctx = env.context ?? canvas.getContext("2d") ?? silentContext();
    this.aside = env.aside ?? pageAside();
    this.now = env.now ?? (() => performance.now());
    this.setTimer = env.setTimeout ?? ((fn, ms) => setTimeout(fn, ms));
    this.clearTimer = env.clearTimeout ?? ((id) => clearTimeout(id as ReturnType<typeof setTimeout>));
    this.reducedMotion = !!this.win.matchMedia?.("(prefers-reduced-motion: reduce)").matches;
    if (typeof Path2D !== "undefined") {
      const p = new Path2D();
      traceMark(p);
      this.markPath = p;
    }
    this.layout();
    this.win.addEventListener("resize", this.onResize);
    const t0 = this.now();
    this.stateStart[IDLE] = t0;
    this.lastFrameAt = t0;
    this.attachPointer();
    this.timer = this.setTimer(this.tickFn, 16);
  }

  layout(): void {
    const raw = this.win.devicePixelRatio;
    this.dpr = Math.min(raw ? raw : 1, 2);
    this.W = this.win.innerWidth;
    this.H = this.win.innerHeight;
    // The canvas keeps its size whatever the window's: setting it anew would blank it, and the
    // whole of it would be repainted over what the round window's view still holds there.
    const resized = this.canvas.width !== CANVAS_W * this.dpr || this.canvas.height !== CANVAS_H * this.dpr;
    if (resized) {
      this.canvas.width = CANVAS_W * this.dpr;
      this.canvas.height = CANVAS_H * this.dpr;
    }
    this.canvas.style.width = `${CANVAS_W}px`;
    this.canvas.style.height = `${CANVAS_H}px`;
    if (!this.laidOut) {
      this.laidOut = true;
      const s = startSpot(this.W, this.H);
      this.body.x = this.trail.x = s.x;
      this.body.y = this.trail.y = s.y;
      this.r = this.settings.size / 2;
    }
    if (this.compact) this.body.target = compactSpot(this.W, this.H);
    // The resized backing store is blank: the next frame must clear and draw everything again.
    if (resized) this.lastOffset = null;
  }

  private tick(): void {
    this.timer = null;
    if (this.destroyed) return;
    const t0 = this.now();
    this.frame();
    this.account(this.now() - t0);
    if (!this.destroyed) this.timer = this.setTimer(this.tickFn, 16);
  }

  /** Adds one timed frame; the first COST_FRAMES frames of an idle spell are reported once. */
  private account(ms: number): void {
    const c = this.cost;
    c.frames++;
    c.ms += ms;
    if (this.state !== "idle") {
      c.idleFrames = 0;
      c.idleMs = 0;
      return;
    }
    if (c.idleFrames >= COST_FRAMES) return;
    c.idleFrames++;
    c.idleMs += ms;
    if (c.idleFrames === COST_FRAMES) this.costCb?.(c.idleMs / c.idleFrames, c.idleFrames);
  }

  destroy(): void {
    this.destroyed = true;
    if (this.timer !== null) this.clearTimer(this.timer);
    this.timer = null;
    this.win.removeEventListener("resize", this.onResize);
  }

  /** Runs one frame now: the simulation's step, then the drawing. */
  frame(): void {
    const now = this.now();
    const dt = Math.min(0.033, Math.max(0, (now - this.lastFrameAt) / 1000));
    this.lastFrameAt = now;
    this.stats.frames++;
    step(this, dt);
    draw(this.ctx, this);
    if (this.firstFrame === "waiting") {
      this.firstFrame = "drawn";
      if (this.shownCb) this.afterRendering();
    }
  }

  /** Calls `cb` once the first frame is on its way to the screen (see `UloRendererApi.onShown`). */
  onShown(cb: () => void): void {
    this.shownCb = cb;
    if (this.firstFrame === "drawn") this.afterRendering();
    else if (this.firstFrame === "shown") this.setTimer(() => this.tellShown(), 0);
  }

  /** A task after the page's next rendering update, which paints the drawn frame; the
   *  animation frame's callback runs inside that update, before its painting. */
  private afterRendering(): void {
    const later = () => this.setTimer(() => this.tellShown(), 0);
    if (this.win.requestAnimationFrame) this.win.requestAnimationFrame(later);
    else later();
  }

  private tellShown(): void {
    this.firstFrame = "shown";
    const cb = this.shownCb;
    this.shownCb = null;
    if (cb && !this.destroyed) cb();
  }

  /** The mark drawn with the renderer's context (see `drawMarkOn`). */
  drawMark = (cx: number, cy: number, span: number, angle: number, colour: string): void =>
    drawMarkOn(this.ctx, this, cx, cy, span, angle, colour);

  pillWidth(text: string): number {
    return pillWidthOn(this.ctx, this, text);
  }

  // ---- operations

  setState(name: string): void {
    const i = STATES.indexOf(name as UloState);
    if (i < 0) return;
    if (name !== this.state) this.stateStart[i] = this.now();
    this.state = name as UloState;
  }

  setMode(mode: string): void {
    if (!(MODES as readonly string[]).includes(mode) || mode === this.mode) return;
    this.previousMode = this.mode;
    this.mode = mode;
    this.modeFade = 0;
  }

  setSize(size: number): void {
    if (typeof size === "number" && Number.isFinite(size) && size > 0) this.settings.size = size;
  }

  setCompact(on: boolean): void {
    on = !!on;
    if (on === this.compact) return;
    this.compact = on;
    if (on) {
      this.drag = null;
      this.body.target = compactSpot(this.W, this.H);
    } else {
      this.body.target = null;
    }
  }

  pushMic(samples: ArrayLike<number>, rate: number = 16000): void {
    // A rate that is no usable number would give the meter no band at all: take the default.
    if (!Number.isFinite(rate) || rate <= 0) rate = 16000;
    if (rate !== this.micRate) {
      this.micMeter = new VoiceMeter(rate, this.settings);
      this.micRate = rate;
    }
    this.micMeter.push(samples);
    this.lastMicAt = this.now();
  }

  setOutput(analyser: OutputAnalyser | null): void {
    if (analyser) {
      this.analyser = analyser;
      this.outMeter = new VoiceMeter(analyser.context.sampleRate, this.settings);
      this.outBuffer = new Float32Array(analyser.fftSize);
    } else {
      this.analyser = null;
      this.outMeter = null;
      this.outBuffer = null;
    }
  }

  setPending(ev: DwellEvent): void {
    if (ev.kind === "move" && this.pending?.kind === "down") return;
    this.pending = ev;
  }

  // ---- pointer

  private distToBody(px: number, py: number): number {
    return Math.hypot(px - this.body.x, py - this.body.y);
  }

  private releaseTarget(): void {
    this.body.target = this.compact ? compactSpot(this.W, this.H) : null;
  }

  private attachPointer(): void {
    const c = this.canvas;
    c.addEventListener("pointerdown", (e) => this.pointerDown(e));
    c.addEventListener("pointermove", (e) => this.pointerMove(e));
    c.addEventListener("pointerup", (e) => this.pointerUp(e));
    c.addEventListener("pointercancel", () => this.pointerCancel());
    c.addEventListener("pointerleave", () => this.setPending({ kind: "leave" }));
    this.win.addEventListener("contextmenu", (e) => this.contextMenu(e as MouseEvent));
  }

  private capture(e: PointerEvent): void {
    try {
      this.canvas.setPointerCapture?.(e.pointerId);
    } catch {
      // A pointer that is already gone cannot be captured; its release never comes either.
    }
  }

  pointerDown(e: PointerEvent): void {
    if (e.button !== 0) return;
    const px = e.clientX;
    const py = e.clientY;
    const d = this.distToBody(px, py);
    if (this.ballsOpen && this.layoutNow) {
      const hit = pressHit(this.layoutNow, this.r, px, py, d);
      if (hit.kind === "ball") {
        this.ballPress = { i: hit.index, x: px, y: py };
        this.capture(e);
        return;
      }
    }
    this.setPending({ kind: "down" });
    if (d < HIT_FACTOR * this.r) {
      this.drag = startDrag(this.body, px, py);
      this.capture(e);
    }
  }

  pointerMove(e: PointerEvent): void {
    const px = e.clientX;
    const py = e.clientY;
    this.setPending({ kind: "move", x: px, y: py, dist: this.distToBody(px, py) });
    if (this.drag) dragMove(this.drag, this.body, px, py, this.compact);
  }

  pointerUp(e: PointerEvent): void {
    if (this.ballPress) {
      const press = this.ballPress;
      this.ballPress = null;
      if (Math.hypot(e.clientX - press.x, e.clientY - press.y) < TAP_LIMIT) this.clickBall(press.i);
      this.setPending({ kind: "down" });
      return;
    }
    if (!this.drag) return;
    const tap = isTap(this.drag);
    this.drag = null;
    this.releaseTarget();
    if (tap) this.tapCb?.(this.state);
  }

  pointerCancel(): void {
    this.ballPress = null;
    this.drag = null;
    this.releaseTarget();
  }

  contextMenu(e: MouseEvent): void {
    e.preventDefault();
    if (e.target === (this.canvas as unknown) && this.distToBody(e.clientX, e.clientY) < HIT_FACTOR * this.r) {
      this.contextCb?.();
    }
  }

  clickBall(i: number): void {
    const action = ballAction(i, this.dev);
    if (!action) return;
    if (action.kind === "feedback") this.feedbackCb?.();
    else this.ballCb?.(action.mode);
  }

}

type UloRendererCtor = {
  new (canvas: CanvasLike | HTMLCanvasElement, overrides?: Partial<RendererSettings>, env?: RendererEnv): UloRendererApi;
  (canvas: CanvasLike | HTMLCanvasElement, overrides?: Partial<RendererSettings>, env?: RendererEnv): UloRendererApi;
};

/** Makes the renderer on the page's canvas; works with or without `new`. */
export const UloRenderer = function (
  canvas: CanvasLike | HTMLCanvasElement,
  overrides?: Partial<RendererSettings>,
  env?: RendererEnv,
): UloRendererApi {
  const r = new Renderer(canvas as CanvasLike, overrides, env);
  const api: UloRendererApi = {
    setState: (s) => r.setState(s),
    setMode: (m) => r.setMode(m),
    setTask: (on) => {
      r.task = !!on;
    },
    pushMic: (samples, rate) => r.pushMic(samples, rate),
    setOutput: (a) => r.setOutput(a),
    setLine: (text) => {
      r.line = typeof text === "string" ? text : "";
    },
    onTap: (cb) => {
      r.tapCb = cb;
    },
    onContextMenu: (cb) => {
      r.contextCb = cb;
    },
    onMove: (cb) => {
      r.moveCb = cb;
    },
    onBall: (cb) => {
      r.ballCb = cb;
    },
    onFeedback: (cb) => {
      r.feedbackCb = cb;
    },
    setDev: (on) => {
      r.dev = !!on;
    },
    setSize: (size) => r.setSize(size),
    setCursorInside: (inside) => r.setPending({ kind: "cursor", inside: !!inside }),
    setRingBlocked: (on) => {
      r.ringBlocked = !!on;
    },
    setCompact: (on) => r.setCompact(on),
    setKeepOut: (keep) => {
      r.keepOut = keep ? { edge: keep.edge, boxes: keep.boxes } : null;
    },
    onReach: (cb) => {
      r.reachCb = cb;
    },
    onFrameCost: (cb) => {
      r.costCb = cb;
    },
    onShown: (cb) => r.onShown(cb),
    destroy: () => r.destroy(),
    frame: () => r.frame(),
    inner: r,
    stats: r.stats,
    cost: r.cost,
  };
  return api;
} as UloRendererCtor;
