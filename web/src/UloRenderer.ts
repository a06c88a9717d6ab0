// Draws the ulo on its canvas every 16 ms: the disc in the colours of the current state, the mark,
// the listening bars, the needs wave, the speaking swell and ripples, the mode and task pills, the
// mode balls and the caption. Reports the figure's geometry and the user's gestures by callbacks.
// Each frame is one step of the simulation (`step`) and the drawing of what it left (`draw`); the
// idle frame allocates nothing that a kept value can spare, since it runs all day.
import {
  compactSpot,
  dragMove,
  driftInto,
  driftWeightStep,
  ease,
  glide,
  HIT_FACTOR,
  isTap,
  lerp,
  springVelocity,
  startDrag,
  startSpot,
  TAP_LIMIT,
  trailStep,
  type BodyState,
  type DragState,
  type TrailState,
} from "./UloMotion";
import {
  ballAction,
  drawBalls,
  drawCaption,
  dwellStep,
  hitRadius,
  layoutBalls,
  newDwell,
  PILL_FILL,
  PILL_FONT,
  pressHit,
  rgba,
  type BallLayout,
  type BallPress,
  type DwellEvent,
  type DrawMark,
  type DwellState,
  type Rgb,
} from "./ModeBalls";
import { sampleLevels, VoiceMeter } from "./VoiceMeter";

export type { Rgb } from "./ModeBalls";

export interface RendererSettings {
  size: number;
  breath: number;
  gap: number;
  bars: number;
  reach: number;
  mirror: number;
  react: number;
  pump: number;
  spinT: number;
  spinA: number;
  fluid: number;
  trail: number;
  float: number;
}

export const DEFAULT_SETTINGS: Readonly<RendererSettings> = {
  size: 54,
  breath: 4,
  gap: 16,
  bars: 56,
  reach: 26,
  mirror: 1,
  react: 25,
  pump: 40,
  spinT: 1.5,
  spinA: 6,
  fluid: 50,
  trail: 5,
  float: 3,
};

export const STATES = ["idle", "listening", "thinking", "speaking", "acting", "needs"] as const;
export type UloState = (typeof STATES)[number];
const IDLE = 0;
const LISTENING = 1;
const SPEAKING = 3;
const NEEDS = 5;

export const MODES = ["normal", "dictate", "record", "meeting"] as const;
export const ModeLabels: Readonly<Record<string, string>> = { normal: "", dictate: "write", record: "rec", meeting: "meet" };
export const TASK_LABEL = "task";

type Tones = readonly [Rgb, Rgb, Rgb];
export const StateTones: Readonly<Record<UloState, Tones>> = {
  idle: [[178, 236, 238], [94, 213, 220], [40, 140, 146]],
  listening: [[200, 255, 220], [124, 242, 164], [52, 170, 98]],
  thinking: [[240, 215, 185], [196, 149, 106], [140, 96, 60]],
  speaking: [[255, 200, 226], [255, 122, 182], [200, 70, 130]],
  acting: [[255, 190, 190], [255, 90, 90], [190, 50, 50]],
  needs: [[220, 210, 255], [165, 139, 255], [106, 77, 224]],
};
export const RecordListeningTones: Tones = [[255, 196, 196], [240, 72, 82], [170, 34, 50]];

type Stops = readonly [Rgb, Rgb, Rgb, Rgb];
export const DiscGradient: Readonly<Record<UloState, Stops>> = {
  idle: [[143, 240, 216], [70, 200, 235], [60, 150, 235], [120, 235, 170]],
  listening: [[124, 242, 164], [80, 230, 220], [60, 190, 240], [170, 240, 120]],
  thinking: [[196, 149, 106], [235, 190, 110], [200, 120, 90], [240, 210, 150]],
  speaking: [[255, 122, 182], [255, 150, 120], [230, 100, 210], [255, 180, 140]],
  acting: [[255, 90, 90], [255, 140, 70], [230, 70, 140], [255, 120, 100]],
  needs: [[165, 139, 255], [230, 110, 220], [90, 110, 240], [200, 150, 255]],
};
export const RecordListeningGradient: Stops = [[240, 72, 82], [255, 112, 92], [214, 46, 104], [255, 142, 122]];

export const FALLBACK_COLOUR: Rgb = [143, 240, 216];
export const INNER_BASE: Rgb = [24, 29, 34];
export const CANVAS_W = 800;
export const CANVAS_H = 260;

export type ColourTable = readonly (readonly Rgb[])[];

// The tables are constants: each look's pair is made once, not in every frame.
const TONE_TABLES: readonly ColourTable[] = [false, true].map((record) =>
  STATES.map((s) => (record && s === "listening" ? RecordListeningTones : StateTones[s])),
);
const GRADIENT_TABLES: readonly ColourTable[] = [false, true].map((record) =>
  STATES.map((s) => (record && s === "listening" ? RecordListeningGradient : DiscGradient[s])),
);

/** The tone or gradient table in state order, the record look's listening row swapped in. */
export function toneTable(record: boolean): ColourTable {
  return TONE_TABLES[record ? 1 : 0];
}
export function gradientTable(record: boolean): ColourTable {
  return GRADIENT_TABLES[record ? 1 : 0];
}

