import { describe, expect, it, vi } from "vitest";
import { fireEvent, render } from "@testing-library/react";
import {
  PanelBox,
  applyPanelSignal,
  applyTask,
  boxRects,
  capBubbles,
  dropTaskBubbles,
  keepNeedsAndTask,
  lineRow,
  lineText,
  markSeen,
  needsUser,
  placeBox,
  placementStyle,
  pruneSeen,
  SHADOW_FADE,
  shadowMask,
  upsertBubble,
  visibleLines,
  type Bubble,
  type BubbleKind,
} from "./PanelBox";
import type { LineRecord } from "./records";

const b = (kind: BubbleKind, text: string = kind): Bubble => ({ kind, text });
const acting = (n: number) => Array.from({ length: n }, (_, i) => b("acting", `a${i}`));

describe("bubble list", () => {
  it("thirteen acting messages keep the twelve newest", () => {
    let list: Bubble[] = [];
    for (let i = 0; i < 13; i++) list = applyPanelSignal(list, { kind: "acting", text: `a${i}` });
    expect(list.map((x) => x.text)).toEqual(acting(13).slice(1).map((x) => x.text));
  });

  const caps: [string, Bubble[], Bubble[]][] = [
    ["drops the first entry", [...acting(12), b("reply")], [...acting(12).slice(1), b("reply")]],
    ["skips leading needs", [b("needs", "n1"), b("needs", "n2"), ...acting(11)], [b("needs", "n1"), b("needs", "n2"), ...acting(11).slice(1)]],
    ["all needs: the first goes", Array.from({ length: 13 }, (_, i) => b("needs", `n${i}`)), Array.from({ length: 12 }, (_, i) => b("needs", `n${i + 1}`))],
    ["twelve stay", acting(12), acting(12)],
  ];
  it.each(caps)("cap %s", (_name, input, expected) => {
    const copy = input.slice();
    expect(capBubbles(input)).toEqual(expected);
    expect(input).toEqual(copy);
  });

  it("cap removes the first entry that is not needs when the list is thirteen long", () => {
    const input = [b("needs", "n"), b("reply", "r"), ...acting(11)];
    expect(capBubbles(input)).toEqual([b("needs", "n"), ...acting(11)]);
  });

  it("a growing reply keeps one bubble in its first place", () => {
    let list: Bubble[] = [b("acting", "x")];
    list = applyPanelSignal(list, { kind: "reply", text: "He" });
    list = applyPanelSignal(list, { kind: "acting", text: "y" });
    list = applyPanelSignal(list, { kind: "reply", text: "Hello" });
    expect(list).toEqual([b("acting", "x"), b("reply", "Hello"), b("acting", "y")]);
  });

  const signals: [string, Bubble[], { kind: string; text?: string }, Bubble[]][] = [
    ["needs is upserted", [b("needs", "old"), b("reply")], { kind: "needs", text: "new" }, [b("needs", "new"), b("reply")]],
    ["gate-done removes every needs", [b("needs"), b("reply"), b("needs", "2"), b("task")], { kind: "gate-done" }, [b("reply"), b("task")]],
    ["an unknown kind changes nothing", [b("reply")], { kind: "odd", text: "x" }, [b("reply")]],
  ];
  it.each(signals)("%s", (_n, list, payload, expected) => {
    expect(applyPanelSignal(list, payload)).toEqual(expected);
  });

  it("upsert appends through the cap", () => {
    expect(upsertBubble(acting(12), "reply", "r")).toEqual([...acting(12).slice(1), b("reply", "r")]);
  });

  const tasks: [string, Bubble[], { running: boolean; line?: string }, Bubble[]][] = [
    ["running with a line replaces done by task", [b("done", "d"), b("reply")], { running: true, line: "t" }, [b("reply"), b("task", "t")]],
    ["running without a line keeps the task bubble", [b("task", "t")], { running: true }, [b("task", "t")]],
    ["running updates the task text in place", [b("task", "t"), b("reply")], { running: true, line: "t2" }, [b("task", "t2"), b("reply")]],
    ["ended with a line becomes done", [b("task", "t"), b("reply")], { running: false, line: "finished" }, [b("reply"), b("done", "finished")]],
    ["ended without a line removes task and done", [b("task"), b("done"), b("reply")], { running: false }, [b("reply")]],
  ];
  it.each(tasks)("applyTask: %s", (_n, list, payload, expected) => {
    expect(applyTask(list, payload, null)).toEqual(expected);
  });

  it("after any worker lines, even none, tasks no longer change the bubbles", () => {
    const list = [b("reply")];
    expect(applyTask(list, { running: true, line: "t" }, [])).toEqual(list);
  });

  it("dropTaskBubbles and keepNeedsAndTask", () => {
    const list = [b("reply"), b("task"), b("needs"), b("done"), b("acting")];
    expect(dropTaskBubbles(list)).toEqual([b("reply"), b("needs"), b("acting")]);
    expect(keepNeedsAndTask(list)).toEqual([b("task"), b("needs")]);
  });
});

