import { describe, expect, it } from "vitest";
import {
  BALL_LABELS,
  BALL_RADIUS,
  PILL_FONT,
  ballAction,
  ballLabelRoom,
  captionBox,
  drawBalls,
  dwellStep,
  fitCaption,
  hitRadius,
  layoutBalls,
  nearestBall,
  newDwell,
  pressHit,
  type DwellEvent,
} from "./ModeBalls";

const move = (x: number, y: number, dist = 0): DwellEvent => ({ kind: "move", x, y, dist });

/** Runs frames every 16 ms with the given events (by frame index); returns the open flag per frame. */
function run(frames: number, events: Record<number, DwellEvent>, blocked = false, hit = 37.8): boolean[] {
  const d = newDwell();
  const out: boolean[] = [];
  for (let i = 0; i < frames; i++) out.push(dwellStep(d, i * 16, events[i] ?? null, blocked, hit));
  return out;
}

describe("dwellStep", () => {
  it("opens 400 ms after the pointer came to rest on the ulo", () => {
    const open = run(30, { 0: move(100, 100) });
    expect(open.indexOf(true)).toBe(25); // 25 × 16 = 400 ms
    expect(open.slice(25).every(Boolean)).toBe(true);
  });

  it.each([
    { name: "a 6 px tremor keeps the wait", shift: 6, opensAt: 25 },
    { name: "a 7 px move restarts it", shift: 7, opensAt: 35 },
  ])("$name", ({ shift, opensAt }) => {
    const open = run(40, { 0: move(100, 100), 10: move(100 + shift, 100) });
    expect(open.indexOf(true)).toBe(opensAt);
  });

  it.each<[string, DwellEvent]>([
    ["a press", { kind: "down" }],
    ["a leave", { kind: "leave" }],
    ["the cursor outside", { kind: "cursor", inside: false }],
    ["a move outside the hit circle", move(300, 300, 50)],
  ])("%s closes open balls", (_, ev) => {
    const open = run(40, { 0: move(100, 100), 30: ev });
    expect(open[29]).toBe(true);
    expect(open.slice(30).some(Boolean)).toBe(false);
  });

  it("the cursor inside only answers the open flag", () => {
    const d = newDwell();
    dwellStep(d, 0, move(1, 1), false, 40);
    expect(dwellStep(d, 500, { kind: "cursor", inside: true }, false, 40)).toBe(false);
    expect(dwellStep(d, 516, null, false, 40)).toBe(true);
  });

  it("never opens while blocked", () => {
    expect(run(60, { 0: move(100, 100) }, true).some(Boolean)).toBe(false);
  });
});

describe("layoutBalls", () => {
  const deg = (a: number) => (a * 180) / Math.PI;
  it("in the bottom-right corner opens diagonally toward the centre", () => {
    const L = layoutBalls(1800, 1000, 27, 3, 1920, 1080);
    expect(deg(L.facing)).toBeCloseTo(deg(Math.atan2(540 - 1000, 960 - 1800)), 9);
    expect(L.distance).toBe(71);
    expect(L.balls.map((b) => deg(b.angle) - deg(L.facing))).toEqual([-40, 0, 40].map((v) => expect.closeTo(v, 9)));
    expect(L.balls[1].x).toBeCloseTo(1800 + Math.cos(L.facing) * 71, 9);
    expect(L.balls[1].y).toBeCloseTo(1000 + Math.sin(L.facing) * 71, 9);
  });

  it("at the window's centre faces right", () => {
    const L = layoutBalls(960, 540, 27, 5, 1920, 1080);
    expect(L.facing).toBe(0);
    expect(L.balls[2]).toEqual({ x: 960 + 71, y: 540, angle: 0 });
    expect(L.balls[0].angle).toBeCloseTo((-80 * Math.PI) / 180, 12);
  });

  it("shrinks the distance to stay 2 px inside the canvas", () => {
    const L = layoutBalls(960, 540, 200, 3, 1920, 1080);
    // The outer balls at ±40° from facing right are the ones that would leave the 260 px height.
    expect(L.distance).toBeCloseTo(113 / Math.sin((40 * Math.PI) / 180), 9);
  });

  it("near the screen's edge turns the fan just enough to keep every ball on the screen", () => {
    const inside = (b: { x: number; y: number }, W: number, H: number) =>
      b.x >= 17 && b.x <= W - 17 && b.y >= 17 && b.y <= H - 17;
    // The resting spot of a 1280 × 720 screen: five balls facing the centre put the first one
    // below the bottom edge.
    const [x, y] = [0.927 * 1280, 0.907 * 720];
    const straight = Math.atan2(360 - y, 640 - x);
    const first = straight - (80 * Math.PI) / 180;
    expect(y + Math.sin(first) * 71).toBeGreaterThan(720 - 17);
    const L = layoutBalls(x, y, 27, 5, 1280, 720);
    expect(L.distance).toBe(71);
    expect(L.balls.every((b) => inside(b, 1280, 720))).toBe(true);
    const turn = deg(L.facing - straight);
    expect(turn).toBeGreaterThan(0);
    expect(turn).toBeLessThan(10);
    // One step less would not have done.
    const less = ((turn - 2) * Math.PI) / 180 + first;
    expect(y + Math.sin(less) * 71).toBeGreaterThan(720 - 17);
    // Three balls fit there as they stand.
    expect(layoutBalls(x, y, 27, 3, 1280, 720).facing).toBe(straight);
  });
});