/** Eases each state's weight toward 1 for the current state and 0 for the others. */
export function blendWeights(weights: number[], current: number, dt: number, f: number): number {
  const tau = lerp(0.12, 0.45, f);
  for (let i = 0; i < weights.length; i++) weights[i] = ease(weights[i], i === current ? 1 : 0, dt, tau);
  return tau;
}

// The weighted sums of one column (weight, r, g, b), kept in one buffer so that a frame's blends
// allocate nothing.
const blendSums = new Float64Array(4);
function sumColumn(weights: readonly number[], table: ColourTable, column: number): Float64Array {
  blendSums.fill(0);
  for (let i = 0; i < weights.length; i++) {
    const w = weights[i];
    if (w < 0.001) continue;
    const c = table[i][column];
    blendSums[0] += w;
    blendSums[1] += c[0] * w;
    blendSums[2] += c[1] * w;
    blendSums[3] += c[2] * w;
  }
  return blendSums;
}

/** Weighted mean of one column over the states whose weight reaches 0.001. */
export function blendColour(weights: readonly number[], table: ColourTable, column: number): Rgb {
  const [sum, r, g, b] = sumColumn(weights, table, column);
  if (sum === 0) return FALLBACK_COLOUR;
  return [Math.round(r / sum), Math.round(g / sum), Math.round(b / sum)];
}

/** `blendColour`, giving back `current` itself while the blend still equals it: the frame's
 *  colours then stay the same objects, and what is cached on them stays valid. */
export function blendKeep(current: Rgb, weights: readonly number[], table: ColourTable, column: number): Rgb {
  const s = sumColumn(weights, table, column);
  const sum = s[0];
  if (sum === 0) return sameColour(current, FALLBACK_COLOUR) ? current : FALLBACK_COLOUR;
  const r = Math.round(s[1] / sum);
  const g = Math.round(s[2] / sum);
  const b = Math.round(s[3] / sum);
  return current[0] === r && current[1] === g && current[2] === b ? current : [r, g, b];
}

const sameColour = (a: Rgb, b: Rgb): boolean => a[0] === b[0] && a[1] === b[1] && a[2] === b[2];

/** Angular speed (rad/s) of a spin that rises, holds, falls and rests, repeating. */
export function spinProfile(u: number, up: number, hold: number, down: number, rest: number, peak: number): number {
  const P = up + hold + down + rest;
  const top = peak * 2 * Math.PI;
  const v = u - Math.floor(u / P) * P;
  if (v < up) return (top * (1 - Math.cos((Math.PI * v) / up))) / 2;
  if (v < up + hold) return top;
  if (v < up + hold + down) return (top * (1 + Math.cos((Math.PI * (v - up - hold)) / down))) / 2;
  return 0;
}

export interface SpinState {
  omega: number;
  angle: number;
  velH: number;
}

/** The spin's wanted speed for a state, u seconds after it began; null for the states without. */
export function wantedSpin(state: UloState, u: number, s: RendererSettings): number | null {
  if (state === "thinking") return -spinProfile(u, 0.6, 1.4, 0.6, 0.6, s.spinT);
  if (state === "acting") return spinProfile(u, 0.5, 1.5, 0.5, 0.5, s.spinA);
  return null;
}

/** One frame of the spin; outside a spin it settles on the nearest whole turn. */
export function spinStep(spin: SpinState, wanted: number | null, dt: number): void {
  if (wanted !== null && wanted !== 0) {
    spin.omega = ease(spin.omega, wanted, dt, 0.08);
    spin.angle += spin.omega * dt;
    spin.velH = 0;
    return;
  }
  spin.omega = ease(spin.omega, 0, dt, 0.2);
  spin.angle += spin.omega * dt;
  const turn = 2 * Math.PI;
  const n = Math.round(spin.angle / turn) * turn;
  const k = 260;
  spin.velH = springVelocity(spin.angle, spin.velH, n, k, 2 * Math.sqrt(k), dt);
  spin.angle += spin.velH * dt;
  if (Math.abs(spin.angle - n) < 0.001 && Math.abs(spin.velH) < 0.001) {
    spin.angle = n;
    spin.velH = 0;
  }
}

/** The ring's bar value for bar i: wrapped, and mirrored when `mirror` is set. */
export function barValue(spectrum: ArrayLike<number>, i: number, n: number, mirror: number): number {
  let j = ((i % n) + n) % n;
  if (mirror) j = j < n / 2 ? j : n - 1 - j;
  return spectrum[j] ?? 0;
}

export interface RippleState {
  ripples: number[];
  lastRippleAt: number;
  lastLevel: number;
}

/** Starts a ripple on a jump of the smoothed level while speaking; at most 8 live at once. */
export function rippleStep(st: RippleState, now: number, level: number, wSpeaking: number): void {
  if (wSpeaking > 0.3 && level > 0.3 && level - st.lastLevel > 0.04 && now - st.lastRippleAt > 110) {
    st.ripples.push(now);
    st.lastRippleAt = now;
    if (st.ripples.length > 8) st.ripples.shift();
  }
  st.lastLevel = level;
}