const line = (over: Partial<LineRecord>): LineRecord => ({ id: 1, description: "idle", name: "n", ...over });

describe("worker lines", () => {
  const texts: [string, Partial<LineRecord>, string, boolean][] = [
    ["need first", { need: "sign here", worker: "queued", last: "l" }, "sign here", true],
    ["queued", { worker: "queued", last: "l" }, "waiting for a worker", false],
    ["last", { last: "l", detail: "d" }, "l", false],
    ["detail", { last: "", detail: "d" }, "d", false],
    ["nothing", {}, "", false],
    ["needs you without a need", { description: "needs you" }, "", true],
    ["an empty need does not count", { need: "" }, "", false],
  ];
  it.each(texts)("%s", (_n, over, text, needs) => {
    expect(lineText(line(over))).toBe(text);
    expect(needsUser(line(over))).toBe(needs);
  });

  const colours: [string, number[]][] = [
    ["working", [143, 240, 216]],
    ["needs you", [165, 139, 255]],
    ["sleeping", [94, 213, 220]],
    ["failed", [255, 90, 90]],
    ["idle", [196, 149, 106]],
    ["done", [148, 163, 184]],
    ["whatever", [196, 149, 106]],
    ["toString", [196, 149, 106]],
  ];
  it.each(colours)("colour of %s", (description, rgb) => {
    expect(lineRow(line({ description })).rgb).toEqual(rgb);
  });

  it("unread absent or 0 counts as 0", () => {
    expect(lineRow(line({})).unread).toBe(0);
    expect(lineRow(line({ unread: 3 })).unread).toBe(3);
  });

  it("seen lines hide until their description changes", () => {
    const l1 = line({ id: 1, description: "working" });
    const l2 = line({ id: "2", description: "idle", need: "x" });
    let seen = markSeen([l1, l2], new Map());
    expect([...seen]).toEqual([["1", "working"]]);
    expect(visibleLines([l1, l2], seen)).toEqual([l2]);
    // The same list again keeps it hidden; a new description shows it.
    seen = pruneSeen([l1, l2], seen);
    expect(visibleLines([l1, l2], seen)).toEqual([l2]);
    const changed = { ...l1, description: "done" };
    seen = pruneSeen([changed, l2], seen);
    expect(seen.size).toBe(0);
    expect(visibleLines([changed, l2], seen)).toEqual([changed, l2]);
    // An id that left the list loses its entry.
    expect(pruneSeen([], markSeen([l1], new Map())).size).toBe(0);
    expect(visibleLines(null, new Map())).toEqual([]);
  });
});

