import { describe, expect, it } from "vitest";
import { drawRipples } from "./UloDraw";

/** One stroked circle as the context had it at the stroke: its arc and the styles then set. */
interface Circle {
  x: number;
  y: number;
  radius: number;
  start: number;
  end: number;
  strokeStyle: unknown;
  lineWidth: unknown;
}

/** A 2D context that keeps the arcs of each path and the styles in force when it is stroked. */
function recordingContext() {
  const circles: Circle[] = [];
  const other: string[] = [];
  let path: number[][] = [];
  const styles: Record<string, unknown> = {};
  const ctx = new Proxy(
    {},
    {
      get(_, key: string) {
        if (key === "beginPath") return () => (path = []);
        if (key === "arc") return (...args: number[]) => path.push(args);
        if (key === "stroke")
          return () => {
            for (const [x, y, radius, start, end] of path)
              circles.push({ x, y, radius, start, end, strokeStyle: styles.strokeStyle, lineWidth: styles.lineWidth });
          };
        if (key in styles) return styles[key];
        return () => other.push(key);
      },
      set(_, key: string, value) {
        styles[key] = value;
        return true;
      },
    },
  ) as unknown as CanvasRenderingContext2D;
  return { ctx, circles, other };
}

function alphaOf(style: unknown): number {
  const m = /^rgba\((\d+),(\d+),(\d+),([^)]+)\)$/.exec(String(style));
  if (!m) throw new Error(`not an rgba colour: ${String(style)}`);
  return Number(m[4]);
}

const MID = [255, 122, 182] as const;

describe("drawRipples", () => {
  it.each([
    { name: "a ripple just started", ages: [0], w: 1 },
    { name: "one halfway through", ages: [450], w: 1 },
    { name: "three of different ages", ages: [800, 300, 20], w: 1 },
    { name: "a speaking weight that fades them", ages: [600, 100], w: 0.4 },
    { name: "one at its last moment", ages: [900], w: 1 },
  ])("$name: a circle each, newest first, grown and faded by its age", ({ ages, w }) => {
    const now = 10_000;
    const R = 30;
    const ripples = ages.map((a) => now - a); // oldest first, as they start
    const boxes: number[][] = [];
    const { ctx, circles } = recordingContext();
    drawRipples(ctx, ripples, now, 400, 200, R, w, MID, (...b) => boxes.push(b));

    const newestFirst = [...ages].reverse();
    expect(circles).toHaveLength(ages.length);
    newestFirst.forEach((age, k) => {
      const q = age / 900;
      const radius = R + 6 + q * R * 1.6;
      const c = circles[k];
      expect([c.x, c.y, c.start]).toEqual([400, 200, 0]);
      expect(c.end).toBeCloseTo(2 * Math.PI, 12);
      expect(c.radius).toBeCloseTo(radius, 9);
      expect(String(c.strokeStyle).startsWith(`rgba(${MID.join(",")},`)).toBe(true);
      expect(alphaOf(c.strokeStyle)).toBeCloseTo((1 - q) * 0.7 * w, 9);
      expect(c.lineWidth).toBeCloseTo(2.5 * (1 - q) + 0.5, 9);
      const half = radius + 3;
      boxes[k].forEach((v, i) => expect(v).toBeCloseTo([400 - half, 200 - half, 400 + half, 200 + half][i], 9));
    });
    expect(boxes).toHaveLength(ages.length);
  });

  it.each([
    { name: "no ripple", ripples: [] as number[] },
    { name: "only ripples older than 0.9 s", ripples: [9_000, 9_099] },
  ])("$name: no circle and no box", ({ ripples }) => {
    const boxes: number[][] = [];
    const { ctx, circles } = recordingContext();
    drawRipples(ctx, ripples, 10_000, 400, 200, 30, 1, MID, (...b) => boxes.push(b));
    expect(circles).toEqual([]);
    expect(boxes).toEqual([]);
  });

  it("a stale ripple among live ones is skipped, the others drawn as ever", () => {
    const { ctx, circles } = recordingContext();
    drawRipples(ctx, [8_000, 9_500], 10_000, 10, 20, 27, 1, MID, () => {});
    expect(circles).toHaveLength(1);
    expect(circles[0].radius).toBeCloseTo(27 + 6 + (500 / 900) * 27 * 1.6, 9);
  });
});
