import { afterEach, describe, expect, it, vi } from "vitest";
import { act, cleanup, fireEvent, render } from "@testing-library/react";
import { createMockBridge, type MockBridge } from "./bridge-mock";
import type { Unlisten } from "./bridge";
import { UloApp } from "./UloApp";
import { EVENTS, decodeMic } from "./pageEvents";
import { consoleMessage, forwardConsole } from "./pageLog";
import { pressTarget } from "./pageHooks";
import {
  initialPageState,
  longLineRule,
  pageReducer,
  type PageAction,
  type PageState,
  rendererState,
} from "./pageState";
import { fakePlayer, fakeRenderer, type FakePlayer, type FakeRenderer } from "../test/support/fakes";

const QUERIES = ["mode_now", "pending_now", "dev_now", "ulo_size_get", "compact_get"];
const flush = () => act(async () => {});

let bridge: MockBridge | null = null;

afterEach(() => {
  cleanup();
  bridge?.uninstall();
  bridge = null;
  vi.useRealTimers();
  vi.restoreAllMocks();
});

async function mount(prepare?: (b: MockBridge) => void) {
  const b = createMockBridge();
  bridge = b;
  prepare?.(b);
  b.install();
  let renderer!: FakeRenderer;
  let player!: FakePlayer;
  const view = render(
    <UloApp
      createRenderer={() => (renderer = fakeRenderer())}
      createPlayer={(done) => (player = fakePlayer(done))}
    />,
  );
  await flush();
  const emit = (event: string, payload: unknown) =>
    act(() => {
      b.emit(event, payload);
    });
  const q = <T extends Element = HTMLElement>(sel: string) => view.container.querySelector<T & HTMLElement>(sel);
  return { b, renderer, player, view, emit, q };
}

const action = (over: object = {}) => ({
  id: "act-1",
  tool: "mail",
  target: "anna@example.com",
  lang: "en",
  text: "Hello Anna",
  subject: "Hi",
  editable: true,
  markdown: false,
  sends: [],
  line: "Send a mail to Anna?",
  ...over,
});

async function gateUp(over: object = {}) {
  const t = await mount();
  await t.emit("ulo:pending", { action: action(over) });
  await t.emit("ulo:state", { state: "needs-you" });
  return t;
}

describe("start-up", () => {
  it("registers the 17 listeners first and queries only after every one is confirmed", async () => {
    const order: string[] = [];
    const waiting: (() => void)[] = [];
    await mount((b) => {
      const real = b.host.listen.bind(b.host);
      b.host.listen = (event, handler) => {
        order.push(event);
        return new Promise<Unlisten>((ok) => waiting.push(() => ok(real(event, handler))));
      };
    });
    const b = bridge!;
    expect(order).toEqual([...EVENTS]);
    expect(order).not.toContain("ulo:mics");
    for (const release of waiting.slice(0, 16)) release();
    await flush();
    expect(b.calls.filter((c) => QUERIES.includes(c.command))).toEqual([]);
    waiting[16]();
    await flush();
    expect(b.calls.filter((c) => QUERIES.includes(c.command)).map((c) => c.command)).toEqual(QUERIES);
  });

  it("registrations confirmed after unmount are dropped at once and send no query", async () => {
    const waiting: (() => void)[] = [];
    const t = await mount((b) => {
      const real = b.host.listen.bind(b.host);
      b.host.listen = (event, handler) => new Promise<Unlisten>((ok) => waiting.push(() => ok(real(event, handler))));
    });
    t.view.unmount();
    for (const release of waiting) release();
    await flush();
    for (const e of EVENTS) expect(t.b.listenerCount(e)).toBe(0);
    expect(t.b.calls.filter((c) => QUERIES.includes(c.command))).toEqual([]);
  });

  it("sends no query after a failed registration, logs it, and forgets nothing at unmount", async () => {
    const t = await mount((b) => {
      const real = b.host.listen.bind(b.host);
      b.host.listen = (event, handler) => (event === "ulo:lines" ? Promise.reject("no such window") : real(event, handler));
    });
    expect(t.b.calls.filter((c) => QUERIES.includes(c.command))).toEqual([]);
    expect(t.b.callsOf("js_log")).toEqual([
      { command: "js_log", args: { level: "error", message: "unhandled rejection no such window" } },
    ]);
    t.view.unmount();
    await flush();
    expect(t.b.listenerCount("ulo:state")).toBe(1);
  });

  it("hands the player's analyser to the renderer and applies size and compact answers", async () => {
    const t = await mount((b) => {
      b.answer("ulo_size_get", () => 72);
      b.answer("compact_get", () => true);
    });
    expect(t.renderer.all("setOutput")).toEqual([[t.player.analyser]]);
    expect(t.renderer.all("setSize")).toEqual([[72]]);
    expect(t.renderer.all("setCompact")).toEqual([[true]]);
  });

  it.each([[0], [-3], [Number.NaN], ["60"]])("a size answer of %j leaves the size alone", async (answer) => {
    const t = await mount((b) => {
      b.answer("ulo_size_get", () => answer);
      b.answer("compact_get", () => Promise.reject("refused"));
    });
    expect(t.renderer.all("setSize")).toEqual([]);
    expect(t.renderer.all("setCompact")).toEqual([]);
  });

  it("reports no confirmation box at start", async () => {
    const t = await mount();
    expect(t.b.callsOf("box_at").map((c) => c.args)).toEqual([{ x: 0, y: 0, w: 0, h: 0 }]);
  });

  it("unmount stops everything and clears the hit areas", async () => {
    const t = await mount();
    t.view.unmount();
    await flush();
    for (const e of EVENTS) expect(t.b.listenerCount(e)).toBe(0);
    expect(t.renderer.all("destroy")).toHaveLength(1);
    expect(t.player.log).toContainEqual(["destroy"]);
    expect(t.b.calls.at(-1)).toEqual({ command: "bubbles_at", args: { areas: [] } });
  });
});