describe("placeBox", () => {
  const g = (x: number, y: number, r: number) => ({ x, y, r });
  const cases: [string, number, number, ReturnType<typeof g>, object][] = [
    ["below when 360 px remain", 1000, 16 + 100 + 27 + 18 + 360, g(500, 100, 27), { width: 420, left: 290, top: 145 }],
    ["above when 359 remain", 1000, 16 + 100 + 27 + 18 + 359, g(500, 100, 27), { width: 420, left: 290, bottom: 520 - 100 + 27 + 18 }],
    ["narrow window", 300, 800, g(0, 100, 27), { width: 268, left: 16, top: 145 }],
    ["narrow window, far right", 300, 800, g(290, 100, 27), { width: 268, left: 16, top: 145 }],
    ["left bound", 1000, 800, g(10, 100, 27), { width: 420, left: 16, top: 145 }],
    ["right bound", 1000, 800, g(990, 100, 27), { width: 420, left: 564, top: 145 }],
    ["too narrow for both: the right bound wins", 40, 800, g(20, 100, 27), { width: 8, left: 16, top: 145 }],
    ["bottom at least 16", 1000, 300, g(500, 400, 27), { width: 420, left: 290, bottom: 16 }],
  ];
  it.each(cases)("%s", (_n, W, H, geom, expected) => {
    expect(placeBox(W, H, geom)).toEqual(expected);
  });
});

describe("placementStyle", () => {
  // The shadow's blur is painted 67 px aside, 49 px above and 85 px below a box: whole on every side.
  const cases: [string, Parameters<typeof placementStyle>[0], object][] = [
    ["below the ulo: the whole shadow", { width: 420, left: 290, top: 145 }, { width: 420, left: 290, top: 145, clipPath: "inset(-49px -67px -85px -67px)" }],
    ["above the ulo: the whole shadow", { width: 420, left: 290, bottom: 16 }, { width: 420, left: 290, bottom: 16, clipPath: "inset(-49px -67px -85px -67px)" }],
  ];
  it.each(cases)("%s", (_n, place, expected) => {
    expect(placementStyle(place)).toEqual(expected);
  });
});

