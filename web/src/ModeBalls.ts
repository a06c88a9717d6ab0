// The mode balls that open round the ulo when the pointer rests on it, and the caption box.

export interface DwellState {
  open: boolean;
  inside: boolean;
  anchorX: number;
  anchorY: number;
  since: number | null;
}

export type DwellEvent =
  | { kind: "down" }
  | { kind: "leave" }
  | { kind: "move"; x: number; y: number; dist: number }
  | { kind: "cursor"; inside: boolean };

export interface Ball {
  x: number;
  y: number;
  angle: number;
}

export interface BallLayout {
  facing: number;
  distance: number;
  balls: Ball[];
}

export interface BallPress {
  i: number;
  x: number;
  y: number;
}

export const DWELL_MS = 400;
export const STILL_RADIUS = 6;
export const BALL_RADIUS = 15;
export const BALL_GAP = 44;
export const BALL_MARGIN = 6;
export const BALL_STEP = (40 * Math.PI) / 180;
export const BALL_MODES = ["normal", "dictate", "record", "meeting"] as const;
export const BALL_LABELS = ["", "write", "rec", "meet", "fb"];
export const FEEDBACK_BALL = 4;

export function newDwell(): DwellState {
  return { open: false, inside: false, anchorX: 0, anchorY: 0, since: null };
}

function closeDwell(d: DwellState): false {
  d.open = false;
  d.inside = false;
  d.since = null;
  return false;
}

/** One frame of the dwell: the balls open once the pointer has rested on the ulo for 400 ms. */
export function dwellStep(d: DwellState, now: number, ev: DwellEvent | null, blocked: boolean, hit: number): boolean {
  if (blocked) return closeDwell(d);
  if (ev) {
    switch (ev.kind) {
      case "down":
      case "leave":
        return closeDwell(d);
      case "cursor":
        if (ev.inside) return d.open;
        return closeDwell(d);
      case "move":
        if (ev.dist > hit) return closeDwell(d);
        if (!d.inside || d.since === null) {
          d.inside = true;
          d.anchorX = ev.x;
          d.anchorY = ev.y;
          d.since = now;
        } else if (Math.hypot(ev.x - d.anchorX, ev.y - d.anchorY) > STILL_RADIUS) {
          d.anchorX = ev.x;
          d.anchorY = ev.y;
          d.since = now;
        }
        break;
    }
  }
  if (!d.open && d.inside && d.since !== null && now - d.since >= DWELL_MS) d.open = true;
  return d.open;
}

/** The fan of n balls round (x, y) about `facing`, at the distance that keeps it 2 px inside the
 *  800 × 260 canvas that the ulo's surroundings were drawn for. */
function fanAt(x: number, y: number, r: number, n: number, p: number, facing: number): BallLayout {
  const angles: number[] = [];
  for (let i = 0; i < n; i++) angles.push(facing + (i - (n - 1) / 2) * BALL_STEP);
  let distance = r + BALL_GAP;
  for (const a of angles) {
    const c = Math.abs(Math.cos(a));
    const s = Math.abs(Math.sin(a));
    if (c > 0.000001) distance = Math.min(distance, (400 - p - 2) / c);
    if (s > 0.000001) distance = Math.min(distance, (130 - p - 2) / s);
  }
  return {
    facing,
    distance,
    balls: angles.map((a) => ({ x: x + Math.cos(a) * distance, y: y + Math.sin(a) * distance, angle: a })),
  };
}

const fitsIn = (L: BallLayout, W: number, H: number, p: number) =>
  L.balls.every((b) => b.x >= p + 2 && b.x <= W - p - 2 && b.y >= p + 2 && b.y <= H - p - 2);

/** Largest turn of the fan, either way, tried for a ulo near an edge of the window. */
export const BALL_TURN_LIMIT = Math.PI / 2;
const BALL_TURN_STEP = Math.PI / 90;

/** Lays n balls out round the ulo on the side facing the window's centre, inside the canvas. The
 *  window covers the whole screen, so a ulo near its edge would put the outer balls past it (the
 *  lowest one under the screen's bottom from the resting spot): the fan is then turned away from
 *  that edge by the smallest angle that brings every ball inside, and left as it was when no turn
 *  up to 90° does. */