/** The rounded key that the geometry report is deduplicated on. */
export const geometryKey = (x: number, y: number, r: number, hitR: number): string =>
  `${Math.round(x)},${Math.round(y)},${Math.round(r)},${Math.round(hitR)}`;

export const MARK_SPAN = 1142;
export const MARK_CX = 1017;
export const MARK_CY = 1043;

type MarkCmd = ["M", number, number] | ["L", number, number] | ["C", number, number, number, number, number, number] | ["Z"];

/** The mark in its design space: an outer rounded drop and an inner eye, filled even-odd. */
export const MARK: readonly MarkCmd[] = (() => {
  const cx = MARK_CX;
  const cy = MARK_CY;
  const R = MARK_SPAN / 2;
  const k = 0.5523;
  const cmds: MarkCmd[] = [
    // Outer outline: a circle whose lower-right quarter ends in a square corner.
    ["M", cx, cy - R],
    ["C", cx + R * k, cy - R, cx + R, cy - R * k, cx + R, cy],
    ["L", cx + R, cy + R * 0.62],
    ["C", cx + R, cy + R * 0.85, cx + R * 0.85, cy + R, cx + R * 0.62, cy + R],
    ["L", cx, cy + R],
    ["C", cx - R * k, cy + R, cx - R, cy + R * k, cx - R, cy],
    ["C", cx - R, cy - R * k, cx - R * k, cy - R, cx, cy - R],
    ["Z"],
  ];
  // Inner outline: a circle a little up and left of the centre, left open by the even-odd rule.
  const ix = cx - R * 0.06;
  const iy = cy - R * 0.06;
  const ir = R * 0.5;
  cmds.push(
    ["M", ix, iy - ir],
    ["C", ix + ir * k, iy - ir, ix + ir, iy - ir * k, ix + ir, iy],
    ["C", ix + ir, iy + ir * k, ix + ir * k, iy + ir, ix, iy + ir],
    ["C", ix - ir * k, iy + ir, ix - ir, iy + ir * k, ix - ir, iy],
    ["C", ix - ir, iy - ir * k, ix - ir * k, iy - ir, ix, iy - ir],
    ["Z"],
  );
  return cmds;
})();

interface PathSink {
  moveTo(x: number, y: number): void;
  lineTo(x: number, y: number): void;
  bezierCurveTo(a: number, b: number, c: number, d: number, e: number, f: number): void;
  closePath(): void;
}

function traceMark(p: PathSink): void {
  for (const c of MARK) {
    if (c[0] === "M") p.moveTo(c[1], c[2]);
    else if (c[0] === "L") p.lineTo(c[1], c[2]);
    else if (c[0] === "C") p.bezierCurveTo(c[1], c[2], c[3], c[4], c[5], c[6]);
    else p.closePath();
  }
}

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

export interface CanvasLike {
  width: number;
  height: number;
  style: { width: string; height: string; transform: string };
  getContext(kind: "2d"): CanvasRenderingContext2D | null;
  addEventListener(type: string, fn: (e: PointerEvent) => void): void;
  setPointerCapture?(id: number): void;
}

export interface FrameStats {
  frames: number;
  fullClears: number;
  dirtyClears: number;
}