describe("nearestBall and the press hit test", () => {
  const layout = { facing: 0, distance: 0, balls: [{ x: 0, y: 0, angle: 0 }, { x: 20, y: 0, angle: 0 }, { x: 100, y: 0, angle: 0 }] };
  it.each([
    [1, 0, 0],
    [10, 0, 1], // equally far from balls 0 and 1: the later ball wins
    [15, 0, 1],
    [100, 15, 2],
    [100, 15.01, null],
    [60, 0, null],
  ])("the point (%d, %d) picks ball %s", (px, py, want) => {
    expect(nearestBall(layout, 15, px, py)).toBe(want);
  });
  it("a press on the ulo, a ball or nothing", () => {
    expect(pressHit(layout, 27, 0, 0, 37)).toEqual({ kind: "ulo" });
    expect(pressHit(layout, 27, 100, 3, 38)).toEqual({ kind: "ball", index: 2 });
    expect(pressHit(layout, 27, 60, 0, 38)).toEqual({ kind: "empty" });
  });
  it("the hit radius covers the open balls", () => {
    expect(hitRadius(27, false)).toBe(27);
    expect(hitRadius(27, true)).toBeCloseTo(92 / 1.4, 12);
  });
  it.each([
    [0, false, { kind: "mode", mode: "normal" }],
    [1, false, { kind: "mode", mode: "dictate" }],
    [2, true, { kind: "mode", mode: "record" }],
    [3, true, { kind: "mode", mode: "meeting" }],
    [4, true, { kind: "feedback" }],
  ])("ball %i (developer mode %s) asks for %j", (i, dev, want) => {
    expect(ballAction(i, dev)).toEqual(want);
  });
});

describe("caption", () => {
  const measure = (s: string) => s.length * 10;
  it.each([
    ["short", 100, "short"],
    ["abcdefghijkl", 100, "…ghijkl"], // "fghijkl" is the first to fit (70 + 24 ≤ 100); its "f" becomes "…"
    ["x", 10, "x"],
  ])("fits %j into %i px as %j", (text, room, want) => {
    expect(fitCaption(text, room, measure)).toBe(want);
  });
  it("stands on the side toward the window's centre", () => {
    expect(captionBox(1500, 900, 27, 1920, 100, 1)).toEqual({ left: 1500 - 27 - 16 - 124, top: 885, width: 124, height: 30 });
    expect(captionBox(960, 900, 27, 1920, 100, 0).left).toBe(960 + 27 + 16);
    expect(captionBox(960, 900, 27, 1920, 100, 0).top).toBe(891);
  });
});

describe("ball labels", () => {
  // A monospace font as the page's fallback draws it: 0.6 em a character, plus the spacing.
  const width = (text: string, font: string, spacing: string) =>
    text.length * (0.6 * Number(/(\d+)px/.exec(font)?.[1] ?? 0) + parseFloat(spacing || "0"));
  function fakeContext() {
    const drawn: { text: string; font: string; spacing: string; maxWidth?: number }[] = [];
    const ctx = {
      font: "",
      letterSpacing: "",
      measureText(text: string) {
        return { width: width(text, this.font, this.letterSpacing) } as TextMetrics;
      },
      fillText(text: string, _x: number, _y: number, maxWidth?: number) {
        drawn.push({ text, font: this.font, spacing: this.letterSpacing, maxWidth });
      },
      beginPath() {},
      arc() {},
      fill() {},
      stroke() {},
    };
    return { ctx: ctx as unknown as CanvasRenderingContext2D, drawn };
  }

  it("draws every label inside its full-grown ball, with the pills' font where it fits", () => {
    const { ctx, drawn } = fakeContext();
    const boxes: number[][] = [];
    const layout = layoutBalls(400, 130, 27, 5, 1280, 720);
    drawBalls(ctx, layout, 1, [1, 2, 3], () => {}, (x0, y0, x1, y1) => boxes.push([x0, y0, x1, y1]));
    expect(drawn.map((d) => d.text)).toEqual(BALL_LABELS.filter((l) => l !== ""));
    const room = ballLabelRoom(BALL_RADIUS);
    expect(room).toBeLessThan(2 * BALL_RADIUS - 2); // clear of the 1 px outline
    for (const d of drawn) {
      expect(d.maxWidth).toBe(room);
      expect(Math.min(width(d.text, d.font, d.spacing), d.maxWidth ?? Infinity)).toBeLessThanOrEqual(room);
      // Nearly its natural width: a small step of the font, not a hard squeeze.
      expect(width(d.text, d.font, d.spacing)).toBeLessThanOrEqual(room * 1.1);
    }
    expect(drawn.find((d) => d.text === "rec")).toMatchObject({ font: PILL_FONT, spacing: "0.5px" });
    expect(drawn.find((d) => d.text === "write")?.font).not.toBe(PILL_FONT);
    // No label reaches out of its ball: each box is the ball's own square.
    for (const [x0, , x1] of boxes) expect(x1 - x0).toBeCloseTo(2 * BALL_RADIUS, 6);
    // The next drawing starts from the pills' font again.
    expect([ctx.font, ctx.letterSpacing]).toEqual([PILL_FONT, "0.5px"]);
  });
});