describe("the player made once the first frame is on its way", () => {
  /** Mounts with a renderer that tells when its first frame is on its way to the screen. */
  async function mountTelling() {
    const b = createMockBridge();
    bridge = b;
    b.install();
    let shown: (() => void) | null = null;
    const renderer = { ...fakeRenderer(), onShown: (cb: () => void) => void (shown = cb) };
    const players: FakePlayer[] = [];
    const view = render(
      <UloApp createRenderer={() => renderer} createPlayer={(done) => (players.push(fakePlayer(done)), players.at(-1)!)} />,
    );
    await flush();
    const emit = (event: string, payload: unknown) => act(() => void b.emit(event, payload));
    return { b, renderer, players, view, emit, show: () => act(() => shown!()) };
  }

  it("makes no player before the first frame, one once it is shown, and hands its analyser over", async () => {
    const t = await mountTelling();
    expect(t.players).toHaveLength(0);
    expect(t.renderer.all("setOutput")).toEqual([]);
    await t.show();
    expect(t.players).toHaveLength(1);
    expect(t.renderer.all("setOutput")).toEqual([[t.players[0].analyser]]);
    t.view.unmount();
    await flush();
    expect(t.players[0].log).toContainEqual(["destroy"]);
  });

  it.each([
    ["a turn's state", "ulo:state", { state: "listening" }, []],
    ["speech", "ulo:audio", { gen: 2, data: "AAA=" }, [["push", 2, "AAA="]]],
    ["the end of speech", "ulo:audio-end", { gen: 2 }, [["end", 2]]],
  ])("makes it at once when %s comes first, and only that one", async (_what, event, payload, log) => {
    const t = await mountTelling();
    await t.emit(event, payload);
    expect(t.players).toHaveLength(1);
    expect(t.players[0].log).toEqual(log);
    await t.show();
    expect(t.players).toHaveLength(1);
  });

  it("a stop before any player makes none; an unmount before the frame makes none later", async () => {
    const t = await mountTelling();
    await t.emit("ulo:audio-stop", null);
    expect(t.players).toHaveLength(0);
    t.view.unmount();
    await flush();
    await t.show();
    expect(t.players).toHaveLength(0);
  });
});