export function layoutBalls(
  x: number,
  y: number,
  r: number,
  n: number,
  W: number,
  H: number,
  p: number = BALL_RADIUS,
): BallLayout {
  const facing = Math.atan2(H / 2 - y, W / 2 - x);
  const straight = fanAt(x, y, r, n, p, facing);
  if (fitsIn(straight, W, H, p)) return straight;
  for (let turn = BALL_TURN_STEP; turn <= BALL_TURN_LIMIT + 1e-9; turn += BALL_TURN_STEP) {
    for (const side of [1, -1]) {
      const L = fanAt(x, y, r, n, p, facing + side * turn);
      if (fitsIn(L, W, H, p)) return L;
    }
  }
  return straight;
}

/** The nearest ball within maxDist of the point; on equal distances the later ball wins. */
export function nearestBall(layout: BallLayout, maxDist: number, px: number, py: number): number | null {
  let best: number | null = null;
  let bestD = Infinity;
  layout.balls.forEach((b, i) => {
    const d = Math.hypot(px - b.x, py - b.y);
    if (d <= maxDist && d <= bestD) {
      best = i;
      bestD = d;
    }
  });
  return best;
}

export type PressHit = { kind: "ulo" } | { kind: "ball"; index: number } | { kind: "empty" };

/** What a press lands on while the balls are open. */
export function pressHit(layout: BallLayout, r: number, px: number, py: number, dist: number): PressHit {
  if (dist < 1.4 * r) return { kind: "ulo" };
  const i = nearestBall(layout, BALL_RADIUS, px, py);
  return i === null ? { kind: "empty" } : { kind: "ball", index: i };
}

/** The hit circle's radius before the page's 1.4 factor. */
export const hitRadius = (r: number, open: boolean): number =>
  open ? (r + BALL_GAP + BALL_RADIUS + BALL_MARGIN) / 1.4 : r;

/** What a click on ball i asks for: a mode, or the feedback mode (developer mode's fifth ball). */
export function ballAction(i: number, dev: boolean): { kind: "mode"; mode: string } | { kind: "feedback" } | null {
  if (dev && i === FEEDBACK_BALL) return { kind: "feedback" };
  const mode = BALL_MODES[i];
  return mode ? { kind: "mode", mode } : null;
}

/** Shortens a caption from the front until it fits, keeping its end behind a leading "…". */
export function fitCaption(text: string, room: number, measure: (s: string) => number): string {
  let t = text;
  let dropped = false;
  while (t.length > 1 && measure(t) + 24 > room) {
    t = t.slice(1);
    dropped = true;
  }
  if (dropped) t = "…" + t.slice(1);
  return t;
}

/** The caption's box: left of the ulo in the window's right half, else right of it. */
export function captionBox(
  x: number,
  y: number,
  r: number,
  W: number,
  textWidth: number,
  alpha: number,
): { left: number; top: number; width: number; height: number } {
  const width = textWidth + 24;
  const left = x > W / 2 ? x - r - 16 - width : x + r + 16;
  const top = y - 15 + (1 - alpha) * 6;
  return { left, top, width, height: 30 };
}

export const captionRoom = (r: number): number => 400 - r - 16 - 8;

export type Rgb = readonly [number, number, number];
export const rgba = (c: Rgb, a: number): string => `rgba(${c[0]},${c[1]},${c[2]},${a})`;

export const PILL_FONT = '500 11px ui-monospace, "JetBrains Mono", "SF Mono", Menlo, monospace';
export const CAPTION_FONT = '500 14px Inter, "Helvetica Neue", Helvetica, Arial, sans-serif';
export const PILL_FILL = "rgba(18,22,25,0.92)";

export type AddBox = (x0: number, y0: number, x1: number, y1: number) => void;
export type DrawMark = (cx: number, cy: number, span: number, angle: number, colour: string) => void;

/** The width a ball's label may take: the ball's inside, less its outline and a little air. */
export const ballLabelRoom = (radius: number): number => Math.max(1, 2 * radius - 4);

