import { describe, expect, it } from "vitest";
import { COST_FRAMES, UloRenderer, type WindowLike } from "./UloRenderer";
import { draw } from "./UloDraw";
import {
  barValue,
  blendColour,
  blendKeep,
  step as stepModel,
  blendWeights,
  DiscGradient,
  FALLBACK_COLOUR,
  geometryKey,
  KEEP_OUT_MARGIN,
  nextReach,
  REACH_SHRINK_FRAMES,
  REACH_STEP,
  rippleStep,
  spinProfile,
  spinStep,
  StateTones,
  toneTable,
  type CanvasLike,
} from "./UloModel";
import { layoutBalls } from "./ModeBalls";

interface Op {
  op: string;
  args: unknown[];
}

/** A 2D context that records every call and property write. */
function fakeContext() {
  const log: Op[] = [];
  const props: Record<string, unknown> = {};
  const ctx = new Proxy(
    {},
    {
      get(_, key: string) {
        if (key in props) return props[key];
        if (key === "measureText") return (t: string) => ({ width: t.length * 7 });
        if (key === "createConicGradient")
          return (...args: unknown[]) => {
            const g = { args, stops: [] as [number, string][], addColorStop: (o: number, c: string) => g.stops.push([o, c]) };
            log.push({ op: "createConicGradient", args: [g] });
            return g;
          };
        return (...args: unknown[]) => log.push({ op: key, args });
      },
      set(_, key: string, value) {
        props[key] = value;
        log.push({ op: "set:" + key, args: [value] });
        return true;
      },
    },
  ) as unknown as CanvasRenderingContext2D;
  return { ctx, log };
}

/** A canvas and a window that take no listeners, for renderers whose timer a test runs itself. */
function still(ctx: CanvasRenderingContext2D): { canvas: CanvasLike; win: WindowLike } {
  const canvas: CanvasLike = {
    width: 0,
    height: 0,
    style: { width: "", height: "", transform: "" },
    getContext: () => ctx,
    addEventListener: () => {},
  };
  const win: WindowLike = { innerWidth: 1920, innerHeight: 1080, addEventListener: () => {}, removeEventListener: () => {} };
  return { canvas, win };
}

function setup(opts: { reduced?: boolean; W?: number; H?: number; aside?: CanvasRenderingContext2D | null } = {}) {
  const { ctx, log } = fakeContext();
  const listeners: Record<string, ((e: never) => void)[]> = {};
  const winListeners: Record<string, ((e: Event) => void)[]> = {};
  const canvas: CanvasLike = {
    width: 0,
    height: 0,
    style: { width: "", height: "", transform: "" },
    getContext: () => ctx,
    addEventListener: (t, fn) => (listeners[t] ??= []).push(fn as never),
    setPointerCapture: () => {},
  };
  const win: WindowLike = {
    devicePixelRatio: 0,
    innerWidth: opts.W ?? 1920,
    innerHeight: opts.H ?? 1080,
    addEventListener: (t, fn) => (winListeners[t] ??= []).push(fn),
    removeEventListener: (t, fn) => (winListeners[t] = (winListeners[t] ?? []).filter((f) => f !== fn)),
    matchMedia: () => ({ matches: !!opts.reduced }),
  };
  const clock = { now: 1000 };
  const timers: number[] = [];
  let cleared = 0;
  const api = new UloRenderer(canvas, {}, {
    now: () => clock.now,
    setTimeout: (_fn, ms) => timers.push(ms),
    clearTimeout: () => cleared++,
    window: win,
    context: ctx,
    aside: () => opts.aside ?? null,
  });
  const step = (ms = 16, n = 1) => {
    for (let i = 0; i < n; i++) {
      clock.now += ms;
      api.frame();
    }
  };
  const pointer = (type: string, x: number, y: number, button = 0) =>
    listeners[type]?.forEach((fn) => fn({ clientX: x, clientY: y, button, pointerId: 1 } as never));
  return { api, r: api.inner, ctx, canvas, win, winListeners, clock, timers, log, step, pointer, cleared: () => cleared };
}

const stopsOf = (log: Op[]) =>
  (log.filter((o) => o.op === "createConicGradient").at(-1)!.args[0] as { stops: [number, string][] }).stops;