describe("events to the renderer and the player", () => {
  it("routes each event", async () => {
    const t = await mount();
    await t.emit("ulo:mic", { data: btoa("\x01\x00\xff\xff\x07"), rate: 48000 });
    expect(t.renderer.last("pushMic")).toEqual([Int16Array.from([1, -1]), 48000]);
    await t.emit("ulo:mode", { mode: "dictate" });
    await t.emit("ulo:cursor", { inside: true });
    await t.emit("ulo:dev", { dev: true });
    await t.emit("ulo:size", { size: 80 });
    await t.emit("ulo:compact", { on: true });
    expect(t.renderer.last("setMode")).toEqual(["dictate"]);
    expect(t.renderer.last("setCursorInside")).toEqual([true]);
    expect(t.renderer.last("setDev")).toEqual([true]);
    expect(t.renderer.last("setSize")).toEqual([80]);
    expect(t.renderer.last("setCompact")).toEqual([true]);
    await t.emit("ulo:audio", { gen: 3, data: "AAA=" });
    await t.emit("ulo:audio-end", { gen: 3 });
    await t.emit("ulo:audio-stop", null);
    expect(t.player.log).toEqual([["push", 3, "AAA="], ["end", 3], ["stop"]]);
    t.player.done(3);
    expect(t.b.callsOf("playback_done").map((c) => c.args)).toEqual([{ gen: 3 }]);
  });

  it("logs the renderer's frame cost report for the measuring tools", async () => {
    const b = createMockBridge();
    bridge = b;
    b.install();
    let report: ((ms: number, frames: number) => void) | undefined;
    const log = vi.spyOn(console, "log").mockImplementation(() => {});
    render(<UloApp createRenderer={() => ({ ...fakeRenderer(), onFrameCost: (cb) => void (report = cb) })} createPlayer={fakePlayer} />);
    await flush();
    report!(0.12345, 1000);
    expect(log.mock.calls).toEqual([["frame script: 0.123 ms on average over 1000 idle frames"]]);
  });

  it("the boxes' shadows leave clear the columns the renderer tells, and go under the canvas with the balls", async () => {
    const b = createMockBridge();
    bridge = b;
    b.install();
    let reach: ((left: number, right: number) => void) | undefined;
    let move: FakeRenderer["move"];
    const view = render(
      <UloApp
        createRenderer={() => {
          const r = { ...fakeRenderer(), onReach: (cb: (left: number, right: number) => void) => void (reach = cb) };
          r.onMove = (cb) => void (move = cb);
          return r;
        }}
        createPlayer={fakePlayer}
      />,
    );
    await flush();
    const layer = () => view.container.querySelector<HTMLElement>(".boxes")!;
    await act(() => move!(900, 700, 27, 27));
    await act(() => reach!(820, 980));
    // No box: nothing masked.
    expect(layer().style.maskImage).toBe("");
    expect(layer().style.zIndex).toBe("1");
    await act(() => b.emit("ulo:panel", { kind: "reply", text: "hi" }));
    expect(view.container.querySelector(".boxes > .panel")).not.toBeNull();
    expect(layer().style.maskImage).toContain("transparent 817px, transparent 983px");
    await act(() => reach!(700, 980));
    expect(layer().style.maskImage).toContain("transparent 697px, transparent 983px");
    await act(() => move!(900, 700, 27, (27 + 65) / 1.4));
    expect(layer().style.zIndex).toBe("0");
  });

  it("where the window paints the boxes' shadows, the page leaves its own out and tells it each box once", async () => {
    const style = document.createElement("style");
    style.textContent = ".panel { --box-shadow: 0 18px 44px #00000059; border-top-left-radius: 14px; }";
    document.head.append(style);
    vi.spyOn(HTMLElement.prototype, "getBoundingClientRect").mockReturnValue({ height: 80 } as DOMRect);
    const flags = window as { __ULO_SHELL_SHADOWS__?: boolean };
    flags.__ULO_SHELL_SHADOWS__ = true;
    try {
      const b = createMockBridge();
      bridge = b;
      b.install();
      let reach: ((left: number, right: number) => void) | undefined;
      let move: FakeRenderer["move"];
      const view = render(
        <UloApp
          createRenderer={() => {
            const r = { ...fakeRenderer(), onReach: (cb: (left: number, right: number) => void) => void (reach = cb) };
            r.onMove = (cb) => void (move = cb);
            return r;
          }}
          createPlayer={fakePlayer}
        />,
      );
      await flush();
      const layer = () => view.container.querySelector<HTMLElement>(".boxes")!;
      // The shadows go along with the areas; every call carries them.
      const sent = () => b.callsOf("bubbles_at").map((c) => (c.args as { shadows?: unknown }).shadows);
      const told = () => sent().filter((v, i, all) => i === 0 || JSON.stringify(v) !== JSON.stringify(all[i - 1]));
      expect(told()).toEqual([[]]);
      expect(layer().className).toBe("boxes shell-shadows");
      await act(() => move!(900, 700, 27, 27));
      await act(() => reach!(820, 980));
      await act(() => b.emit("ulo:panel", { kind: "reply", text: "hi" }));
      // 1024 x 768: the panel above the ulo, placed from the bottom.
      expect(layer().style.maskImage).toBe("");
      const panel = { x: 588, bottom: 113, w: 420, h: 80, r: 14, shadows: [{ x: 0, y: 18, blur: 44, spread: 0, color: [0, 0, 0, 0x59 / 255] }] };
      expect(told()).toEqual([[], [panel]]);
      expect(b.callsOf("bubbles_at").at(-1)!.args).toMatchObject({ areas: expect.any(Array), shadows: [panel] });
      // Nothing new to tell: nothing sent.
      const calls = b.callsOf("bubbles_at").length;
      await act(() => reach!(700, 980));
      await act(() => b.emit("ulo:panel", { kind: "acting", text: "looking" }));
      expect(b.callsOf("bubbles_at")).toHaveLength(calls);
      await act(() => move!(900, 690, 27, 27));
      expect(sent().at(-1)).toEqual([{ ...panel, bottom: 123 }]);
    } finally {
      delete flags.__ULO_SHELL_SHADOWS__;
      style.remove();
    }
  });

  it("wakes a player that can sleep while the user speaks and while the reply is thought of", async () => {
    const b = createMockBridge();
    bridge = b;
    b.install();
    const wakes: string[] = [];
    let state = "";
    render(
      <UloApp
        createRenderer={() => fakeRenderer()}
        createPlayer={(done) => ({ ...fakePlayer(done), wake: () => void wakes.push(state) })}
      />,
    );
    await flush();
    for (state of ["listening", "thinking", "speaking", "idle", "needs-you", "listening"]) {
      await act(() => {
        b.emit("ulo:state", { state });
      });
    }
    expect(wakes).toEqual(["listening", "thinking", "listening"]);
  });

  it("renderer callbacks call their commands; failures on a click are logged", async () => {
    const t = await mount((b) => b.answer("mode_set", () => Promise.reject("bad mode")));
    const errors = vi.spyOn(console, "error").mockImplementation(() => {});
    t.renderer.tap!("idle");
    t.renderer.ball!("dictate");
    t.renderer.feedback!();
    t.renderer.contextMenu!();
    await flush();
    expect(t.b.calls.slice(-4).map((c) => [c.command, c.args])).toEqual([
      ["ulo_tap", {}],
      ["mode_set", { mode: "dictate" }],
      ["feedback_click", {}],
      ["show_pages", { page: "connect" }],
    ]);
    expect(errors.mock.calls).toEqual([["mode_set", "bad mode"]]);
  });

  it("geometry: ulo_at with the widened radius, balls open empties the hit areas", async () => {
    const t = await mount();
    await act(() => t.renderer.move!(100, 200, 27, 27));
    expect(t.b.callsOf("ulo_at").at(-1)!.args).toEqual({ x: 100, y: 200, r: 27 * 1.4 });
    await t.emit("ulo:panel", { kind: "reply", text: "hi" });
    expect(t.q(".panel")!.style.pointerEvents).toBe("");
    const before = t.b.callsOf("bubbles_at").length;
    await act(() => t.renderer.move!(100, 200, 27, (27 + 65) / 1.4));
    expect(t.q(".panel")!.style.pointerEvents).toBe("none");
    expect(t.b.callsOf("bubbles_at").length).toBeGreaterThan(before);
    expect(t.b.callsOf("bubbles_at").at(-1)!.args).toEqual({ areas: [] });
  });

  it("the look follows the state, the task and the worker lines", async () => {
    const t = await mount();
    const look = () => t.renderer.last("setState")![0];
    await t.emit("ulo:state", { state: "idle" });
    expect(look()).toBe("idle");
    await t.emit("ulo:lines", [{ id: 1, description: "working", name: "a" }]);
    expect(look()).toBe("acting");
    await t.emit("ulo:lines", [{ id: 1, description: "sleeping", name: "a" }]);
    expect(look()).toBe("idle");
    await t.emit("ulo:task", { running: true, line: "x" });
    expect(look()).toBe("acting");
    await t.emit("ulo:state", { state: "needs-you" });
    expect(look()).toBe("needs");
    await t.emit("ulo:task", { running: false });
    await t.emit("ulo:state", { state: "idle" });
    expect(look()).toBe("idle");
  });
});

