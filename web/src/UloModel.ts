// The ulo's model and its step: the settings, the colour tables of the states and their blends,
// the spin and the ripples, and `UloModel`, everything a frame reads and writes, with `step`, the
// simulation's frame. Nothing here draws or touches the page.
import {
  driftInto,
  driftWeightStep,
  ease,
  glide,
  HIT_FACTOR,
  lerp,
  springVelocity,
  trailStep,
  type BodyState,
  type DragState,
  type TrailState,
} from "./UloMotion";
import {
  dwellStep,
  hitRadius,
  layoutBalls,
  newDwell,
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

export type Box = [number, number, number, number];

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

/** How far from the edge a frame stays: the web view widens what it repaints by a pixel or two. */
export const KEEP_OUT_MARGIN = 3;

/** The rows [y0, y1) a frame may touch under `keep`. */
export function allowedRows(keep: KeepOut): [number, number] {
  return keep.boxes === "below"
    ? [-Infinity, Math.floor(keep.edge) - KEEP_OUT_MARGIN]
    : [Math.ceil(keep.edge) + KEEP_OUT_MARGIN, Infinity];
}

/**
 * The columns [left, right) a kept-out frame's clearing and copy stay within, told to the page so
 * that the boxes' shadows leave them clear. It grows at once by `REACH_STEP` past what a frame
 * needs, and shrinks only after `REACH_SHRINK_FRAMES` frames that needed far less (a breath or a
 * caption's fade does not move it; a ripple's end does, half a second later).
 */
export const REACH_STEP = 12;
export const REACH_SHRINK_FRAMES = 30;

/** The reach after a frame that needed the columns [x0, x1): the same array while it holds. */
export function nextReach(
  reach: readonly [number, number] | null,
  x0: number,
  x1: number,
  spare: { frames: number },
): [number, number] | null {
  const grown: [number, number] = [Math.floor(x0) - REACH_STEP, Math.ceil(x1) + REACH_STEP];
  if (!reach || x0 < reach[0] || x1 > reach[1]) {
    spare.frames = 0;
    return grown;
  }
  if (x0 > reach[0] + 3 * REACH_STEP || x1 < reach[1] - 3 * REACH_STEP) {
    spare.frames++;
    if (spare.frames >= REACH_SHRINK_FRAMES) {
      spare.frames = 0;
      return grown;
    }
  } else spare.frames = 0;
  return reach as [number, number];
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
  /** The columns kept-out frames touch (`nextReach`), null while no boxes are shown. */
  reach: [number, number] | null = null;
  readonly reachSpare = { frames: 0 };
  reachCb: ((left: number, right: number) => void) | null = null;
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