describe("nextReach", () => {
  // [name, reach, needed columns, frames already spare, the reach after, frames spare after]
  const cases: [string, [number, number] | null, number, number, number, [number, number] | null, number][] = [
    ["none yet: what is needed and a step more", null, 100.5, 200.2, 0, [100 - REACH_STEP, 201 + REACH_STEP], 0],
    ["within: kept", [80, 220], 100, 200, 0, [80, 220], 0],
    ["past the left: grown at once", [80, 220], 70, 200, 5, [70 - REACH_STEP, 200 + REACH_STEP], 0],
    ["past the right: grown at once", [80, 220], 100, 230, 0, [100 - REACH_STEP, 230 + REACH_STEP], 0],
    ["far less needed: kept for a while", [0, 400], 150, 250, 3, [0, 400], 4],
    ["far less needed long enough: shrunk", [0, 400], 150, 250, REACH_SHRINK_FRAMES - 1, [150 - REACH_STEP, 250 + REACH_STEP], 0],
    ["a little less: kept, the count starts again", [80, 220], 100, 200, 9, [80, 220], 0],
  ];
  it.each(cases)("%s", (_n, reach, x0, x1, frames, after, framesAfter) => {
    const spare = { frames };
    const next = nextReach(reach, x0, x1, spare);
    expect(next).toEqual(after);
    if (reach && after && after[0] === reach[0] && after[1] === reach[1]) expect(next).toBe(reach);
    expect(spare.frames).toBe(framesAfter);
  });
});

describe("colour blending", () => {
  it("weights ease toward the current state with tau lerp(0.12, 0.45, f)", () => {
    const w = [0, 0, 0, 0, 0, 0];
    const tau = blendWeights(w, 2, 0.0285, 0.5);
    expect(tau).toBeCloseTo(0.285, 12);
    expect(w).toEqual([0, 0, expect.closeTo(0.1, 12), 0, 0, 0]);
  });
  it.each([
    { name: "no weight", w: [0, 0, 0, 0, 0, 0], want: FALLBACK_COLOUR },
    { name: "weights under 0.001", w: [0.0009, 0, 0, 0, 0, 0.0009], want: FALLBACK_COLOUR },
    { name: "idle alone, however small", w: [0.001, 0, 0, 0, 0, 0], want: StateTones.idle[1] },
    { name: "idle and listening evenly", w: [0.5, 0.5, 0, 0, 0, 0], want: [109, 228, 192] },
  ])("with $name the mid tone is $want", ({ w, want }) => {
    expect(blendColour(w, toneTable(false), 1)).toEqual(want);
  });
  it("the record look replaces only the listening rows", () => {
    expect(toneTable(true)[1][1]).toEqual([240, 72, 82]);
    expect(toneTable(true)[0]).toBe(StateTones.idle);
  });
});

describe("spin", () => {
  const top = 1.5 * 2 * Math.PI;
  it.each([
    [0, 0],
    [0.3, top / 2],
    [0.6, top],
    [1.9, top],
    [2.3, top / 2],
    [2.7, 0],
    [3.2, 0],
    [3.5, top / 2],
    [-2.9, top / 2], // u modulo the period is floored, never negative
  ])("the thinking profile at %d s turns at %d rad/s", (u, want) => {
    expect(spinProfile(u, 0.6, 1.4, 0.6, 0.6, 1.5)).toBeCloseTo(want, 9);
  });
  it("settles on the nearest whole turn when no spin is wanted", () => {
    const spin = { omega: 0, angle: 2 * Math.PI + 0.4, velH: 0 };
    for (let i = 0; i < 400; i++) spinStep(spin, null, 0.016);
    expect(spin.angle).toBe(2 * Math.PI);
    expect(spin.velH).toBe(0);
  });
  it("eases toward the wanted speed with tau 0.08 s", () => {
    const spin = { omega: 0, angle: 0, velH: 3 };
    spinStep(spin, 10, 0.016);
    expect(spin.omega).toBeCloseTo(2, 12);
    expect(spin.velH).toBe(0);
  });
});