describe("pure helpers", () => {
  const looks: [string, boolean, { description: string }[] | null, string][] = [
    ["idle", false, null, "idle"],
    ["idle", true, null, "acting"],
    ["idle", false, [{ description: "working" }], "acting"],
    ["idle", false, [{ description: "idle" }], "idle"],
    ["thinking", true, null, "thinking"],
    ["needs-you", false, [{ description: "working" }], "needs"],
    ["speaking", false, null, "speaking"],
  ];
  it.each(looks)("rendererState(%s, task %s, %j)", (raw, task, lines, expected) => {
    expect(rendererState(raw, task, lines?.map((l, i) => ({ id: i, name: "", ...l })) ?? null)).toBe(expected);
  });

  const long = "x".repeat(49);
  const base = { gateUp: false, busy: true, speaking: false, draftText: "" };
  const rules: [string, string, object, object][] = [
    ["48 characters stay on the caption", "y".repeat(48), {}, { caption: "y".repeat(48) }],
    ["49 go to the draft box", long, {}, { caption: "", draft: { text: long, markdown: false } }],
    ["as markdown while speaking", long, { speaking: true }, { caption: "", draft: { text: long, markdown: true } }],
    ["a long line while not busy stays", long, { busy: false }, { caption: long }],
    ["a short line while a draft shows leaves the caption empty", "hi", { draftText: "d" }, { caption: "" }],
    ["any line while the gate is up leaves the caption empty", long, { gateUp: true }, { caption: "" }],
    ["UTF-16 units count", "é".repeat(24) + "😀".repeat(12), {}, { caption: "é".repeat(24) + "😀".repeat(12) }],
  ];
  it.each(rules)("%s", (_n, text, over, expected) => {
    expect(longLineRule(text, { ...base, ...over })).toEqual(expected);
  });

  it("decodeMic drops a trailing odd byte and refuses bad base64", () => {
    expect(decodeMic(btoa("\x00\x80\xff\x7f\x05"))).toEqual(Int16Array.from([-32768, 32767]));
    expect(decodeMic("not base64!")).toEqual(new Int16Array(0));
  });

  it("pressTarget names the button, else the class, else the tag", () => {
    const button = document.createElement("button");
    button.append("Yes ", Object.assign(document.createElement("kbd"), { textContent: "Alt+Y" }));
    const kbd = button.querySelector("kbd")!;
    const classy = Object.assign(document.createElement("div"), { className: "confirm-to" });
    const bare = document.createElement("section");
    expect(pressTarget(kbd)).toBe("Yes Alt+Y");
    expect(pressTarget(button)).toBe("Yes Alt+Y");
    expect(pressTarget(classy)).toBe("confirm-to");
    expect(pressTarget(bare)).toBe("SECTION");
    expect(pressTarget(null)).toBe("nothing");
    expect(pressTarget(document.createTextNode("t"))).toBe("nothing");
  });
});

describe("forwardConsole", () => {
  const err = new Error("boom");
  const cyclic: Record<string, unknown> = {};
  cyclic.self = cyclic;
  const messages: [string, unknown[], string][] = [
    ["texts join with a space", ["a", "b"], "a b"],
    ["an object as JSON", ["state", { a: 1, b: [true, null] }], 'state {"a":1,"b":[true,null]}'],
    ["numbers and null", [1.5, null], "1.5 null"],
    ["no JSON text is empty", [undefined, () => 1, cyclic], "  "],
    ["an error as message, line break, stack", ["x", err], `x boom\n${err.stack}`],
  ];
  it.each(messages)("%s", (_n, args, expected) => {
    expect(consoleMessage(args)).toBe(expected);
  });

  it("sends log, warn and error on after the console's own call; never logs its own failure", async () => {
    const b = createMockBridge();
    bridge = b;
    b.install();
    b.answer("js_log", () => Promise.reject("js_log refused"));
    const own = { log: vi.fn(), warn: vi.fn(), error: vi.fn() };
    const con = { ...own } as unknown as Console;
    const target = new EventTarget() as unknown as Window;
    const undo = forwardConsole(target, con);
    con.log("hello", { n: 1 });
    con.warn("careful");
    con.error("gate_click", "no session");
    target.dispatchEvent(Object.assign(new Event("error"), { message: "Uncaught TypeError: x", error: "detail" }));
    target.dispatchEvent(Object.assign(new Event("unhandledrejection"), { reason: "lost" }));
    await flush();
    expect(own.log).toHaveBeenCalledWith("hello", { n: 1 });
    expect(own.warn).toHaveBeenCalledWith("careful");
    expect(own.error).toHaveBeenCalledTimes(1);
    expect(b.callsOf("js_log").map((c) => c.args)).toEqual([
      { level: "log", message: 'hello {"n":1}' },
      { level: "warn", message: "careful" },
      { level: "error", message: "gate_click no session" },
      { level: "error", message: "Uncaught TypeError: x detail" },
      { level: "error", message: "unhandled rejection lost" },
    ]);
    undo();
    con.log("after");
    expect(b.callsOf("js_log")).toHaveLength(5);
  });
});

