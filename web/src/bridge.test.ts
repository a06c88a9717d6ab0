import { afterEach, describe, expect, it } from "vitest";
import { invoke, listen, setBridge } from "./bridge";
import { createMockBridge } from "./bridge-mock";

describe("bridge", () => {
  afterEach(() => setBridge(null));

  it("rejects calls when no host bridge exists", async () => {
    await expect(invoke("ulo_tap")).rejects.toBe("no native bridge");
    await expect(listen("ulo:state", () => {})).rejects.toBe("no native bridge");
  });

  it("passes commands with their keyed arguments and the answers back", async () => {
    const m = createMockBridge();
    m.install();
    m.answer("ulo_size_get", () => 60);
    m.answer("show_pages", () => {
      throw "no pages window";
    });
    expect(await invoke("ulo_size_get")).toBe(60);
    await expect(invoke("show_pages", { page: "connect" })).rejects.toBe("no pages window");
    expect(m.calls).toEqual([
      { command: "ulo_size_get", args: {} },
      { command: "show_pages", args: { page: "connect" } },
    ]);
    m.uninstall();
  });

  it("delivers events to listeners until they unlisten", async () => {
    const m = createMockBridge();
    m.install();
    const seen: unknown[] = [];
    const un = await listen<{ state: string }>("ulo:state", (e) => seen.push(e.payload.state));
    m.emit("ulo:state", { state: "listening" });
    await un();
    expect(m.emit("ulo:state", { state: "idle" })).toBe(0);
    expect(seen).toEqual(["listening"]);
    m.uninstall();
  });
});