describe("bars, ripples and the geometry key", () => {
  it("with 56 bars and mirror, bars i and 55 − i show the same smoothed value", () => {
    const spec = Float32Array.from({ length: 56 }, (_, i) => ((i * 37) % 11) / 10);
    const v = (i: number) => (barValue(spec, i - 1, 56, 1) + 2 * barValue(spec, i, 56, 1) + barValue(spec, i + 1, 56, 1)) / 4;
    for (let i = 0; i < 56; i++) expect(v(i)).toBe(v(55 - i));
  });
  it("keeps at most 8 ripples, dropping the oldest", () => {
    const st = { ripples: [] as number[], lastRippleAt: 0, lastLevel: 0 };
    for (let i = 0; i < 9; i++) {
      st.lastLevel = 0.3;
      rippleStep(st, 1000 + i * 111, 0.35, 1);
    }
    expect(st.ripples).toHaveLength(8);
    expect(st.ripples[0]).toBe(1111);
  });
  it.each([
    { name: "a jump while speaking", now: 500, level: 0.5, last: 0.4, w: 0.31, starts: true },
    { name: "a small jump", now: 500, level: 0.5, last: 0.46, w: 1, starts: false },
    { name: "a quiet level", now: 500, level: 0.3, last: 0, w: 1, starts: false },
    { name: "too soon after the last", now: 110, level: 0.9, last: 0, w: 1, starts: false },
    { name: "little speaking weight", now: 500, level: 0.9, last: 0, w: 0.3, starts: false },
  ])("$name starts a ripple: $starts", ({ now, level, last, w, starts }) => {
    const st = { ripples: [] as number[], lastRippleAt: 0, lastLevel: last };
    rippleStep(st, now, level, w);
    expect(st.ripples.length === 1).toBe(starts);
    expect(st.lastLevel).toBe(level);
  });
  it("rounds the reported values", () => {
    expect(geometryKey(10.4, 20.5, 27.49, 27.5)).toBe("10,21,27,28");
  });
});