describe("caption and draft box", () => {
  it("48 characters while busy go to the caption, 49 to the draft box", async () => {
    const t = await mount();
    await t.emit("ulo:state", { state: "thinking" });
    await t.emit("ulo:line", { text: "a".repeat(48) });
    expect(t.renderer.last("setLine")).toEqual(["a".repeat(48)]);
    expect(t.q(".draft")).toBeNull();
    await t.emit("ulo:line", { text: "b".repeat(49) });
    expect(t.renderer.last("setLine")).toEqual([""]);
    expect(t.q(".draft")!.textContent).toBe("b".repeat(49));
    expect(t.q(".draft .caret")).not.toBeNull();
    // While the draft shows, a short line leaves the caption empty.
    await t.emit("ulo:line", { text: "short" });
    expect(t.renderer.last("setLine")).toEqual([""]);
  });

  it.each(["idle", "listening"])("a long line while %s goes to the caption", async (state) => {
    const t = await mount();
    await t.emit("ulo:state", { state });
    const text = "c".repeat(200);
    await t.emit("ulo:line", { text });
    expect(t.renderer.last("setLine")).toEqual([text]);
    expect(t.q(".draft")).toBeNull();
  });

  it("a long line while speaking shows as markdown without a caret", async () => {
    const t = await mount();
    await t.emit("ulo:state", { state: "speaking" });
    await t.emit("ulo:line", { text: "The **answer** is `42`, and *that* is all there is to say about it." });
    expect(t.q(".draft strong")!.textContent).toBe("answer");
    expect(t.q(".draft code")!.textContent).toBe("42");
    expect(t.q(".draft em")!.textContent).toBe("that");
    expect(t.q(".draft .caret")).toBeNull();
  });

  it("a draft empties the caption; an empty draft clears the box but not the caption", async () => {
    const t = await mount();
    await t.emit("ulo:state", { state: "listening" });
    await t.emit("ulo:draft", { text: "dictated" });
    expect(t.renderer.last("setLine")).toEqual([""]);
    expect(t.q(".draft .caret.caret-live")).not.toBeNull();
    await t.emit("ulo:state", { state: "thinking" });
    expect(t.q(".draft .caret-live")).toBeNull();
    const lines = t.renderer.all("setLine").length;
    await t.emit("ulo:draft", { text: "" });
    expect(t.q(".draft")).toBeNull();
    expect(t.renderer.all("setLine")).toHaveLength(lines);
  });

  it("a second ulo:typed restarts the 3 s wait; the fade lasts 600 ms", async () => {
    vi.useFakeTimers();
    const t = await mount();
    await t.emit("ulo:state", { state: "thinking" });
    await t.emit("ulo:draft", { text: "typed text" });
    await t.emit("ulo:typed", null);
    await act(() => vi.advanceTimersByTime(2000));
    await t.emit("ulo:typed", null);
    await act(() => vi.advanceTimersByTime(2999));
    expect(t.q(".draft")!.className).toBe("draft");
    await act(() => vi.advanceTimersByTime(1));
    expect(t.q(".draft")!.className).toBe("draft draft-out");
    await act(() => vi.advanceTimersByTime(599));
    expect(t.q(".draft")).not.toBeNull();
    await act(() => vi.advanceTimersByTime(1));
    expect(t.q(".draft")).toBeNull();
  });

  it("a click during the fade removes the box at once; a new draft ends the fade", async () => {
    vi.useFakeTimers();
    const t = await mount();
    await t.emit("ulo:draft", { text: "one" });
    await t.emit("ulo:typed", null);
    await act(() => vi.advanceTimersByTime(3000));
    await t.emit("ulo:draft", { text: "two" });
    expect(t.q(".draft")!.className).toBe("draft");
    await act(() => vi.advanceTimersByTime(5000));
    expect(t.q(".draft")!.className).toBe("draft");
    await t.emit("ulo:typed", null);
    await act(() => vi.advanceTimersByTime(3100));
    expect(t.q(".draft")!.className).toBe("draft draft-out");
    fireEvent.click(t.q(".draft")!);
    expect(t.q(".draft")).toBeNull();
  });

  it("a quiet draft fades 20 s after listening ends, never while listening", async () => {
    vi.useFakeTimers();
    const t = await mount();
    await t.emit("ulo:state", { state: "listening" });
    await t.emit("ulo:draft", { text: "still talking" });
    await act(() => vi.advanceTimersByTime(60_000));
    expect(t.q(".draft")!.className).toBe("draft");
    await t.emit("ulo:state", { state: "idle" });
    await act(() => vi.advanceTimersByTime(19_999));
    expect(t.q(".draft")!.className).toBe("draft");
    await act(() => vi.advanceTimersByTime(1));
    expect(t.q(".draft")!.className).toBe("draft draft-out");
    await act(() => vi.advanceTimersByTime(600));
    expect(t.q(".draft")).toBeNull();
  });

  it("listening and a waiting action empty the draft at once", async () => {
    const t = await mount();
    await t.emit("ulo:draft", { text: "a" });
    await t.emit("ulo:state", { state: "listening" });
    expect(t.q(".draft")).toBeNull();
    await t.emit("ulo:draft", { text: "b" });
    await t.emit("ulo:pending", { action: action() });
    expect(t.q(".draft")).toBeNull();
    // The caption takes lines again.
    await t.emit("ulo:line", { text: "back" });
    expect(t.renderer.last("setLine")).toEqual(["back"]);
  });
});