/** Smaller steps of the pills' font for a label that would overflow its ball ("write" does). */
const BALL_LABEL_STEPS: ReadonlyArray<[string, string]> = [
  [PILL_FONT, "0.5px"],
  [PILL_FONT.replace("11px", "10px"), "0px"],
  [PILL_FONT.replace("11px", "9px"), "0px"],
];

/**
 * Sets the largest step of the label font whose text fits `room` and gives the text's width at
 * it; when even the smallest is too wide, that one stays set (the caller squeezes the rest).
 */
export function fitBallLabel(
  ctx: Pick<CanvasRenderingContext2D, "font" | "letterSpacing" | "measureText">,
  label: string,
  room: number,
): number {
  let width = 0;
  for (const [font, spacing] of BALL_LABEL_STEPS) {
    ctx.font = font;
    ctx.letterSpacing = spacing;
    width = ctx.measureText(label).width;
    if (width <= room) break;
  }
  return width;
}

/** Draws the balls; each adds its box. The balls grow with their fade. */
export function drawBalls(
  ctx: CanvasRenderingContext2D,
  layout: BallLayout,
  fade: number,
  mid: Rgb,
  drawMark: DrawMark,
  addBox: AddBox,
): void {
  const radius = BALL_RADIUS * fade;
  ctx.globalAlpha = fade;
  ctx.font = PILL_FONT;
  ctx.letterSpacing = "0.5px";
  ctx.textAlign = "center";
  ctx.textBaseline = "middle";
  ctx.lineWidth = 1;
  layout.balls.forEach((b, i) => {
    ctx.beginPath();
    ctx.arc(b.x, b.y, radius, 0, Math.PI * 2);
    ctx.fillStyle = PILL_FILL;
    ctx.fill();
    ctx.strokeStyle = rgba(mid, 0.5);
    ctx.stroke();
    const label = BALL_LABELS[i] ?? "";
    let half = 0;
    if (i === 0) {
      drawMark(b.x, b.y, 2 * radius * 0.56, 0, rgba(mid, 1));
    } else if (label) {
      ctx.fillStyle = rgba(mid, 1);
      const room = ballLabelRoom(radius);
      const width = fitBallLabel(ctx, label, room);
      ctx.fillText(label, b.x + 0.75, b.y + 1, room);
      ctx.font = PILL_FONT;
      ctx.letterSpacing = "0.5px";
      half = Math.min(width, room) / 2 + 1;
    }
    const hw = Math.max(radius, half);
    const hh = Math.max(radius, 8);
    addBox(b.x - hw, b.y - hh, b.x + hw, b.y + hh);
  });
  ctx.globalAlpha = 1;
}

/** Draws the caption beside the ulo; it rises 6 px into place as it fades in. */
export function drawCaption(
  ctx: CanvasRenderingContext2D,
  line: string,
  alpha: number,
  x: number,
  y: number,
  r: number,
  W: number,
  mid: Rgb,
  addBox: AddBox,
): void {
  if (alpha < 0.02 || line === "") return;
  ctx.font = CAPTION_FONT;
  ctx.letterSpacing = "0.5px";
  const measure = (s: string) => ctx.measureText(s).width;
  const text = fitCaption(line, captionRoom(r), measure);
  const box = captionBox(x, y, r, W, measure(text), alpha);
  ctx.globalAlpha = alpha;
  ctx.beginPath();
  ctx.roundRect(box.left, box.top, box.width, box.height, 8);
  ctx.fillStyle = "rgba(18,22,25,0.9)";
  ctx.fill();
  ctx.lineWidth = 1;
  ctx.strokeStyle = rgba(mid, 0.45);
  ctx.stroke();
  ctx.fillStyle = "#e8ecec";
  ctx.textAlign = "left";
  ctx.textBaseline = "middle";
  ctx.fillText(text, box.left + 12, box.top + 15.5);
  addBox(box.left - 1, box.top - 1, box.left + box.width + 1, box.top + box.height + 1);
  ctx.globalAlpha = 1;
}