describe("UloRenderer", () => {
  it("lays the canvas out and arms the first frame 16 ms after creation", () => {
    const { canvas, r, timers } = setup();
    expect([canvas.width, canvas.height, canvas.style.width, canvas.style.height]).toEqual([800, 260, "800px", "260px"]);
    expect([r.body.x, r.body.y, r.r]).toEqual([0.927 * 1920, 0.907 * 1080, 27]);
    expect(timers).toEqual([16]);
  });

  it("draws its first frame in the idle colours", () => {
    const { step, log, r } = setup();
    step();
    expect(r.weights[0]).toBeGreaterThan(0.001);
    expect(stopsOf(log)).toEqual([
      ...DiscGradient.idle.map((c, i) => [i * 0.25, `rgba(${c.join(",")},1)`]),
      [1, `rgba(${DiscGradient.idle[0].join(",")},1)`],
    ]);
    expect(r.mid).toEqual(StateTones.idle[1]);
  });

  it("advances only 0.033 s after a one-second stall", () => {
    const { step, r } = setup();
    step();
    const w = r.weights[0];
    step(1000);
    expect(r.weights[0]).toBeCloseTo(w + (1 - w) * (0.033 / 0.285), 12);
  });

  it("guards its setters", () => {
    const { api, r, step } = setup();
    api.setMode("dictate");
    expect([r.mode, r.previousMode, r.modeFade]).toEqual(["dictate", "normal", 0]);
    step(16, 10);
    const fade = r.modeFade;
    api.setMode("dictate");
    api.setMode("feedback");
    api.setMode("Normal");
    expect([r.mode, r.modeFade]).toEqual(["dictate", fade]);
    for (const bad of [0, -3, NaN, Infinity, -Infinity]) api.setSize(bad);
    expect(r.settings.size).toBe(54);
    api.setSize(80);
    expect(r.settings.size).toBe(80);
    api.setCompact(true);
    expect(r.body.target).toEqual({ x: 960, y: 1034 });
    r.body.target = null;
    api.setCompact(true); // no change: acts once
    expect(r.body.target).toBeNull();
    api.setState("thinking");
    const started = r.stateStart[2];
    api.setState("thinking");
    expect(r.stateStart[2]).toBe(started);
  });

  it("springs the radius toward a new size while the pills move at once", () => {
    const { api, r, step, log } = setup();
    step();
    api.setSize(80);
    step();
    expect(r.r).toBeGreaterThan(27);
    expect(r.r).toBeLessThan(40);
    api.setTask(true);
    step(16, 60);
    const rect = log.filter((o) => o.op === "roundRect").at(-1)!;
    expect(rect.args[1]).toBe(Math.round(r.body.y + 40 + 8) + 0.5);
  });

  it("reports geometry only when a rounded value changes", () => {
    const { api, r, step } = setup();
    const calls: number[][] = [];
    api.onMove((...a) => calls.push(a));
    step();
    expect(calls).toHaveLength(1);
    r.body.x = 10.4;
    r.body.target = { x: 10.4, y: r.body.y };
    r.W = 100000; // keep the margins out of the way
    step();
    const n = calls.length;
    step();
    expect(calls.length).toBe(n);
    r.body.x = 10.6;
    r.body.target = { x: 10.6, y: r.body.y };
    step();
    expect(calls.length).toBe(n + 1);
    expect(calls.at(-1)![0]).toBeCloseTo(10.6, 6);
  });

  it("clears the whole canvas when it moves and only the dirty box otherwise", () => {
    const { step, log, r, canvas } = setup();
    step();
    const first = log.filter((o) => o.op === "clearRect");
    expect(first.at(-1)!.args).toEqual([Math.round(r.body.x - 400), Math.round(r.body.y - 130), 800, 260]);
    expect(canvas.style.transform).toBe(`translate(${Math.round(r.body.x - 400)}px, ${Math.round(r.body.y - 130)}px)`);
    step(16, 5);
    expect(r.stats).toEqual({ frames: 6, fullClears: 1, dirtyClears: 5 });
    const last = log.filter((o) => o.op === "clearRect").at(-1)!.args as number[];
    expect(last[2]).toBeLessThan(800);
  });

  it("keeps its clearing and drawing to its side of the boxes shown beside it", () => {
    // The web view repaints the bounds of each drawing call whatever the clip: a kept-out frame is
    // drawn aside, and the shown canvas gets only clearing and one copy, all above the edge.
    const aside = fakeContext();
    Object.assign(aside.ctx, { canvas: { width: 0, height: 0 } });
    const { api, r, step, log } = setup({ aside: aside.ctx });
    api.setState("needs"); // the needs wave reaches well past the gap to the boxes
    step(16, 30);
    const edge = Math.round(r.body.y + r.r + 18);
    const before = log.length;
    api.setKeepOut({ edge, boxes: "below" });
    step(16, 30);
    const ops = log.slice(before);
    const drawn = new Set(ops.map((o) => o.op));
    for (const op of ["arc", "fill", "stroke", "fillText"]) expect(drawn.has(op)).toBe(false);
    expect(aside.log.some((o) => o.op === "arc")).toBe(true);
    const copies = ops.filter((o) => o.op === "drawImage").map((o) => o.args as number[]);
    expect(copies).toHaveLength(30);
    for (const a of copies) expect(a[6] + a[8]).toBeLessThanOrEqual(edge - KEEP_OUT_MARGIN);
    // The first frame clears what the unbounded frame before it drew; every later one stays
    // above the edge, its clearing margin too, and so does the dirty box it leaves.
    const clears = ops.filter((o) => o.op === "clearRect").map((o) => o.args as number[]);
    expect(clears[0][1] + clears[0][3]).toBeGreaterThan(edge);
    for (const [, y, , h] of clears.slice(1)) expect(y + h).toBeLessThanOrEqual(edge - KEEP_OUT_MARGIN);
    expect(r.dirty![3]).toBeLessThanOrEqual(edge - KEEP_OUT_MARGIN);
    // Boxes above: the rows below the edge only.
    api.setKeepOut({ edge: r.body.y - r.r - 18, boxes: "above" });
    step(16, 2);
    const last = log.filter((o) => o.op === "drawImage").at(-1)!.args as number[];
    expect(last[6]).toBeGreaterThanOrEqual(Math.ceil(r.body.y - r.r - 18) + KEEP_OUT_MARGIN);
    // None shown: drawn on the shown canvas again.
    api.setKeepOut(null);
    step();
    const n = log.filter((o) => o.op === "drawImage").length;
    step(16, 3);
    expect(log.filter((o) => o.op === "drawImage").length).toBe(n);
    expect(log.slice(-200).some((o) => o.op === "arc")).toBe(true);
  });

  it("tells the columns its kept-out frames touch, again only when they grow or have long shrunk", () => {
    const aside = fakeContext();
    Object.assign(aside.ctx, { canvas: { width: 0, height: 0 } });
    const { api, r, step, log } = setup({ aside: aside.ctx });
    const told: [number, number][] = [];
    api.onReach((left, right) => told.push([left, right]));
    step(16, 30);
    expect(told).toEqual([]);
    api.setKeepOut({ edge: Math.round(r.body.y + r.r + 18), boxes: "below" });
    const before = log.length;
    step(16, 120);
    // Breathing alone: told once, and every clearing and copy on the shown canvas after the first
    // frame's (which clears what the unbounded frame before it drew) lies within it.
    expect(told).toHaveLength(1);
    const [left, right] = told[0];
    const ops = log.slice(before).filter((o) => o.op === "clearRect" || o.op === "drawImage");
    for (const o of ops.slice(1)) {
      const a = o.args as number[];
      const [x, w] = o.op === "clearRect" ? [a[0], a[2]] : [a[5], a[7]];
      expect(x).toBeGreaterThanOrEqual(left);
      expect(x + w).toBeLessThanOrEqual(right);
    }
    // The needs wave reaches further: told at once; back at rest, the columns shrink a while later.
    api.setState("needs");
    step(16, 60);
    const wide = told.at(-1)!;
    expect(wide[1] - wide[0]).toBeGreaterThan(right - left + 60);
    api.setState("idle");
    const n = told.length;
    step(16, 10);
    expect(told).toHaveLength(n);
    step(16, 120);
    const back = told.at(-1)!;
    expect(back[1] - back[0]).toBeLessThan(wide[1] - wide[0] - 60);
    // None shown: nothing told; shown again, told afresh.
    api.setKeepOut(null);
    step(16, 5);
    const m = told.length;
    api.setKeepOut({ edge: Math.round(r.body.y + r.r + 18), boxes: "below" });
    step(16, 2);
    expect(told).toHaveLength(m + 1);
  });

  it("without a canvas aside, clips its drawing to its side of the boxes", () => {
    const { api, r, step, log } = setup();
    api.setState("needs");
    step(16, 3);
    const edge = Math.round(r.body.y + r.r + 18);
    api.setKeepOut({ edge, boxes: "below" });
    const before = log.length;
    step(16, 3);
    const ops = log.slice(before);
    expect(ops.filter((o) => o.op === "clip")).toHaveLength(3);
    for (const o of ops.filter((o) => o.op === "rect")) {
      const [, y, , h] = o.args as number[];
      expect(y + h).toBe(edge - KEEP_OUT_MARGIN);
    }
  });

  it("draws the mode balls over the boxes: no keep-out line while they show", () => {
    const { api, r, ctx, step, log } = setup();
    api.setKeepOut({ edge: r.body.y + 40, boxes: "below" });
    step();
    r.layoutNow = layoutBalls(r.body.x, r.body.y, r.r, 3, r.W, r.H);
    r.ballFade = 1;
    const before = log.length;
    draw(ctx, r);
    expect(log.slice(before).some((o) => o.op === "clip")).toBe(false);
  });

  it("sets the transform for a capped device pixel ratio", () => {
    const { win, winListeners, step, log, canvas } = setup();
    win.devicePixelRatio = 3;
    winListeners.resize.forEach((fn) => fn(new Event("resize")));
    expect(canvas.width).toBe(1600);
    step();
    const t = log.filter((o) => o.op === "setTransform").at(-1)!.args;
    expect(t.slice(0, 4)).toEqual([2, 0, 0, 2]);
  });

  it("a resize that leaves the canvas's size keeps its bitmap and clears only the dirty box", () => {
    const { win, winListeners, step, r, canvas } = setup();
    step(16, 3);
    let sizeSets = 0;
    for (const key of ["width", "height"] as const) {
      let v = canvas[key];
      Object.defineProperty(canvas, key, {
        get: () => v,
        set: (n: number) => {
          sizeSets++;
          v = n;
        },
      });
    }
    win.innerHeight += 1;
    winListeners.resize.forEach((fn) => fn(new Event("resize")));
    step();
    expect([sizeSets, r.H, r.stats.fullClears, r.stats.dirtyClears]).toEqual([0, 1081, 1, 3]);
  });

  it("under reduced motion keeps the breath, the pulse and the drift still", () => {
    const { step, r, log } = setup({ reduced: true });
    step(16, 30);
    expect(r.r).toBeCloseTo(27, 3);
    const translates = log.filter((o) => o.op === "translate");
    expect(translates[0].args).toEqual([0, 0]);
  });

  it("centres a lone task pill under the ulo after the mode label faded out", () => {
    const { api, r, step, log } = setup();
    api.setMode("dictate");
    step(16, 100);
    api.setMode("normal");
    api.setTask(true);
    step(16, 100);
    const task = log.filter((o) => o.op === "fillText" && o.args[0] === "task").at(-1)!;
    expect(task.args[1]).toBe(Math.round(r.body.x) + 0.75);
    const writes = log.filter((o) => o.op === "fillText" && o.args[0] === "write");
    expect(writes.length).toBeGreaterThan(0);
  });

  describe("pointer", () => {
    const centre = (r: ReturnType<typeof setup>["r"]) => [r.body.x, r.body.y] as const;
    it.each([
      { name: "3.9 px of travel", path: [[3.9, 0]], tap: true },
      { name: "4 px of travel", path: [[4, 0]], tap: false },
      { name: "3 px out and 3 px back", path: [[3, 0], [0, 0]], tap: false },
    ])("a release after $name is a tap: $tap", ({ path, tap }) => {
      const { api, r, pointer } = setup();
      const taps: string[] = [];
      api.onTap((s) => taps.push(s));
      const [x, y] = centre(r);
      pointer("pointerdown", x, y);
      for (const [dx, dy] of path) pointer("pointermove", x + dx, y + dy);
      pointer("pointerup", x + path.at(-1)![0], y + path.at(-1)![1]);
      expect(taps).toEqual(tap ? ["idle"] : []);
    });

    it("ignores other buttons and presses beyond 1.4 r", () => {
      const { api, r, pointer } = setup();
      let taps = 0;
      api.onTap(() => taps++);
      const [x, y] = centre(r);
      pointer("pointerdown", x, y, 2);
      pointer("pointerup", x, y, 2);
      pointer("pointerdown", x + 1.4 * 27 + 0.01, y);
      pointer("pointerup", x + 1.4 * 27 + 0.01, y);
      expect(taps).toBe(0);
      expect(r.pending).toEqual({ kind: "down" });
    });

    it("a move does not replace a pending press", () => {
      const { r, pointer } = setup();
      const [x, y] = centre(r);
      pointer("pointerdown", x + 100, y);
      pointer("pointermove", x + 90, y);
      expect(r.pending).toEqual({ kind: "down" });
    });

    it("suppresses every context menu and reports one on the ulo", () => {
      const { api, r, winListeners, canvas } = setup();
      let menus = 0;
      api.onContextMenu(() => menus++);
      const [x, y] = centre(r);
      const fire = (target: unknown, cx: number) => {
        let prevented = false;
        const e = { target, clientX: cx, clientY: y, preventDefault: () => (prevented = true) };
        winListeners.contextmenu.forEach((fn) => fn(e as unknown as Event));
        return prevented;
      };
      expect(fire(canvas, x + 10)).toBe(true);
      expect(fire({}, x + 10)).toBe(true);
      expect(fire(canvas, x + 1.4 * 27 + 0.01)).toBe(true);
      expect(menus).toBe(1);
    });

    it("opens the balls after 400 ms of rest and sends a click on a ball", () => {
      const { api, r, pointer, step } = setup();
      const modes: string[] = [];
      api.onBall((m) => modes.push(m));
      const [x, y] = centre(r);
      pointer("pointermove", x + 5, y);
      step(16, 26);
      expect(r.ballsOpen).toBe(true);
      step(16, 30);
      const ball = r.layoutNow!.balls[1];
      pointer("pointerdown", ball.x, ball.y);
      pointer("pointerup", ball.x + 3, ball.y);
      expect(modes).toEqual(["dictate"]);
      step();
      expect(r.ballsOpen).toBe(false);
    });

    it("keeps the balls closed while the ring is blocked, in the compact look and during a drag", () => {
      for (const block of ["ring", "compact", "drag"] as const) {
        const { api, r, pointer, step } = setup();
        const [x, y] = centre(r);
        if (block === "ring") api.setRingBlocked(true);
        if (block === "compact") api.setCompact(true);
        if (block === "drag") pointer("pointerdown", x, y);
        pointer("pointermove", x + 2, y);
        step(16, 40);
        expect(r.ballsOpen).toBe(false);
      }
    });

    it("throws the ulo when a fast drag is released", () => {
      const { r, pointer, step } = setup();
      const [x, y] = centre(r);
      pointer("pointerdown", x, y);
      for (let i = 1; i <= 10; i++) {
        pointer("pointermove", x - i * 20, y);
        step();
      }
      pointer("pointerup", x - 200, y);
      expect(r.body.target).toBeNull();
      const vx = r.body.vx;
      expect(vx).toBeLessThan(-100);
      step();
      expect(r.body.vx).toBeGreaterThan(vx);
    });
  });

  it("makes a new microphone meter when chunks arrive at another rate", () => {
    const { api, r, clock } = setup();
    const first = r.micMeter;
    api.pushMic(new Int16Array(160));
    expect(r.micMeter).toBe(first);
    clock.now = 5000;
    api.pushMic(new Int16Array(480), 48000);
    expect(r.micMeter).not.toBe(first);
    expect([r.micRate, r.micMeter.sampleRate, r.micMeter.lo, r.micMeter.hi, r.micMeter.analysed]).toEqual([48000, 48000, 1, 22, 0]);
    expect(r.lastMicAt).toBe(5000);
    api.pushMic(new Int16Array(160), NaN);
    expect(r.micRate).toBe(16000);
  });

  it("destroy cancels the pending frame and removes the resize listener", () => {
    const { api, winListeners, cleared } = setup();
    api.destroy();
    expect(cleared()).toBe(1);
    expect(winListeners.resize).toHaveLength(0);
    expect(winListeners.contextmenu).toHaveLength(1);
  });
});