describe("panel", () => {
  it("shows bubbles and lines, waits for the draft, and keeps needs and task after 8 s", async () => {
    vi.useFakeTimers();
    const t = await mount();
    await t.emit("ulo:panel", { kind: "acting", text: "looking" });
    await t.emit("ulo:panel", { kind: "needs", text: "pick one" });
    await t.emit("ulo:panel", { kind: "reply", text: "**Done**" });
    expect([...t.view.container.querySelectorAll(".panel-item")].map((e) => e.className)).toEqual([
      "panel-item panel-acting",
      "panel-item panel-needs",
      "panel-item panel-reply",
    ]);
    await t.emit("ulo:draft", { text: "draft" });
    expect(t.q(".panel")).toBeNull();
    await t.emit("ulo:draft", { text: "" });
    expect(t.q(".panel")).not.toBeNull();
    await act(() => vi.advanceTimersByTime(8000));
    expect(t.q(".panel")!.textContent).toBe("pick one");
  });

  // A note's end: the draft rests with its caret while the server saves it, then the reply comes.
  // Nothing else empties the draft before the reply's 8 s are over.
  it("the turn's reply takes the place of a draft that does not show it", async () => {
    vi.useFakeTimers();
    const t = await mount();
    await t.emit("ulo:state", { state: "listening" });
    await t.emit("ulo:draft", { text: "Note line 1." });
    await t.emit("ulo:state", { state: "thinking" });
    await t.emit("ulo:state", { state: "acting" });
    await t.emit("ulo:line", { text: "Saving the note" });
    await t.emit("ulo:panel", { kind: "acting", text: "Saving the note" });
    expect(t.q(".draft .caret")).not.toBeNull();
    expect(t.q(".panel")).toBeNull();
    await t.emit("ulo:state", { state: "speaking" });
    await t.emit("ulo:line", { text: "The note is saved." });
    await t.emit("ulo:panel", { kind: "reply", text: "The note is saved." });
    expect(t.q(".draft")).toBeNull();
    expect(t.q(".panel-reply")!.textContent).toBe("The note is saved.");
    // Spoken, the turn at rest: the caption takes the reply as after any turn.
    await t.emit("ulo:state", { state: "idle" });
    await t.emit("ulo:line", { text: "The note is saved." });
    expect(t.renderer.last("setLine")).toEqual(["The note is saved."]);
    await act(() => vi.advanceTimersByTime(7_999));
    expect(t.q(".panel-reply")).not.toBeNull();
    await act(() => vi.advanceTimersByTime(1));
    expect(t.q(".panel")).toBeNull();
  });

  it("a long reply shown in the draft box stays there as it grows", async () => {
    const t = await mount();
    await t.emit("ulo:state", { state: "speaking" });
    const first = "The answer is long enough that the caption cannot hold it,";
    for (const text of [first, `${first} and it grows.`]) {
      await t.emit("ulo:line", { text });
      await t.emit("ulo:panel", { kind: "reply", text });
      expect(t.q(".draft")!.textContent).toBe(text);
      expect(t.q(".panel")).toBeNull();
    }
  });

  it("a task that ended keeps its done line for 15 s, then the panel goes", async () => {
    vi.useFakeTimers();
    const t = await mount();
    await t.emit("ulo:task", { running: true, line: "building" });
    expect(t.q(".panel-task")!.textContent).toBe("building");
    await t.emit("ulo:task", { running: false, line: "built" });
    expect(t.q(".panel-done")!.textContent).toBe("built");
    await act(() => vi.advanceTimersByTime(14_999));
    expect(t.q(".panel-done")).not.toBeNull();
    await act(() => vi.advanceTimersByTime(1));
    expect(t.q(".panel")).toBeNull();
  });

  it("a click hides seen lines and messages; lines needing the user stay; the open button opens live", async () => {
    const t = await mount();
    await t.emit("ulo:lines", [
      { id: 1, description: "working", name: "Mail", need: "approve" },
      { id: 2, description: "done", name: "Build", last: "ok" },
    ]);
    await t.emit("ulo:panel", { kind: "reply", text: "hi" });
    expect(t.view.container.querySelectorAll(".panel-line")).toHaveLength(2);
    fireEvent.click(t.q(".panel")!);
    expect(t.view.container.querySelectorAll(".panel-line")).toHaveLength(1);
    expect(t.q(".panel-reply")).toBeNull();
    fireEvent.click(t.q(".line-open")!);
    await flush();
    expect(t.b.callsOf("show_pages").map((c) => c.args)).toEqual([{ page: "live" }]);
    expect(t.view.container.querySelectorAll(".panel-line")).toHaveLength(1);
    // The seen line returns when its description changes.
    await t.emit("ulo:lines", [
      { id: 1, description: "working", name: "Mail", need: "approve" },
      { id: 2, description: "failed", name: "Build", last: "broke" },
    ]);
    expect(t.view.container.querySelectorAll(".panel-line")).toHaveLength(2);
  });
});

