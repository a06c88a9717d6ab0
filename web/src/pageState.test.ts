import { describe, expect, it } from "vitest";
import { decodeEvent, EVENTS, type BridgeAction } from "./pageEvents";
import {
  feedRenderer,
  initialPageState,
  pageReducer,
  rendererView,
  type PageAction,
  type PageState,
  type RendererSink,
} from "./pageState";

const run = (actions: PageAction[], from: PageState = initialPageState(1920, 1080)) => actions.reduce(pageReducer, from);

describe("decodeEvent", () => {
  const rows: [string, unknown, BridgeAction | null][] = [
    ["ulo:state", { state: "thinking" }, { type: "state", state: "thinking" }],
    ["ulo:state", null, { type: "state", state: "" }],
    ["ulo:panel", { kind: "reply", text: 5 }, { type: "panel", payload: { kind: "reply", text: "" } }],
    ["ulo:pending", { action: { id: "a" } }, { type: "pending", action: { id: "a" } }],
    ["ulo:pending", { action: "a" }, { type: "pending", action: null }],
    ["ulo:pending", {}, { type: "pending", action: null }],
    ["ulo:task", { running: true, line: null }, { type: "task", running: true, line: "" }],
    ["ulo:task", { running: "yes", line: "x" }, { type: "task", running: false, line: "x" }],
    ["ulo:lines", { id: 1 }, { type: "lines", list: [] }],
    ["ulo:typed", undefined, { type: "typed" }],
    ["ulo:mode", { mode: "dictate" }, { type: "mode", mode: "dictate" }],
    ["ulo:cursor", { inside: 1 }, { type: "cursor", inside: false }],
    ["ulo:dev", { dev: true }, { type: "dev", on: true }],
    ["ulo:size", { size: 80 }, { type: "size", size: 80 }],
    ["ulo:size", { size: "80" }, null],
    ["ulo:compact", "on", { type: "compact", on: false }],
    ["ulo:audio", { gen: "4", data: "AAA=" }, { type: "audio", gen: 4, data: "AAA=" }],
    ["ulo:audio-end", { gen: 2 }, { type: "audioEnd", gen: 2 }],
    ["ulo:audio-stop", 7, { type: "audioStop" }],
    ["ulo:mic", { data: btoa("\x01\x00"), rate: "fast" }, { type: "mic", samples: Int16Array.from([1]), rate: undefined }],
  ];
  it.each(rows)("%s %j", (name, payload, expected) => {
    expect(decodeEvent(name as (typeof EVENTS)[number], payload)).toEqual(expected);
  });

  it("decodes every event the page listens to, whatever its payload", () => {
    for (const name of EVENTS) for (const p of [null, 3, "x", [], {}]) expect(() => decodeEvent(name, p)).not.toThrow();
  });
});

describe("the timers in the state", () => {
  const fired = (s: PageState, timer: "panel" | "task" | "typed", token: number): PageState =>
    pageReducer(s, { type: "timer", timer, token, then: { type: "clearDraft" } });

  it("a firing counts only for the start it came from", () => {
    const typed = run([{ type: "draft", text: "d" }, { type: "typed" }]);
    const token = typed.timers.typed;
    expect(token).not.toBe(0);
    expect(fired(typed, "typed", token).draft).toBe("");
    // Started again, stopped by a new draft, stopped by listening: the old firing changes nothing.
    const again = run([{ type: "typed" }], typed);
    expect(fired(again, "typed", token)).toBe(again);
    const redrafted = run([{ type: "draft", text: "e" }], typed);
    expect(fired(redrafted, "typed", token)).toBe(redrafted);
    const heard = run([{ type: "state", state: "listening" }, { type: "draft", text: "f" }], typed);
    expect(fired(heard, "typed", token)).toBe(heard);
    // A stopped timer's 0 is never a token.
    expect(fired(redrafted, "typed", 0)).toBe(redrafted);
  });

  it.each([
    { name: "a panel message starts the panel's", actions: [{ type: "panel", payload: { kind: "reply", text: "x" } }], panel: true, task: false },
    { name: "a task that ended with a line starts the task's", actions: [{ type: "task", running: false, line: "built" }], panel: false, task: true },
    { name: "a running task stops the task's", actions: [{ type: "task", running: false, line: "built" }, { type: "task", running: true, line: "again" }], panel: false, task: false },
    { name: "listening stops the panel's, not the task's", actions: [{ type: "panel", payload: { kind: "reply", text: "x" } }, { type: "task", running: false, line: "b" }, { type: "state", state: "listening" }], panel: false, task: true },
  ] as { name: string; actions: PageAction[]; panel: boolean; task: boolean }[])("$name", ({ actions, panel, task }) => {
    const s = run(actions);
    expect([s.timers.panel !== 0, s.timers.task !== 0]).toEqual([panel, task]);
  });
});

describe("feedRenderer", () => {
  function sink() {
    const calls: [string, ...unknown[]][] = [];
    const rec =
      (op: string) =>
      (...args: unknown[]) =>
        void calls.push([op, ...args]);
    const r: RendererSink = {
      setState: rec("setState"),
      setTask: rec("setTask"),
      setLine: rec("setLine"),
      setMode: rec("setMode"),
      setDev: rec("setDev"),
      setSize: rec("setSize"),
      setCompact: rec("setCompact"),
      setCursorInside: rec("setCursorInside"),
      setRingBlocked: rec("setRingBlocked"),
      setKeepOut: rec("setKeepOut"),
    };
    return { r, calls };
  }

  it("tells at first only the ring and the keep-out line, then what each event brought", () => {
    const { r, calls } = sink();
    const s0 = initialPageState(1920, 1080);
    feedRenderer(r, null, rendererView(s0));
    expect(calls).toEqual([["setRingBlocked", false], ["setKeepOut", null]]);
    calls.length = 0;
    const s1 = run([{ type: "mode", mode: "record" }, { type: "size", size: 70 }], s0);
    feedRenderer(r, rendererView(s0), rendererView(s1));
    expect(calls).toEqual([["setMode", "record"], ["setSize", 70]]);
    calls.length = 0;
    // The same mode again is told again, the size that no event brought is not; the task's line
    // shows the panel, which the drawing keeps off.
    const s2 = run([{ type: "mode", mode: "record" }, { type: "task", running: true, line: "x" }], s1);
    feedRenderer(r, rendererView(s1), rendererView(s2));
    expect(calls).toEqual([
      ["setTask", true],
      ["setState", "acting"],
      ["setMode", "record"],
      ["setKeepOut", { edge: 18, boxes: "below" }],
    ]);
    calls.length = 0;
    feedRenderer(r, rendererView(s2), rendererView(s2));
    expect(calls).toEqual([]);
  });

  it("keeps the drawing off the boxes while one shows, and blocks the ring while the gate is up", () => {
    const { r, calls } = sink();
    const s0 = run([{ type: "geometry", x: 960, y: 900, r: 27, ballsOpen: false }]);
    const s1 = run([{ type: "pending", action: { id: "a", text: "t" } }, { type: "state", state: "needs-you" }], s0);
    feedRenderer(r, rendererView(s0), rendererView(s1));
    const keep = calls.find((c) => c[0] === "setKeepOut")?.[1] as { boxes: string } | null;
    expect(keep?.boxes).toBe("above");
    expect(calls).toContainEqual(["setRingBlocked", true]);
    calls.length = 0;
    const s2 = run([{ type: "state", state: "idle" }], s1);
    feedRenderer(r, rendererView(s1), rendererView(s2));
    expect(calls).toEqual([["setState", "idle"], ["setRingBlocked", false], ["setKeepOut", null]]);
  });
});