describe("UloRenderer without a 2D context", () => {
  it("still runs its frames and callbacks", () => {
    const canvas = document.createElement("canvas");
    canvas.getContext = (() => null) as never;
    let now = 0;
    const api = UloRenderer(canvas, {}, { now: () => now, setTimeout: () => 0, clearTimeout: () => {} });
    const moves: number[] = [];
    api.onMove((x) => moves.push(x));
    now += 16;
    api.frame();
    expect(moves).toHaveLength(1);
    api.destroy();
  });
});

describe("the frame cost report", () => {
  /** A renderer whose timer is run by hand; every reading of the clock moves it on by `tick`
   *  ms, so that a timed frame (three readings) costs 2 × tick. */
  function timed(tick: number) {
    const { ctx } = fakeContext();
    let clock = 1000;
    let pending: (() => void) | null = null;
    const { canvas, win } = still(ctx);
    const api = UloRenderer(canvas, {}, {
      now: () => (clock += tick),
      setTimeout: (fn) => (pending = fn),
      clearTimeout: () => {},
      window: win,
      context: ctx,
    });
    const reports: [number, number][] = [];
    api.onFrameCost((ms, frames) => reports.push([ms, frames]));
    const run = (n: number) => {
      for (let i = 0; i < n; i++) {
        clock += 16;
        pending!();
      }
    };
    return { api, reports, run };
  }

  it("reports the mean of the first 1000 idle frames once per idle spell", () => {
    const { api, reports, run } = timed(0.05);
    run(COST_FRAMES - 1);
    expect(reports).toEqual([]);
    run(1);
    expect(reports).toEqual([[expect.closeTo(0.1, 9), COST_FRAMES]]);
    run(3 * COST_FRAMES);
    expect(reports).toHaveLength(1);
    // A turn ends the spell; the next one is reported again.
    api.setState("listening");
    run(5);
    api.setState("idle");
    run(COST_FRAMES - 1);
    expect(reports).toHaveLength(1);
    run(1);
    expect(reports).toHaveLength(2);
    expect(api.cost.frames).toBe(5 * COST_FRAMES + 5);
  });

  it("a spell cut short by another state starts again from nothing", () => {
    const { api, reports, run } = timed(0.05);
    run(COST_FRAMES - 10);
    api.setState("thinking");
    run(1);
    api.setState("idle");
    run(COST_FRAMES - 1);
    expect(reports).toEqual([]);
    expect(api.cost.idleFrames).toBe(COST_FRAMES - 1);
  });

  it("arms every frame with the same callback: the idle timer makes no closure per frame", () => {
    const { ctx } = fakeContext();
    const armed: (() => void)[] = [];
    const { canvas, win } = still(ctx);
    let clock = 1000;
    UloRenderer(canvas, {}, { now: () => clock, setTimeout: (fn) => armed.push(fn), clearTimeout: () => {}, window: win, context: ctx });
    for (let i = 0; i < 5; i++) {
      clock += 16;
      armed.at(-1)!();
    }
    expect(armed).toHaveLength(6);
    expect(new Set(armed).size).toBe(1);
  });

  it("frames run by hand are not timed", () => {
    const { api } = timed(0.05);
    for (let i = 0; i < 20; i++) api.frame();
    expect(api.cost).toEqual({ frames: 0, ms: 0, idleFrames: 0, idleMs: 0 });
    expect(api.stats.frames).toBe(20);
  });
});