describe("confirmation box", () => {
  it("shows only while needs-you; leaving needs-you drops the action and the edit", async () => {
    const t = await mount();
    await t.emit("ulo:pending", { action: action() });
    expect(t.q(".confirm")).toBeNull();
    await t.emit("ulo:state", { state: "needs-you" });
    expect(t.q(".confirm-to")!.textContent).toBe("→ anna@example.com · EN");
    expect(t.q(".confirm-subject")!.textContent).toBe("Hi");
    expect(t.q("pre.confirm-text")!.textContent).toBe("Hello Anna");
    expect(t.renderer.last("setRingBlocked")).toEqual([true]);
    const box = t.b.callsOf("box_at");
    expect(box.length).toBeGreaterThan(1);
    fireEvent.click(t.view.getByText("Edit"));
    expect(t.q("textarea.confirm-field")).not.toBeNull();
    const editing = t.b.callsOf("gate_editing").length;
    await t.emit("ulo:state", { state: "thinking" });
    expect(t.q(".confirm")).toBeNull();
    expect(t.b.callsOf("gate_editing")).toHaveLength(editing);
    expect(t.b.callsOf("box_at").at(-1)!.args).toEqual({ x: 0, y: 0, w: 0, h: 0 });
    expect(t.renderer.last("setRingBlocked")).toEqual([false]);
    // The dropped action does not come back with the state.
    await t.emit("ulo:state", { state: "needs-you" });
    expect(t.q(".confirm")).toBeNull();
  });

  it("markdown sends in document mode; several sends; no Edit when nothing is editable", async () => {
    const t = await gateUp({
      editable: false,
      sends: [
        { tool: "mail", target: "a", lang: "fi?", text: "# Otsikko\n\n1. yksi", subject: "", editable: false, markdown: true },
        { tool: "chat", target: "", lang: "", text: "plain <b>", subject: "", editable: false, markdown: false },
      ],
    });
    const entries = t.view.container.querySelectorAll(".confirm-send");
    expect(entries).toHaveLength(2);
    expect(entries[0].querySelector(".confirm-to")!.textContent).toBe("→ a · written in FI · language?");
    expect(entries[0].querySelector(".confirm-text.confirm-md .md-h1")!.textContent).toBe("Otsikko");
    expect(entries[0].querySelector(".md-ol .md-marker")!.textContent).toBe("1.");
    expect(entries[1].querySelector(".confirm-to")).toBeNull();
    expect(entries[1].querySelector("pre.confirm-text")!.textContent).toBe("plain <b>");
    expect(t.view.queryByText("Edit")).toBeNull();
  });

  it("a double click sends one gate_click; the button shows its busy text until the call settles", async () => {
    let settle!: (v: unknown) => void;
    const t = await gateUp();
    t.b.answer("gate_click", () => new Promise((ok) => (settle = ok)));
    const yes = t.q<HTMLButtonElement>(".confirm-yes")!;
    expect(yes.textContent).toBe("Yes Alt+Y");
    expect(t.q(".confirm-no")!.textContent).toBe("No Alt+C");
    fireEvent.click(yes);
    fireEvent.click(yes);
    fireEvent.click(t.q(".confirm-no")!);
    await flush();
    expect(t.b.callsOf("gate_click").map((c) => c.args)).toEqual([{ send: true }]);
    expect(t.q(".confirm-yes")!.textContent).toBe("Sending…");
    expect(t.q<HTMLButtonElement>(".confirm-no")!.disabled).toBe(true);
    await act(async () => settle(null));
    expect(t.q(".confirm-yes")!.textContent).toBe("Yes Alt+Y");
    fireEvent.click(t.q(".confirm-no")!);
    await flush();
    expect(t.b.callsOf("gate_click").map((c) => c.args)).toEqual([{ send: true }, { send: false }]);
  });

  it("a failed gate_click is logged and the buttons come back", async () => {
    const t = await gateUp();
    t.b.answer("gate_click", () => Promise.reject("no session"));
    const errors = vi.spyOn(console, "error").mockImplementation(() => {});
    fireEvent.click(t.q(".confirm-yes")!);
    await flush();
    expect(errors).toHaveBeenCalledWith("gate_click", "no session");
    expect(t.q<HTMLButtonElement>(".confirm-yes")!.disabled).toBe(false);
  });

  it("edit, fail, retry: the error shows, the fields keep the user's text", async () => {
    vi.useFakeTimers();
    const t = await gateUp();
    t.b.answer("gate_edit", () => Promise.reject("The action changed; look again."));
    fireEvent.click(t.view.getByText("Edit"));
    await flush();
    expect(t.b.callsOf("gate_editing").map((c) => c.args)).toEqual([{ on: true }]);
    const subject = t.q<HTMLInputElement>("input.confirm-field.confirm-field-subject")!;
    const text = t.q<HTMLTextAreaElement>("textarea.confirm-field")!;
    expect(text.rows).toBe(4);
    await act(() => vi.advanceTimersByTime(80));
    expect(document.activeElement).toBe(text);
    expect(text.selectionStart).toBe("Hello Anna".length);
    fireEvent.change(text, { target: { value: "Hello Anna, see you" } });
    fireEvent.change(subject, { target: { value: "Hi!" } });
    fireEvent.click(t.view.getByText("Save"));
    await flush();
    expect(t.b.callsOf("gate_edit").map((c) => c.args)).toEqual([
      { edits: [{ index: 0, text: "Hello Anna, see you", subject: "Hi!" }] },
    ]);
    expect(t.q(".confirm-error")!.textContent).toBe("The action changed; look again.");
    expect(t.q<HTMLTextAreaElement>("textarea.confirm-field")!.value).toBe("Hello Anna, see you");
    expect(t.q<HTMLButtonElement>(".confirm-yes")!.textContent).toBe("Save");
    // Ctrl+Enter tries again; success closes the edit.
    t.b.answer("gate_edit", () => null);
    fireEvent.keyDown(t.q("textarea.confirm-field")!, { key: "Enter", ctrlKey: true });
    await flush();
    expect(t.b.callsOf("gate_edit")).toHaveLength(2);
    expect(t.q("textarea")).toBeNull();
    expect(t.q(".confirm-error")).toBeNull();
    expect(t.b.callsOf("gate_editing").map((c) => c.args)).toEqual([{ on: true }, { on: false }]);
  });

  it("Escape cancels; blank text disables Save; unchanged text closes without gate_edit", async () => {
    const t = await gateUp({ subject: "" });
    fireEvent.click(t.view.getByText("Edit"));
    expect(t.q("input.confirm-field")).toBeNull();
    const text = t.q<HTMLTextAreaElement>("textarea.confirm-field")!;
    fireEvent.change(text, { target: { value: "   " } });
    expect((t.view.getByText("Save") as HTMLButtonElement).disabled).toBe(true);
    fireEvent.keyDown(text, { key: "Enter", ctrlKey: true });
    await flush();
    expect(t.b.callsOf("gate_edit")).toEqual([]);
    fireEvent.keyDown(text, { key: "Escape" });
    await flush();
    expect(t.q("textarea")).toBeNull();
    expect(t.b.callsOf("gate_editing").map((c) => c.args)).toEqual([{ on: true }, { on: false }]);
    fireEvent.click(t.view.getByText("Edit"));
    fireEvent.change(t.q("textarea")!, { target: { value: "  Hello Anna  " } });
    fireEvent.click(t.view.getByText("Save"));
    await flush();
    expect(t.b.callsOf("gate_edit")).toEqual([]);
    expect(t.q("textarea")).toBeNull();
  });

  it("logs presses while the box is up and stops when it goes", async () => {
    const t = await gateUp();
    const logs = vi.spyOn(console, "log").mockImplementation(() => {});
    fireEvent.pointerDown(t.q(".confirm-yes kbd")!);
    fireEvent.pointerDown(t.q(".confirm-to")!);
    fireEvent.pointerDown(t.q("canvas")!);
    await t.emit("ulo:state", { state: "idle" });
    fireEvent.pointerDown(t.q("canvas")!);
    expect(logs.mock.calls).toEqual([
      ["press while the box is up: Yes Alt+Y"],
      ["press while the box is up: confirm-to"],
      ["press while the box is up: ulo"],
    ]);
  });

  it("a new ulo:pending resets a click in flight", async () => {
    const t = await gateUp();
    t.b.answer("gate_click", () => new Promise(() => {}));
    fireEvent.click(t.q(".confirm-yes")!);
    await flush();
    expect(t.q(".confirm-yes")!.textContent).toBe("Sending…");
    await t.emit("ulo:pending", { action: action({ id: "act-2", text: "Next one" }) });
    expect(t.q(".confirm-yes")!.textContent).toBe("Yes Alt+Y");
    fireEvent.click(t.q(".confirm-yes")!);
    await flush();
    expect(t.b.callsOf("gate_click")).toHaveLength(2);
  });
});

