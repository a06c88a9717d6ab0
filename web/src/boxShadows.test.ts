import { afterEach, describe, expect, it, vi } from "vitest";
import { cssColour, cssPx, parseShadows, placementOf, shadowBox, shownShadows, translationOf } from "./boxShadows";

describe("the shadows' values", () => {
  it.each([
    ["18px", 18],
    ["-2.5px", -2.5],
    [" 0 ", 0],
    [".5px", 0.5],
    ["5", null],
    ["1em", null],
    ["px", null],
  ])("length %j is %j", (text, want) => {
    expect(cssPx(text)).toBe(want);
  });

  it.each([
    ["#00000059", [0, 0, 0, 0x59 / 255]],
    ["#0003", [0, 0, 0, 0x33 / 255]],
    ["#fff", [255, 255, 255, 1]],
    ["#18103029", [0x18, 0x10, 0x30, 0x29 / 255]],
    ["rgba(0, 0, 0, 0.35)", [0, 0, 0, 0.35]],
    ["rgb(24 16 48 / 50%)", [24, 16, 48, 0.5]],
    ["RGB(300, -1, 10)", [255, 0, 10, 1]],
    ["transparent", [0, 0, 0, 0]],
    ["#12345", null],
    ["red", null],
    ["rgba(0, 0)", null],
  ])("colour %j reads %j", (text, want) => {
    expect(cssColour(text)).toEqual(want);
  });

  it("reads each shadow of a box-shadow, the first on top, and leaves out what it cannot draw", () => {
    expect(parseShadows(" 0 18px 44px #00000059, 0 2px 6px #0003")).toEqual([
      { x: 0, y: 18, blur: 44, spread: 0, color: [0, 0, 0, 0x59 / 255] },
      { x: 0, y: 2, blur: 6, spread: 0, color: [0, 0, 0, 0x33 / 255] },
    ]);
    // As a computed style gives it: the colour first, with a spread.
    expect(parseShadows("rgba(0, 0, 0, 0.35) 0px 18px 44px 4px")).toEqual([
      { x: 0, y: 18, blur: 44, spread: 4, color: [0, 0, 0, 0.35] },
    ]);
    for (const none of ["", "none", "inset 0 1px 2px #000", "0 1px #000 #fff", "1px #000", "0 1px 2px 3px 4px #000", "0 1px -2px #000"])
      expect(parseShadows(none)).toEqual([]);
    expect(parseShadows("inset 0 1px 2px #000, 0 3px 4px #000")).toEqual([{ x: 0, y: 3, blur: 4, spread: 0, color: [0, 0, 0, 1] }]);
  });
});

describe("a box as the window is told it", () => {
  it("keeps its placement: from the top, or from the bottom", () => {
    const layers = parseShadows("0 18px 44px #00000059");
    expect(shadowBox({ width: 420, left: 290.5, top: 145 }, 71.5, 14, layers)).toEqual({
      x: 290.5, y: 145, w: 420, h: 71.5, r: 14, shadows: layers,
    });
    expect(shadowBox({ width: 420, left: 290.5, bottom: 16 }, 71.5, 14, layers)).toEqual({
      x: 290.5, bottom: 16, w: 420, h: 71.5, r: 14, shadows: layers,
    });
  });

  it("reads its placement back from its style", () => {
    expect(placementOf({ left: "290.5px", width: "420px", top: "145px", bottom: "" })).toEqual({ left: 290.5, width: 420, top: 145 });
    expect(placementOf({ left: "16px", width: "420px", top: "", bottom: "33.25px" })).toEqual({ left: 16, width: 420, bottom: 33.25 });
    expect(placementOf({ left: "", width: "420px", top: "145px", bottom: "" })).toBeNull();
    expect(placementOf({ left: "1px", width: "420px", top: "", bottom: "" })).toBeNull();
  });
});

describe("a box that comes in or fades out", () => {
  afterEach(() => {
    vi.restoreAllMocks();
    document.body.replaceChildren();
  });

  it.each([
    ["none", { x: 0, y: 0 }],
    ["", { x: 0, y: 0 }],
    ["matrix(1, 0, 0, 1, 0, -4)", { x: 0, y: -4 }],
    ["matrix(1, 0, 0, 1, 2.5, 3)", { x: 2.5, y: 3 }],
    ["matrix3d(1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 5, -6, 0, 1)", { x: 5, y: -6 }],
    ["translateY(-4px)", { x: 0, y: 0 }],
  ])("transform %j moves it by %j", (text, want) => {
    expect(translationOf(text)).toEqual(want);
  });

  it("tells the opacity it shows with, its layer's too, none at rest, and leaves out one that shows nothing", () => {
    vi.spyOn(HTMLElement.prototype, "getBoundingClientRect").mockReturnValue({ height: 80 } as DOMRect);
    const layer = document.createElement("div");
    layer.style.opacity = "0.8";
    const box = (opacity: string, top: number, cls = "") => {
      const el = document.createElement("div");
      el.className = cls;
      el.style.cssText = `left: 10px; width: 420px; top: ${top}px; opacity: ${opacity}; --box-shadow: 0 18px 44px #00000059`;
      layer.append(el);
    };
    box("0.5", 100, "draft draft-out");
    box("1", 200);
    box("0", 300);
    document.body.append(layer);
    const shadows = [{ x: 0, y: 18, blur: 44, spread: 0, color: [0, 0, 0, 0x59 / 255] }];
    expect(shownShadows(layer)).toEqual([
      { x: 10, y: 100, w: 420, h: 80, r: 0, opacity: 0.4, shadows },
      { x: 10, y: 200, w: 420, h: 80, r: 0, opacity: 0.8, shadows },
    ]);
    layer.style.opacity = "";
    expect(shownShadows(layer)[1]).toEqual({ x: 10, y: 200, w: 420, h: 80, r: 0, shadows });
  });
});