describe("shadowMask", () => {
  // The band's gradient stops as [colour, px]: opaque mask keeps the shadow, transparent drops it.
  const stops = (image: string) =>
    [...image.slice(image.lastIndexOf("linear-gradient(to right")).matchAll(/(#[0-9a-f]+|transparent) (-?\d+)px/g)].map(
      (m) => [m[1], Number(m[2])] as const,
    );
  const clear = (image: string) => stops(image).filter(([c]) => c === "transparent").map(([, x]) => x);

  it("masks nothing until the ulo's reach is known", () => {
    expect(shadowMask({ width: 420, left: 290, bottom: 16 }, 720, null)).toEqual({});
  });

  // [name, placement, the band's rows (top, height) in a window 720 px high]
  const bands: [string, Parameters<typeof shadowMask>[0], number, number][] = [
    ["a box above the ulo: the rows below its bottom edge", { width: 420, left: 844, bottom: 111 }, 609, 85],
    ["a box below the ulo: the rows above its top edge", { width: 420, left: 290, top: 145 }, 96, 49],
  ];
  it.each(bands)("%s", (_n, place, top, height) => {
    const m = shadowMask(place, 720, { left: 1120, right: 1250 });
    expect(m.maskPosition).toBe(`0 0, 0 ${top + height}px, 0 ${top}px`);
    expect(m.maskSize).toBe(`100% ${top}px, 100% calc(100% - ${top + height}px), 100% ${height}px`);
    expect(m.maskRepeat).toBe("no-repeat");
    // Clear over the reach and the web view's slack around it, whole again a fade's width beyond.
    const image = String(m.maskImage);
    expect(clear(image)).toEqual([1117, 1253]);
    const band = stops(image);
    expect(band[0]).toEqual(["#000", 1117 - SHADOW_FADE]);
    expect(band.at(-1)).toEqual(["#000", 1253 + SHADOW_FADE]);
    // The fade only rises away from the reach on both sides.
    const alpha = (c: string) => (c === "transparent" ? 0 : c === "#000" ? 1 : parseInt(c.slice(-1), 16) / 15);
    const a = band.map(([c]) => alpha(c));
    const mid = a.indexOf(0);
    for (let i = 0; i < mid; i++) expect(a[i]).toBeGreaterThan(a[i + 1]);
    for (let i = mid + 1; i + 1 < a.length; i++) expect(a[i + 1]).toBeGreaterThan(a[i]);
  });

  it("rounds the reach outward to whole pixels", () => {
    expect(clear(String(shadowMask({ width: 300, left: 10, top: 100 }, 720, { left: 200.4, right: 260.2 }).maskImage))).toEqual([197, 264]);
  });
});

describe("boxRects", () => {
  const el = (x: number, y: number, w: number, h: number) =>
    ({ offsetLeft: x, offsetTop: y, offsetWidth: w, offsetHeight: h }) as HTMLElement;
  it("draft then panel, whole pixels, empty boxes left out, none while the balls are open", () => {
    expect(boxRects(el(1.4, 2.6, 100, 50), el(3, 4, 80, 20), false)).toEqual([
      { x: 1, y: 3, w: 100, h: 50 },
      { x: 3, y: 4, w: 80, h: 20 },
    ]);
    expect(boxRects(null, el(3, 4, 0, 20), false)).toEqual([]);
    expect(boxRects(el(1, 2, 3, 4), el(3, 4, 80, 20), true)).toEqual([]);
  });
});

describe("PanelBox", () => {
  const place = { width: 300, left: 16, top: 100 };
  it("a line with a need shows the need, the working colour and the open button", () => {
    const onPanelClick = vi.fn();
    const onOpen = vi.fn();
    const l = line({ id: 7, description: "working", name: "Mail", need: "approve", unread: 2 });
    const { container, getByRole } = render(
      <PanelBox bubbles={[b("reply", "**hi**"), b("acting", "*x*")]} lines={[l]} placement={place} ballsOpen={false} onPanelClick={onPanelClick} onOpen={onOpen} />,
    );
    const row = container.querySelector(".panel-item.panel-line")!;
    const word = row.querySelector<HTMLElement>(".line-word")!;
    expect(word.textContent).toBe("working");
    expect(word.style.color).toBe("rgb(143, 240, 216)");
    expect(word.style.borderColor).toBe("rgba(143, 240, 216, 0.5)");
    expect(row.querySelector(".line-name")!.textContent).toBe("Mail");
    expect(row.querySelector(".line-text")!.textContent).toBe("approve");
    expect(row.querySelector(".line-unread")!.textContent).toBe("2");
    const open = getByRole("button", { name: "Avaa" });
    expect(open.getAttribute("type")).toBe("button");
    fireEvent.click(open);
    expect(onOpen).toHaveBeenCalledTimes(1);
    expect(onPanelClick).not.toHaveBeenCalled();
    // Replies go through markdown, other kinds stay plain text.
    expect(container.querySelector(".panel-reply strong")!.textContent).toBe("hi");
    expect(container.querySelector(".panel-acting")!.textContent).toBe("*x*");
    fireEvent.click(container.querySelector(".panel")!);
    expect(onPanelClick).toHaveBeenCalledWith([l]);
  });

  it("no text, no count, no button for a plain line; pass-through while the balls are open", () => {
    const { container } = render(
      <PanelBox bubbles={[]} lines={[line({})]} placement={place} ballsOpen={true} onPanelClick={() => {}} onOpen={() => {}} />,
    );
    expect(container.querySelector(".line-text, .line-unread, .line-open")).toBeNull();
    const panel = container.querySelector<HTMLElement>(".panel")!;
    expect(panel.style.pointerEvents).toBe("none");
    expect(panel.style.zIndex).toBe("0");
    expect(panel.style.width).toBe("300px");
    expect(panel.style.top).toBe("100px");
  });
});
