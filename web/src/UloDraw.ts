// Draws what `step` left in the model: the canvas placed and cleared, the bars, the needs wave,
// the ripples, the disc with its mark, the pills, the mode balls and the caption. What the drawing
// keeps between frames (the dirty boxes, the gradient, the colours' texts) lives in the model.
import { drawBalls, drawCaption, PILL_FILL, PILL_FONT, rgba, type AddBox, type DrawMark, type Rgb } from "./ModeBalls";
import {
  allowedRows,
  barValue,
  nextReach,
  CANVAS_H,
  CANVAS_W,
  FALLBACK_COLOUR,
  ModeLabels,
  STATES,
  TASK_LABEL,
  type Box,
  type UloModel,
} from "./UloModel";

const LISTENING = STATES.indexOf("listening");
const SPEAKING = STATES.indexOf("speaking");
const NEEDS = STATES.indexOf("needs");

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

export function traceMark(p: PathSink): void {
  for (const c of MARK) {
    if (c[0] === "M") p.moveTo(c[1], c[2]);
    else if (c[0] === "L") p.lineTo(c[1], c[2]);
    else if (c[0] === "C") p.bezierCurveTo(c[1], c[2], c[3], c[4], c[5], c[6]);
    else p.closePath();
  }
}

const ANY_ROWS: [number, number] = [-Infinity, Infinity];

/** What a frame clears of the dirty box `b` a frame left: its whole pixels and two more around,
 *  within `rows`, as [x0, y0, x1, y1]. */
function clearingOf(b: Box, rows: [number, number]): Box {
  return [Math.floor(b[0]) - 2, Math.max(Math.floor(b[1]) - 2, rows[0]), Math.ceil(b[2]) + 2, Math.min(Math.ceil(b[3]) + 2, rows[1])];
}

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
  if (m.ripples.length > 0) drawRipples(c, m.ripples, now, tx, ty, R, wS, m.mid, m.addBox);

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
      else tellReach(m, clearingOf(b, rows));
      if (m.box && c !== ctx) {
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
  if (!rows) m.reach = null;
  m.dirty = m.box;
}

/** Keeps the reach over what the next frame clears of this one (`nextReach`); a change is told. */
function tellReach(m: UloModel, c: Box): void {
  const next = nextReach(m.reach, c[0], c[2], m.reachSpare);
  if (next === m.reach) return;
  m.reach = next;
  if (next) m.reachCb?.(next[0], next[1]);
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

/**
 * Strokes one circle per ripple round (x, y), newest first, growing from the drawn radius R as it
 * ages and fading out by 0.9 s; each adds its box. A ripple older than that draws nothing.
 */
export function drawRipples(
  ctx: CanvasRenderingContext2D,
  ripples: readonly number[],
  now: number,
  x: number,
  y: number,
  R: number,
  wSpeaking: number,
  mid: Rgb,
  addBox: AddBox,
): void {
  for (let i = ripples.length - 1; i >= 0; i--) {
    const q = (now - ripples[i]) / 1000 / 0.9;
    if (q > 1) continue;
    const radius = R + 6 + q * R * 1.6;
    ctx.strokeStyle = rgba(mid, (1 - q) * 0.7 * wSpeaking);
    ctx.lineWidth = 2.5 * (1 - q) + 0.5;
    ctx.beginPath();
    ctx.arc(x, y, radius, 0, Math.PI * 2);
    ctx.stroke();
    const half = radius + 3;
    addBox(x - half, y - half, x + half, y + half);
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
export function drawMarkOn(ctx: CanvasRenderingContext2D, m: UloModel, cx: number, cy: number, span: number, angle: number, colour: string): void {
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

export function pillWidthOn(ctx: CanvasRenderingContext2D, m: UloModel, text: string): number {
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
