import { describe, expect, it } from "vitest";
import {
  compactSpot,
  dragMove,
  driftOffset,
  driftWeightStep,
  glide,
  isTap,
  springStep,
  startDrag,
  startSpot,
  trailStep,
  type BodyState,
} from "./UloMotion";

const body = (o: Partial<BodyState> = {}): BodyState => ({ x: 500, y: 400, vx: 0, vy: 0, target: null, ...o });
const f = 0.5;
const dt = 0.016;

describe("springStep", () => {
  it("updates the velocity first, then the position", () => {
    const [x, v] = springStep(0, 0, 10, 100, 0, 0.1);
    expect(v).toBeCloseTo(100, 9); // a = 1000
    expect(x).toBeCloseTo(10, 9);
  });
  it("settles on the target", () => {
    let x = 0;
    let v = 0;
    for (let i = 0; i < 500; i++) [x, v] = springStep(x, v, 40, 340, 2.1 * Math.sqrt(340), dt);
    expect(x).toBeCloseTo(40, 3);
    expect(v).toBeCloseTo(0, 3);
  });
});

describe("glide", () => {
  it("follows a target on the spring without edges", () => {
    const b = body({ target: { x: -100, y: 400 } });
    for (let i = 0; i < 400; i++) glide(b, dt, f, 1000, 800, 27);
    expect(b.x).toBeCloseTo(-100, 1);
  });

  // At f = 0.5: friction 0.11^dt, then deceleration 1050 × dt; stop at speed <= d + 12.
  it.each([
    { speed: 1050 * dt + 12, stops: true },
    { speed: (1050 * dt + 12) / Math.pow(0.11, dt) - 1e-6, stops: true },
    { speed: (1050 * dt + 12) / Math.pow(0.11, dt) + 0.01, stops: false },
  ])("a speed of $speed px/s stops: $stops", ({ speed, stops }) => {
    const b = body({ vx: speed });
    glide(b, dt, f, 1000, 800, 27);
    expect(b.vx === 0).toBe(stops);
  });

  it("reduces the speed by the deceleration along its direction", () => {
    const b = body({ vx: 300, vy: 400 });
    glide(b, dt, f, 1000, 800, 27);
    const after = 500 * Math.pow(0.11, dt) - 1050 * dt;
    expect(Math.hypot(b.vx, b.vy)).toBeCloseTo(after, 6);
    expect(b.vy / b.vx).toBeCloseTo(4 / 3, 9);
  });

  it.each([
    { name: "left", start: { x: 10, vx: -800 }, axis: "x", on: 1.2 * 27, sign: 1 },
    { name: "right", start: { x: 995, vx: 800 }, axis: "x", on: 1000 - 1.2 * 27, sign: -1 },
    { name: "top", start: { y: 5, vy: -800 }, axis: "y", on: 1.2 * 27, sign: 1 },
    { name: "bottom", start: { y: 799, vy: 800 }, axis: "y", on: 800 - 1.2 * 27, sign: -1 },
  ] as const)("bounces off the $name edge at 0.45 of its speed", ({ start, axis, on, sign }) => {
    const b = body(start);
    const v0 = Math.abs(axis === "x" ? b.vx : b.vy);
    glide(b, dt, f, 1000, 800, 27);
    const pos = axis === "x" ? b.x : b.y;
    const vel = axis === "x" ? b.vx : b.vy;
    expect(pos).toBeCloseTo(on, 9);
    const slowed = v0 * Math.pow(0.11, dt) - 1050 * dt;
    expect(vel).toBeCloseTo(sign * slowed * 0.45, 6);
  });

  it("puts a ulo released past an edge on the margin in one frame", () => {
    const b = body({ x: -300, y: 900 });
    glide(b, dt, f, 1000, 800, 27);
    expect([b.x, b.y]).toEqual([1.2 * 27, 800 - 1.2 * 27]);
  });
});

describe("spots and trail", () => {
  it("starts near the bottom-right corner, unrounded", () => {
    expect(startSpot(1000, 700)).toEqual({ x: 927, y: 634.9 });
  });
  it.each([
    [1920, 1080, 960, 1034],
    [1001, 701, 501, 655],
  ])("the compact spot of %i × %i is (%i, %i)", (W, H, x, y) => {
    expect(compactSpot(W, H)).toEqual({ x, y });
  });
  it("with trail 0 sits on the body", () => {
    const t = { x: 0, y: 0, vx: 5, vy: 5 };
    trailStep(t, body(), 0, dt);
    expect(t).toEqual({ x: 500, y: 400, vx: 0, vy: 0 });
  });
  it("with the default trail lags behind and catches up", () => {
    const t = { x: 400, y: 400, vx: 0, vy: 0 };
    trailStep(t, body(), 5, dt);
    expect(t.x).toBeGreaterThan(400);
    expect(t.x).toBeLessThan(500);
    for (let i = 0; i < 300; i++) trailStep(t, body(), 5, dt);
    expect(t.x).toBeCloseTo(500, 2);
  });
});

describe("drift", () => {
  it("fades out while moving or following, back in at rest, with tau 0.6 s", () => {
    expect(driftWeightStep(1, body({ vx: 6 }), 0.06)).toBeCloseTo(0.9, 9);
    expect(driftWeightStep(1, body({ target: { x: 0, y: 0 } }), 0.06)).toBeCloseTo(0.9, 9);
    expect(driftWeightStep(0, body({ vx: 4 }), 0.06)).toBeCloseTo(0.1, 9);
  });
  it("is a figure of eight of `float` px end to end, none under reduced motion", () => {
    expect(driftOffset(7 / 4, 3, 1, false).x).toBeCloseTo(1.5, 9);
    expect(driftOffset(3.5 / 4, 3, 1, false).y).toBeCloseTo(1.5, 9);
    expect(driftOffset(7 / 4, 3, 1, true)).toEqual({ x: 0, y: 0 });
  });
});

describe("drag and tap", () => {
  const travel = (steps: [number, number][]) => {
    const b = body();
    const d = startDrag(b, 500, 400);
    for (const [x, y] of steps) dragMove(d, b, x, y, false);
    return { d, b };
  };
  it.each([
    { name: "3.9 px", steps: [[503.9, 400]] as [number, number][], tap: true },
    { name: "4 px", steps: [[504, 400]] as [number, number][], tap: false },
    { name: "3 px out and 3 px back", steps: [[503, 400], [500, 400]] as [number, number][], tap: false },
    { name: "no move", steps: [] as [number, number][], tap: true },
  ])("a release after $name of travel is a tap: $tap", ({ steps, tap }) => {
    expect(isTap(travel(steps).d)).toBe(tap);
  });
  it("keeps the grab offset in the target", () => {
    const b = body();
    const d = startDrag(b, 510, 395);
    dragMove(d, b, 600, 300, false);
    expect(b.target).toEqual({ x: 590, y: 305 });
  });
  it("in the compact look the target does not follow", () => {
    const b = body({ target: { x: 1, y: 2 } });
    const d = startDrag(b, 500, 400);
    dragMove(d, b, 600, 300, true);
    expect(b.target).toEqual({ x: 1, y: 2 });
    expect(d.moved).toBeCloseTo(Math.hypot(100, 100), 9);
  });
});