describe("the first frame on its way to the screen", () => {
  /** A renderer whose timers and animation frames run by hand, in the order they were asked for. */
  function manual(withAnimationFrames: boolean) {
    const { ctx } = fakeContext();
    const { canvas, win } = still(ctx);
    const tasks: { fn: () => void; ms: number }[] = [];
    const frames: (() => void)[] = [];
    if (withAnimationFrames) win.requestAnimationFrame = (cb) => frames.push(cb);
    const api = UloRenderer(canvas, {}, {
      now: () => 1000,
      setTimeout: (fn, ms) => tasks.push({ fn, ms }),
      clearTimeout: () => {},
      window: win,
      context: ctx,
    });
    // The renderer's own frame timer is the first task; the others are the word's.
    const frameTimer = tasks.shift()!;
    const said: string[] = [];
    const runTasks = () => {
      while (tasks.length) {
        const t = tasks.shift()!;
        if (t.fn === frameTimer.fn) continue;
        expect(t.ms).toBe(0);
        t.fn();
      }
    };
    const renderingUpdate = () => frames.splice(0).forEach((f) => f());
    return { api, said, runTasks, renderingUpdate };
  }

  it.each([
    ["registered before the first frame", true, ["listen", "frame", "tasks", "update", "tasks"]],
    ["registered after the first frame", true, ["frame", "listen", "tasks", "update", "tasks"]],
    ["without animation frames: a task after the frame", false, ["listen", "frame", "tasks"]],
  ])("is told once, %s", (_what, withAnimationFrames, steps) => {
    const { api, said, runTasks, renderingUpdate } = manual(withAnimationFrames as boolean);
    for (const [i, step] of (steps as string[]).entries()) {
      if (step === "listen") api.onShown(() => said.push("shown"));
      if (step === "frame") api.frame();
      if (step === "tasks") runTasks();
      if (step === "update") renderingUpdate();
      // Only the last step tells it: never before the update that paints the frame.
      expect(said.length).toBe(i === (steps as string[]).length - 1 ? 1 : 0);
    }
    api.frame();
    renderingUpdate();
    runTasks();
    expect(said).toEqual(["shown"]);
  });

  it("a word asked for once the frame was shown comes in a task of its own; none after destroy", () => {
    const { api, said, runTasks, renderingUpdate } = manual(true);
    api.onShown(() => said.push("first"));
    api.frame();
    renderingUpdate();
    runTasks();
    api.onShown(() => said.push("late"));
    expect(said).toEqual(["first"]);
    runTasks();
    expect(said).toEqual(["first", "late"]);
    const other = manual(true);
    other.api.onShown(() => other.said.push("shown"));
    other.api.frame();
    other.renderingUpdate();
    other.api.destroy();
    other.runTasks();
    expect(other.said).toEqual([]);
  });
});

