// How the ulo moves: the body's spring and free glide with friction, deceleration and bounces,
// the trail point that lags behind it, the idle drift, and the fixed spots it starts at.

export interface Point {
  x: number;
  y: number;
}

export interface BodyState {
  x: number;
  y: number;
  vx: number;
  vy: number;
  target: Point | null;
}

export interface TrailState {
  x: number;
  y: number;
  vx: number;
  vy: number;
}

export const lerp = (a: number, b: number, t: number): number => a + (b - a) * t;

/** One frame of easing toward a value with time constant tau. */
export const ease = (value: number, target: number, dt: number, tau: number): number =>
  value + (target - value) * Math.min(1, dt / tau);

/** The new velocity of one `springStep`; the position then moves by it times dt. The frame's own
 *  springs use it to step without making a pair for every step. */
export function springVelocity(x: number, v: number, target: number, k: number, c: number, dt: number): number {
  const a = k * (target - x) - c * v;
  return v + a * dt;
}

/** Unit-mass spring, velocity first. */
export function springStep(
  x: number,
  v: number,
  target: number,
  k: number,
  c: number,
  dt: number,
): [number, number] {
  const nv = springVelocity(x, v, target, k, c, dt);
  return [x + nv * dt, nv];
}

export const BOUNCE = 0.45;
export const STOP_ALLOWANCE = 12;
export const TAP_LIMIT = 4;
export const HIT_FACTOR = 1.4;
export const EDGE_FACTOR = 1.2;

export function startSpot(W: number, H: number): Point {
  return { x: 0.927 * W, y: 0.907 * H };
}

export function compactSpot(W: number, H: number): Point {
  return { x: Math.round(W / 2), y: Math.round(H - 46) };
}

/** One frame of the body's motion: a spring toward the target, or a free glide that bounces. */
export function glide(body: BodyState, dt: number, f: number, W: number, H: number, r: number): void {
  if (body.target) {
    const k = lerp(400, 120, f);
    const c = lerp(34, 16, f);
    body.vx = springVelocity(body.x, body.vx, body.target.x, k, c, dt);
    body.x += body.vx * dt;
    body.vy = springVelocity(body.y, body.vy, body.target.y, k, c, dt);
    body.y += body.vy * dt;
    return;
  }
  const friction = Math.pow(lerp(0.02, 0.2, f), dt);
  body.vx *= friction;
  body.vy *= friction;
  const speed = Math.hypot(body.vx, body.vy);
  const d = lerp(1400, 700, f) * dt;
  if (speed <= d + STOP_ALLOWANCE) {
    body.vx = 0;
    body.vy = 0;
  } else {
    const keep = (speed - d) / speed;
    body.vx *= keep;
    body.vy *= keep;
  }
  body.x += body.vx * dt;
  body.y += body.vy * dt;
  const m = EDGE_FACTOR * r;
  if (body.x < m) {
    body.x = m;
    body.vx = Math.abs(body.vx) * BOUNCE;
  }
  if (body.x > W - m) {
    body.x = W - m;
    body.vx = -Math.abs(body.vx) * BOUNCE;
  }
  if (body.y < m) {
    body.y = m;
    body.vy = Math.abs(body.vy) * BOUNCE;
  }
  if (body.y > H - m) {
    body.y = H - m;
    body.vy = -Math.abs(body.vy) * BOUNCE;
  }
}

/** Moves the trail point toward the body; `trail` is the stiffness setting in percent. */
export function trailStep(trailPt: TrailState, body: BodyState, trail: number, dt: number): void {
  if (trail <= 0) {
    trailPt.x = body.x;
    trailPt.y = body.y;
    trailPt.vx = 0;
    trailPt.vy = 0;
    return;
  }
  const k = lerp(600, 60, trail / 100);
  const c = 1.6 * Math.sqrt(k);
  trailPt.vx = springVelocity(trailPt.x, trailPt.vx, body.x, k, c, dt);
  trailPt.x += trailPt.vx * dt;
  trailPt.vy = springVelocity(trailPt.y, trailPt.vy, body.y, k, c, dt);
  trailPt.y += trailPt.vy * dt;
}

/** Eases the drift weight: away while the body moves or follows a target, back while it rests. */
export function driftWeightStep(weight: number, body: BodyState, dt: number): number {
  const moving = body.target !== null || Math.hypot(body.vx, body.vy) > 5;
  return ease(weight, moving ? 0 : 1, dt, 0.6);
}

/** The drift offset: a slow figure of eight, `float` px from end to end. */
export function driftOffset(t: number, float: number, weight: number, reducedMotion: boolean): Point {
  return driftInto({ x: 0, y: 0 }, t, float, weight, reducedMotion);
}

/** `driftOffset` written into `out` (the frame keeps one point for it). */
export function driftInto(out: Point, t: number, float: number, weight: number, reducedMotion: boolean): Point {
  const amplitude = reducedMotion ? 0 : float * weight;
  out.x = Math.sin((2 * Math.PI * t) / 7) * amplitude * 0.5;
  out.y = Math.sin((2 * Math.PI * t) / 3.5) * amplitude * 0.5;
  return out;
}

export interface DragState {
  dx: number;
  dy: number;
  moved: number;
  lastX: number;
  lastY: number;
}

/** A press within the hit circle starts a drag that keeps the grab offset. */
export function startDrag(body: BodyState, px: number, py: number): DragState {
  return { dx: body.x - px, dy: body.y - py, moved: 0, lastX: px, lastY: py };
}

/** Follows one pointer move: the travelled path grows, and outside the compact look the body's
 *  target follows the pointer. */
export function dragMove(drag: DragState, body: BodyState, px: number, py: number, compact: boolean): void {
  if (!compact) body.target = { x: px + drag.dx, y: py + drag.dy };
  drag.moved += Math.hypot(px - drag.lastX, py - drag.lastY);
  drag.lastX = px;
  drag.lastY = py;
}

/** Whether a released drag counts as a tap. */
export const isTap = (drag: DragState): boolean => drag.moved < TAP_LIMIT;