describe("pageReducer", () => {
  const run = (actions: PageAction[], from: PageState = initialPageState(1920, 1080)) => actions.reduce(pageReducer, from);
  const pendingUp: PageAction[] = [
    { type: "pending", action: action() as never },
    { type: "state", state: "needs-you" },
  ];

  it("an answer to gate_edit counts only for the edit that sent it", () => {
    const editing = run([...pendingUp, { type: "startEdit" }, { type: "saving" }]);
    const seq = editing.editSeq;
    expect(editing.editDrafts).not.toBeNull();
    // Ended and begun again before the answer came: the old answer changes nothing.
    const again = run([{ type: "cancelEdit" }, { type: "startEdit" }, { type: "saving" }], editing);
    expect(run([{ type: "saved", seq }], again)).toBe(again);
    expect(run([{ type: "saveFailed", seq, error: "late" }], again)).toBe(again);
    const closed = run([{ type: "saved", seq: again.editSeq }], again);
    expect([closed.editDrafts, closed.saving, closed.editClosed]).toEqual([null, false, 1]);
    const failed = run([{ type: "saveFailed", seq: again.editSeq, error: "refused" }], again);
    expect([failed.editDrafts !== null, failed.saving, failed.editError]).toEqual([true, false, "refused"]);
  });

  it.each([
    { name: "with an edit open", edit: true, bump: 1 },
    { name: "without one", edit: false, bump: 0 },
  ])("leaving needs-you drops the action and the click, and counts an edit's end $name", ({ edit, bump }) => {
    const up = run([...pendingUp, ...(edit ? [{ type: "startEdit" } as PageAction] : []), { type: "clicking", send: true }]);
    const left = run([{ type: "state", state: "thinking" }], up);
    expect([left.pending, left.clicking, left.editDrafts, left.editSeq - up.editSeq]).toEqual([null, null, null, bump]);
  });

  it.each([
    { name: "a short line while thinking", before: [{ type: "state", state: "thinking" }], text: "hi", caption: "hi", draft: "" },
    { name: "a long line while thinking", before: [{ type: "state", state: "thinking" }], text: "x".repeat(49), caption: "", draft: "x".repeat(49) },
    { name: "a long line while idle", before: [], text: "x".repeat(49), caption: "x".repeat(49), draft: "" },
    { name: "a line while the box is up", before: pendingUp, text: "hi", caption: "", draft: "" },
    { name: "a line while a draft shows", before: [{ type: "draft", text: "d" }], text: "hi", caption: "", draft: "d" },
  ] as { name: string; before: PageAction[]; text: string; caption: string; draft: string }[])(
    "$name: caption $caption",
    ({ before, text, caption, draft }) => {
      const s0 = run(before);
      const s1 = run([{ type: "line", text }], s0);
      expect([s1.caption, s1.draft, s1.captionSeq - s0.captionSeq]).toEqual([caption, draft, 1]);
    },
  );

  it("every state, task and lines event sets the look again, even an unchanged one", () => {
    const s = run([
      { type: "state", state: "idle" },
      { type: "state", state: "idle" },
      { type: "task", running: false, line: "" },
      { type: "lines", list: [] },
      { type: "panel", payload: { kind: "reply", text: "x" } },
    ]);
    expect(s.lookSeq).toBe(4);
  });
});