describe("simulation and drawing apart", () => {
  it.each([
    { name: "the same blend", current: [94, 213, 220] as const, w: [1, 0, 0, 0, 0, 0], same: true },
    { name: "another blend", current: [94, 213, 220] as const, w: [0.5, 0.5, 0, 0, 0, 0], same: false },
    { name: "no weight, the fallback's values", current: [143, 240, 216] as const, w: [0, 0, 0, 0, 0, 0], same: true },
    { name: "no weight, other values", current: [1, 2, 3] as const, w: [0, 0, 0, 0, 0, 0], same: false },
  ])("blendKeep with $name keeps the colour object: $same", ({ current, w, same }) => {
    const got = blendKeep(current, w, toneTable(false), 1);
    expect(got === current).toBe(same);
    expect(got).toEqual(blendColour(w, toneTable(false), 1));
  });

  it("a step draws nothing, and drawing moves nothing", () => {
    const { r, log, clock } = setup();
    clock.now += 16;
    r.lastFrameAt = clock.now;
    const before = log.length;
    stepModel(r, 0.016);
    expect(log.length).toBe(before);
    const moved = JSON.stringify([r.body, r.trail, r.weights, r.r, r.rv, r.spin, r.drift]);
    draw(r.ctx, r);
    draw(r.ctx, r);
    expect(log.length).toBeGreaterThan(before);
    expect(JSON.stringify([r.body, r.trail, r.weights, r.r, r.rv, r.spin, r.drift])).toBe(moved);
  });

  it.each([
    { name: "turns with time", reduced: false, made: 20 },
    { name: "stands still under reduced motion", reduced: true, made: 0 },
  ])("the disc's gradient is made again only when it changes: a settled one that $name", ({ reduced, made }) => {
    const { step, log } = setup({ reduced });
    step(16, 400);
    const n = log.filter((o) => o.op === "createConicGradient").length;
    step(16, 20);
    expect(log.filter((o) => o.op === "createConicGradient").length - n).toBe(made);
  });

  it("sets no pill font while no pill shows", () => {
    const { step, log } = setup();
    step(16, 5);
    expect(log.filter((o) => o.op === "set:font")).toEqual([]);
  });
});