/** What the renderer reads of the speech player's analyser. */
export interface OutputAnalyser {
  readonly context: { readonly sampleRate: number };
  readonly fftSize: number;
  getFloatTimeDomainData(buf: Float32Array<ArrayBuffer>): void;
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

type Box = [number, number, number, number];

/**
 * The line the ulo's drawing keeps to while boxes are shown beside it: the boxes (and their
 * shadows) lie wholly beyond `edge`, below it or above it. The round window's software path lays
 * every repaint over the pixels it had, so a see-through pixel of a box that a frame of the ulo
 * repaints darkens frame by frame; a frame that neither clears nor draws beyond the line leaves
 * the boxes untouched.
 */
export interface KeepOut {
  edge: number;
  boxes: "below" | "above";
}

const ANY_ROWS: [number, number] = [-Infinity, Infinity];

/** What a frame clears of the dirty box `b` a frame left: its whole pixels and two more around,
 *  within `rows`, as [x0, y0, x1, y1]. */
function clearingOf(b: Box, rows: [number, number]): Box {
  return [Math.floor(b[0]) - 2, Math.max(Math.floor(b[1]) - 2, rows[0]), Math.ceil(b[2]) + 2, Math.min(Math.ceil(b[3]) + 2, rows[1])];
}

/** How far from the edge a frame stays: the web view widens what it repaints by a pixel or two. */
export const KEEP_OUT_MARGIN = 3;

/** The rows [y0, y1) a frame may touch under `keep`. */
export function allowedRows(keep: KeepOut): [number, number] {
  return keep.boxes === "below"
    ? [-Infinity, Math.floor(keep.edge) - KEEP_OUT_MARGIN]
    : [Math.ceil(keep.edge) + KEEP_OUT_MARGIN, Infinity];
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

/** A colour's CSS text at alpha 1, made again only when the colour object changes. */
class ColourText {
  private colour: Rgb | null = null;
  private text = "";
  of(c: Rgb): string {
    if (c !== this.colour) {
      this.colour = c;
      this.text = rgba(c, 1);
    }
    return this.text;
  }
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

/**
 * Everything that the frame reads and writes: the simulation's state (`step`), and what the
 * drawing keeps between frames (`draw`). The renderer is one of these with the page around it.
 */
export class UloModel {
  readonly settings: RendererSettings;
  readonly canvas: CanvasLike;
  readonly stats: FrameStats = { frames: 0, fullClears: 0, dirtyClears: 0 };

  state: UloState = "idle";
  stateStart: number[] = [0, 0, 0, 0, 0, 0];
  weights: number[] = [0, 0, 0, 0, 0, 0];
  mode = "normal";
  previousMode = "normal";
  modeFade = 1;
  task = false;
  taskAlpha = 0;
  line = "";
  captionAlpha = 0;
  dev = false;
  compact = false;
  ringBlocked = false;
  keepOut: KeepOut | null = null;
  /** The canvas beside the shown one that a kept-out frame is drawn on first. */
  aside: ((width: number, height: number) => CanvasRenderingContext2D | null) | null = null;
  /** The rows the last frame kept to (its dirty box lies within them), or null. */
  keptRows: [number, number] | null = null;
  r = 0;
  rv = 0;
  R = 0;
  level = 0;
  swell = 0;
  spectrum: Float32Array;
  ripples: number[] = [];
  lastRippleAt = 0;
  lastLevel = 0;
  spin: SpinState = { omega: 0, angle: 0, velH: 0 };
  body: BodyState = { x: 0, y: 0, vx: 0, vy: 0, target: null };
  trail: TrailState = { x: 0, y: 0, vx: 0, vy: 0 };
  driftWeight = 1;
  micMeter: VoiceMeter;
  micRate = 16000;
  lastMicAt = 0;
  analyser: OutputAnalyser | null = null;
  outMeter: VoiceMeter | null = null;
  outBuffer: Float32Array<ArrayBuffer> | null = null;
  dwell: DwellState = newDwell();
  ballsOpen = false;
  ballFade = 0;
  layoutNow: BallLayout | null = null;
  pending: DwellEvent | null = null;
  ballPress: BallPress | null = null;
  drag: DragState | null = null;
  moveCb: ((x: number, y: number, r: number, hitR: number) => void) | null = null;
  lastReport = "";
  dirty: Box | null = null;
  lastOffset: [number, number] | null = null;
  /** The page clock of the frame being run (the one before it between frames). */
  lastFrameAt = 0;
  reducedMotion = false;
  markPath: Path2D | null = null;
  dpr = 1;
  W = 0;
  H = 0;

  // What the step leaves for the drawing.
  /** Colours of the frame being drawn. */
  light: Rgb = FALLBACK_COLOUR;
  mid: Rgb = FALLBACK_COLOUR;
  dark: Rgb = FALLBACK_COLOUR;
  /** The disc's four gradient colours, each kept as the same object while it does not change. */
  readonly discStops: Rgb[] = [FALLBACK_COLOUR, FALLBACK_COLOUR, FALLBACK_COLOUR, FALLBACK_COLOUR];
  /** The breath b, the squash factor and its direction, the drift offset. */
  breath = 0;
  squash = 1;
  squashAngle = 0;
  readonly drift = { x: 0, y: 0 };

  // What the drawing keeps.
  /** Pill widths of the few fixed labels, measured once: measuring text every frame is costly. */
  readonly pillWidths = new Map<string, number>();
  box: Box | null = null;
  boxDx = 0;
  boxDy = 0;
  /** The two dirty boxes, drawn into by turns: one is cleared while the other grows. */
  readonly boxes: [Box, Box] = [
    [0, 0, 0, 0],
    [0, 0, 0, 0],
  ];
  readonly colourText = {
    mid: new ColourText(),
    inner: new ColourText(),
    stops: [new ColourText(), new ColourText(), new ColourText(), new ColourText()],
  };
  innerColour: Rgb = INNER_BASE;
  innerOf: Rgb | null = null;
  gradient: CanvasGradient | null = null;
  readonly gradientKey: unknown[] = [NaN, NaN, NaN, null, null, null, null, null];
  /** The rounded geometry of the last report (the key's numbers, compared without its text). */
  readonly reported = [NaN, NaN, NaN, NaN];
  reportedText = "";
  markCtx: CanvasRenderingContext2D | null = null;
  markFn: DrawMark | null = null;

  constructor(canvas: CanvasLike, settings: RendererSettings) {
    this.canvas = canvas;
    this.settings = settings;
    this.spectrum = new Float32Array(settings.bars);
    this.micMeter = new VoiceMeter(16000, settings);
  }

  get f(): number {
    return this.settings.fluid / 100;
  }

  get baseRadius(): number {
    return this.compact ? 15 : this.settings.size / 2;
  }

  /** Adds a box, moved by the current drift, to the frame's dirty box. */
  addBox = (x0: number, y0: number, x1: number, y1: number): void => {
    x0 += this.boxDx;
    x1 += this.boxDx;
    y0 += this.boxDy;
    y1 += this.boxDy;
    const b = this.box;
    if (!b) {
      const fresh = this.boxes[0] === this.dirty ? this.boxes[1] : this.boxes[0];
      fresh[0] = x0;
      fresh[1] = y0;
      fresh[2] = x1;
      fresh[3] = y1;
      this.box = fresh;
    } else {
      if (x0 < b[0]) b[0] = x0;
      if (y0 < b[1]) b[1] = y0;
      if (x1 > b[2]) b[2] = x1;
      if (y1 > b[3]) b[3] = y1;
    }
  };
}

/**
 * One frame of the simulation, at the page clock `model.lastFrameAt`, dt seconds after the last:
 * levels, motion, weights and fades, radius, spin, colours, drift, ripples, squash, the mode balls'
 * dwell and layout, and the geometry report. Draws nothing.
 */
export function step(m: UloModel, dt: number): void {
  const now = m.lastFrameAt;
  const t = now / 1000;
  const s = m.settings;
  const f = m.f;

  // Levels and motion.
  const lvl = sampleLevels(m, dt, now);
  glide(m.body, dt, f, m.W, m.H, m.r);
  trailStep(m.trail, m.body, s.trail, dt);

  // Weights and fades.
  const current = STATES.indexOf(m.state);
  const tauW = blendWeights(m.weights, current, dt, f);
  m.captionAlpha = ease(m.captionAlpha, m.line !== "" ? 1 : 0, dt, tauW);
  m.modeFade = ease(m.modeFade, 1, dt, tauW);
  m.taskAlpha = ease(m.taskAlpha, m.task ? 1 : 0, dt, tauW);

  // Radius.
  const b = m.reducedMotion ? 0 : Math.sin((2 * Math.PI * t) / s.breath);
  m.breath = b;
  const base = m.baseRadius;
  const p = m.reducedMotion ? 0.5 : 0.5 + 0.5 * Math.sin((2 * Math.PI * 0.9 * (now - m.stateStart[NEEDS])) / 1000);
  const target = base * (1 + 0.035 * b + 0.08 * p * m.weights[NEEDS]);
  const k = lerp(500, 180, f);
  m.rv = springVelocity(m.r, m.rv, target, k, 2.1 * Math.sqrt(k), dt);
  m.r += m.rv * dt;
  m.R = m.r * (1 + (s.pump / 100) * m.swell * m.weights[SPEAKING]);

  // Spin.
  spinStep(m.spin, wantedSpin(m.state, (now - m.stateStart[current]) / 1000, s), dt);

  // Colours.
  const record = m.mode === "record" || (m.mode === "meeting" && m.state === "listening");
  const tones = toneTable(record);
  m.light = blendKeep(m.light, m.weights, tones, 0);
  m.mid = blendKeep(m.mid, m.weights, tones, 1);
  m.dark = blendKeep(m.dark, m.weights, tones, 2);
  const grads = gradientTable(record);
  for (let c = 0; c < 4; c++) m.discStops[c] = blendKeep(m.discStops[c], m.weights, grads, c);
  if (m.innerOf !== m.mid) {
    m.innerOf = m.mid;
    m.innerColour = [
      Math.round(lerp(INNER_BASE[0], m.mid[0], 0.1)),
      Math.round(lerp(INNER_BASE[1], m.mid[1], 0.1)),
      Math.round(lerp(INNER_BASE[2], m.mid[2], 0.1)),
    ];
  }

  // Drift.
  m.driftWeight = driftWeightStep(m.driftWeight, m.body, dt);
  driftInto(m.drift, t, s.float, m.driftWeight, m.reducedMotion);

  // Ripples: a new one on a jump of the level, the old ones gone after 0.9 s.
  rippleStep(m, now, lvl, m.weights[SPEAKING]);
  for (let i = m.ripples.length - 1; i >= 0; i--) if ((now - m.ripples[i]) / 1000 > 0.9) m.ripples.splice(i, 1);

  // Squash along the velocity.
  const speed = Math.hypot(m.body.vx, m.body.vy);
  m.squash = 1 + Math.min(0.28, speed / 2600) * (0.5 + 0.5 * f);
  m.squashAngle = m.squash !== 1 ? Math.atan2(m.body.vy, m.body.vx) : 0;

  // Mode balls.
  const { x, y } = m.body;
  const hit = m.ballsOpen ? m.r + 65 : HIT_FACTOR * m.r;
  let open = dwellStep(m.dwell, now, m.pending, m.drag !== null, hit);
  m.pending = null;
  if (m.ringBlocked || m.compact) open = dwellStep(m.dwell, now, LEAVE, false, hit);
  m.ballsOpen = open;
  m.ballFade = ease(m.ballFade, open ? 1 : 0, dt, tauW);
  m.layoutNow = m.ballFade > 0.02 ? layoutBalls(x, y, m.r, m.dev ? 5 : 3, m.W, m.H) : null;

  // Geometry report.
  if (m.moveCb) {
    const hr = hitRadius(m.r, m.ballsOpen);
    const seen = m.reported;
    const rx = Math.round(x);
    const ry = Math.round(y);
    const rr = Math.round(m.r);
    const rh = Math.round(hr);
    // The key's text is made only when a rounded value changed (or lastReport was changed).
    if (rx !== seen[0] || ry !== seen[1] || rr !== seen[2] || rh !== seen[3] || m.lastReport !== m.reportedText) {
      const key = geometryKey(x, y, m.r, hr);
      seen[0] = rx;
      seen[1] = ry;
      seen[2] = rr;
      seen[3] = rh;
      if (key !== m.lastReport) {
        m.lastReport = key;
        m.moveCb(x, y, m.r, hr);
      }
      m.reportedText = m.lastReport;
    }
  }
}

const LEAVE: DwellEvent = { kind: "leave" };

/**
 * Draws the frame that `step` left in the model: places and clears the canvas, then the drifted
 * layers (bars, needs wave, ripples, the disc with its mark), the pills, the mode balls and the
 * caption, and keeps the union of what it drew as the next frame's dirty box.
 */
export function draw(ctx: CanvasRenderingContext2D, m: UloModel): void {
  const now = m.lastFrameAt;
  const t = now / 1000;
  const { x, y } = m.body;
  const R = m.R;
  const base = m.baseRadius;

  // Placement and clearing.
  const U = Math.round(x - 400);
  const V = Math.round(y - 130);
  const dpr = m.dpr;
  ctx.setTransform(dpr, 0, 0, dpr, -U * dpr, -V * dpr);
  if (!m.lastOffset || m.lastOffset[0] !== U || m.lastOffset[1] !== V) {
    m.canvas.style.transform = `translate(${U}px, ${V}px)`;
    ctx.clearRect(U, V, CANVAS_W, CANVAS_H);
    m.lastOffset = [U, V];
    m.stats.fullClears++;
  } else if (m.dirty) {
    // What the last frame drew lies within its rows when it kept out: so does its clearing margin.
    const [cx0, cy0, cx1, cy1] = clearingOf(m.dirty, m.keptRows ?? ANY_ROWS);
    if (cy1 > cy0) ctx.clearRect(cx0, cy0, cx1 - cx0, cy1 - cy0);
    m.stats.dirtyClears++;
  }
  m.box = null;
  // The mode balls draw over the boxes (they let the pointer through meanwhile): no line then.
  // The web view repaints the bounds of every drawing call, whatever the clip, so a kept-out frame
  // is drawn on the canvas aside and only its allowed part is copied onto the shown one.
  const keep = m.layoutNow ? null : m.keepOut;
  let rows: [number, number] | null = null;
  let c = ctx;
  if (keep) {
    rows = allowedRows(keep);
    const aside = m.aside?.(m.canvas.width, m.canvas.height) ?? null;
    if (aside) {
      c = aside;
      c.setTransform(dpr, 0, 0, dpr, -U * dpr, -V * dpr);
      c.clearRect(U, V, CANVAS_W, CANVAS_H);
    } else {
      // Without one, the clip still keeps the pixels off the boxes.
      const top = Math.max(rows[0], V);
      const bottom = Math.min(rows[1], V + CANVAS_H);
      ctx.save();
      ctx.beginPath();
      ctx.rect(U, top, CANVAS_W, Math.max(0, bottom - top));
      ctx.clip();
    }
  }

  // Drifted layers. The base transform is set again afterwards instead of saving and restoring
  // the drawing state: every layer sets the styles it uses, so only the transform needs undoing.
  c.translate(m.drift.x, m.drift.y);
  m.boxDx = m.drift.x;
  m.boxDy = m.drift.y;
  const tx = m.trail.x;
  const ty = m.trail.y;
  const wL = m.weights[LISTENING];
  const wN = m.weights[NEEDS];
  const wS = m.weights[SPEAKING];
  if (wL > 0.01) drawBars(c, m, tx, ty, R, wL);
  if (wN > 0.01) drawNeedsWave(c, m, tx, ty, now, wN);
  if (m.ripples.length > 0) drawRipples(c, m, tx, ty, R, now, wS);

  // Squash along the velocity.
  const sq = m.squash;
  if (sq !== 1) {
    const a = m.squashAngle;
    c.translate(x, y);
    c.rotate(a);
    c.scale(sq, 1 / sq);
    c.rotate(-a);
    c.translate(-x, -y);
  }
  // The mark, drawn last, has set the base transform again.
  drawDisc(c, m, x, y, R, t, sq);
  m.boxDx = 0;
  m.boxDy = 0;

  drawPills(c, m, x, y, base);
  if (m.layoutNow) drawBalls(c, m.layoutNow, m.ballFade, m.mid, markDrawer(c, m), m.addBox);
  drawCaption(c, m.line, m.captionAlpha, x, y, m.r, m.W, m.mid, m.addBox);

  if (rows) {
    if (c === ctx) ctx.restore();
    // (The drawing calls above grew the box; TypeScript still holds it to the null set before.)
    const b = m.box as Box | null;
    if (b) {
      b[1] = Math.max(b[1], rows[0]);
      b[3] = Math.min(b[3], rows[1]);
      if (b[3] <= b[1]) m.box = null;
      else if (c !== ctx) {
        // The part of the aside that the next frame will clear, within the canvas.
        const [x0, y0, x1, y1] = clearingOf(b, rows);
        const cx0 = Math.max(x0, U), cy0 = Math.max(y0, V);
        const cx1 = Math.min(x1, U + CANVAS_W), cy1 = Math.min(y1, V + CANVAS_H);
        if (cx1 > cx0 && cy1 > cy0)
          ctx.drawImage(c.canvas, (cx0 - U) * dpr, (cy0 - V) * dpr, (cx1 - cx0) * dpr, (cy1 - cy0) * dpr, cx0, cy0, cx1 - cx0, cy1 - cy0);
      }
    }
  }
  m.keptRows = rows;
  m.dirty = m.box;
}

function drawBars(ctx: CanvasRenderingContext2D, m: UloModel, tx: number, ty: number, R: number, wL: number): void {
  const s = m.settings;
  const n = Math.max(0, Math.floor(s.bars));
  if (n === 0) return;
  const inner = R + 0.8 * s.gap;
  const width = Math.max(1.5, ((2 * Math.PI * inner) / n) * 0.55);
  ctx.lineCap = "round";
  ctx.lineWidth = width;
  const spec = m.spectrum;
  for (let i = 0; i < n; i++) {
    const v = (barValue(spec, i - 1, n, s.mirror) + 2 * barValue(spec, i, n, s.mirror) + barValue(spec, i + 1, n, s.mirror)) / 4;
    const a = Math.PI / 2 + (2 * Math.PI * i) / n;
    const len = (2 + s.reach * Math.pow(v, 0.9)) * wL;
    const c = Math.cos(a);
    const sn = Math.sin(a);
    const tone = v > 0.66 ? m.light : v > 0.33 ? m.mid : m.dark;
    ctx.strokeStyle = rgba(tone, (0.35 + 0.65 * v) * wL);
    ctx.beginPath();
    ctx.moveTo(tx + c * inner, ty + sn * inner);
    ctx.lineTo(tx + c * (inner + len), ty + sn * (inner + len));
    ctx.stroke();
  }
  // The round caps belong to the bars alone.
  ctx.lineCap = "butt";
  addSquare(m, tx, ty, inner + 2 + s.reach + width);
}

function addSquare(m: UloModel, cx: number, cy: number, half: number): void {
  m.addBox(cx - half, cy - half, cx + half, cy + half);
}

function drawNeedsWave(ctx: CanvasRenderingContext2D, m: UloModel, tx: number, ty: number, now: number, wN: number): void {
  const s = m.settings;
  const raw = (0.9 * (now - m.stateStart[NEEDS])) / 1000;
  const phase = m.reducedMotion ? 0.3 : raw - Math.floor(raw);
  const radius = m.r + s.gap + phase * s.size * 0.9;
  ctx.strokeStyle = rgba(m.light, 0.6 * (1 - phase) * wN);
  ctx.lineWidth = (2 + 2 * (1 - phase)) * wN;
  ctx.beginPath();
  ctx.arc(tx, ty, radius, 0, Math.PI * 2);
  ctx.stroke();
  addSquare(m, tx, ty, radius + 4);
}

function drawRipples(ctx: CanvasRenderingContext2D, m: UloModel, tx: number, ty: number, R: number, now: number, wS: number): void {
  for (let i = m.ripples.length - 1; i >= 0; i--) {
    const q = (now - m.ripples[i]) / 1000 / 0.9;
    const radius = R + 6 + q * R * 1.6;
    ctx.strokeStyle = rgba(m.mid, (1 - q) * 0.7 * wS);
    ctx.lineWidth = 2.5 * (1 - q) + 0.5;
    ctx.beginPath();
    ctx.arc(tx, ty, radius, 0, Math.PI * 2);
    ctx.stroke();
    addSquare(m, tx, ty, radius + 3);
  }
}

/** The disc's gradient: made again only when its start, its centre or a colour changes. */
function discGradient(ctx: CanvasRenderingContext2D, m: UloModel, start: number, x: number, y: number): CanvasGradient {
  const key = m.gradientKey;
  const stops = m.discStops;
  if (
    m.gradient &&
    key[0] === start &&
    key[1] === x &&
    key[2] === y &&
    key[3] === stops[0] &&
    key[4] === stops[1] &&
    key[5] === stops[2] &&
    key[6] === stops[3] &&
    key[7] === ctx
  ) {
    return m.gradient;
  }
  const g = ctx.createConicGradient(start, x, y);
  const text = m.colourText.stops;
  for (let i = 0; i < 4; i++) g.addColorStop(i * 0.25, text[i].of(stops[i]));
  g.addColorStop(1, text[0].of(stops[0]));
  key[0] = start;
  key[1] = x;
  key[2] = y;
  key[3] = stops[0];
  key[4] = stops[1];
  key[5] = stops[2];
  key[6] = stops[3];
  key[7] = ctx;
  m.gradient = g;
  return g;
}

function drawDisc(ctx: CanvasRenderingContext2D, m: UloModel, x: number, y: number, R: number, t: number, sq: number): void {
  const start = -Math.PI / 2 + m.spin.angle + (m.reducedMotion ? 0 : (2 * Math.PI * t) / 9);
  ctx.fillStyle = discGradient(ctx, m, start, x, y);
  ctx.beginPath();
  ctx.arc(x, y, R, 0, Math.PI * 2);
  ctx.fill();
  addSquare(m, x, y, R * sq);

  const ib = 0.5 + 0.5 * m.breath;
  ctx.fillStyle = m.colourText.inner.of(m.innerColour);
  ctx.beginPath();
  ctx.arc(x, y, R * (0.68 - 0.04 * ib), 0, Math.PI * 2);
  ctx.fill();

  const span = 2 * R * 0.56 * (1 + 0.05 * ib * (1 - m.weights[SPEAKING]));
  drawMarkOn(ctx, m, x, y, span, m.spin.angle, m.colourText.mid.of(m.mid));
}

/**
 * The mark, its 1142-unit span scaled to `span`, centred and turned, filled even-odd. It leaves
 * the frame's base transform set: the mark is the last thing drawn under the drift and squash.
 */
function drawMarkOn(ctx: CanvasRenderingContext2D, m: UloModel, cx: number, cy: number, span: number, angle: number, colour: string): void {
  const k = span / MARK_SPAN;
  ctx.translate(cx, cy);
  if (angle !== 0) ctx.rotate(angle);
  ctx.scale(k, k);
  ctx.translate(-MARK_CX, -MARK_CY);
  ctx.fillStyle = colour;
  if (m.markPath) ctx.fill(m.markPath, "evenodd");
  else {
    ctx.beginPath();
    traceMark(ctx);
    ctx.fill("evenodd");
  }
  const dpr = m.dpr;
  const o = m.lastOffset;
  ctx.setTransform(dpr, 0, 0, dpr, -(o ? o[0] : 0) * dpr, -(o ? o[1] : 0) * dpr);
}

/** The mark drawer handed to the mode balls, made once per context. */
function markDrawer(ctx: CanvasRenderingContext2D, m: UloModel): DrawMark {
  if (m.markCtx !== ctx || !m.markFn) {
    m.markCtx = ctx;
    m.markFn = (cx, cy, span, angle, colour) => drawMarkOn(ctx, m, cx, cy, span, angle, colour);
  }
  return m.markFn;
}

function pillWidthOn(ctx: CanvasRenderingContext2D, m: UloModel, text: string): number {
  let w = m.pillWidths.get(text);
  if (w === undefined) {
    w = Math.round(ctx.measureText(text).width + 0.5 + 16);
    m.pillWidths.set(text, w);
  }
  return w;
}

function drawPill(ctx: CanvasRenderingContext2D, m: UloModel, text: string, cx: number, top: number, alpha: number, colour: Rgb): void {
  if (text === "" || alpha < 0.02) return;
  const width = pillWidthOn(ctx, m, text);
  ctx.globalAlpha = alpha;
  const left = Math.round(cx) - Math.round(width / 2);
  ctx.beginPath();
  ctx.roundRect(left + 0.5, top + 0.5, width, 18, 9);
  ctx.fillStyle = PILL_FILL;
  ctx.fill();
  ctx.lineWidth = 1;
  ctx.strokeStyle = rgba(colour, 0.5);
  ctx.stroke();
  ctx.fillStyle = rgba(colour, 1);
  ctx.textAlign = "center";
  ctx.textBaseline = "middle";
  ctx.fillText(text, Math.round(cx) + 0.75, top + 10);
  ctx.globalAlpha = 1;
  m.addBox(left, top, left + width + 1, top + 19);
}

function drawPills(ctx: CanvasRenderingContext2D, m: UloModel, x: number, y: number, base: number): void {
  const label = ModeLabels[m.mode] ?? "";
  const prevLabel = ModeLabels[m.previousMode] ?? "";
  const fading = m.modeFade < 0.98 && m.previousMode !== m.mode;
  const hasMode = label !== "" || (fading && prevLabel !== "");
  const showTask = m.taskAlpha > 0.02;
  // No pill to draw: the font is left alone (setting it is not free, and nothing reads it).
  if (!hasMode && !showTask) return;
  ctx.font = PILL_FONT;
  ctx.letterSpacing = "0.5px";
  const top = Math.round(y + base + 8);
  let mw = pillWidthOn(ctx, m, label || " ");
  if (fading) mw = Math.max(mw, pillWidthOn(ctx, m, prevLabel || " "));
  const tw = showTask ? pillWidthOn(ctx, m, TASK_LABEL) : 0;
  let left = Math.round(x) - ((hasMode ? mw : 0) + (tw && hasMode ? 6 : 0) + tw) / 2;
  if (hasMode) {
    if (fading) drawPill(ctx, m, prevLabel, left + mw / 2, top, 1 - m.modeFade, m.mid);
    drawPill(ctx, m, label, left + mw / 2, top, m.modeFade, m.mid);
    left += mw + 6;
  }
  if (tw !== 0) drawPill(ctx, m, TASK_LABEL, left + tw / 2, top, m.taskAlpha, FALLBACK_COLOUR);
}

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
