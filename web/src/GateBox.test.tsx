import { describe, expect, it, vi } from "vitest";
import {
  anyEditable,
  collectEdits,
  destinationLine,
  editDraftsFor,
  editKey,
  editsValid,
  shownSends,
  type EditDrafts,
} from "./GateBox";
import type { PendingSend } from "./records";

describe("destinationLine", () => {
  const cases: [string | undefined, string | undefined, string | null][] = [
    ["Anna", "fi", "→ Anna · FI"],
    ["Anna", "fi?", "→ Anna · written in FI · language?"],
    ["Anna", "?", "→ Anna · language?"],
    ["Anna", "", "→ Anna"],
    ["Anna", undefined, "→ Anna"],
    ["", "fi", null],
    [undefined, "fi?", null],
  ];
  it.each(cases)("target %j, lang %j", (target, lang, expected) => {
    expect(destinationLine({ target, lang })).toBe(expected);
  });
});

describe("shown sends", () => {
  it("an action without sends stands as its own send", () => {
    const action = { id: "a", text: "hi", target: "x", sends: [] };
    expect(shownSends(action)).toEqual([action]);
    const sends = [{ text: "one" }, { text: "two" }];
    expect(shownSends({ text: "own", sends })).toBe(sends);
  });

  it("edit drafts only for editable sends, absent values empty", () => {
    const sends: PendingSend[] = [{ text: "a", subject: "s", editable: true }, { text: "b" }, { editable: true }];
    expect(editDraftsFor(sends)).toEqual([{ text: "a", subject: "s" }, null, { text: "", subject: "" }]);
    expect(anyEditable(sends)).toBe(true);
    expect(anyEditable([{ text: "b" }, { editable: false }])).toBe(false);
  });
});

describe("editsValid and collectEdits", () => {
  const withSubject: PendingSend = { text: "Hello there", subject: "Hi", editable: true };
  const noSubject: PendingSend = { text: "Plain", editable: true };
  const fixed: PendingSend = { text: "fixed" };
  const sends = [withSubject, noSubject, fixed];
  // [case, drafts, valid, edits]
  const cases: [string, EditDrafts, boolean, unknown[]][] = [
    ["nothing changed", [{ text: "Hello there", subject: "Hi" }, { text: "Plain", subject: "" }, null], true, []],
    ["spaces at the ends are no change", [{ text: "  Hello there \n", subject: " Hi " }, { text: "Plain ", subject: "" }, null], true, []],
    ["text changed", [{ text: "Hello you ", subject: "Hi" }, { text: "Plain", subject: "" }, null], true, [{ index: 0, text: "Hello you" }]],
    ["only the subject changed", [{ text: "Hello there ", subject: "Re: Hi" }, { text: "Plain", subject: "" }, null], true, [
      { index: 0, text: "Hello there", subject: "Re: Hi" },
    ]],
    ["second send changed", [{ text: "Hello there", subject: "Hi" }, { text: "Other", subject: "" }, null], true, [{ index: 1, text: "Other" }]],
    ["blank text", [{ text: " \n\t", subject: "Hi" }, { text: "Plain", subject: "" }, null], false, [{ index: 0, text: "" }]],
    ["blank subject where the send had one", [{ text: "Hello", subject: "  " }, { text: "Plain", subject: "" }, null], false, [
      { index: 0, text: "Hello", subject: "" },
    ]],
  ];
  it.each(cases)("%s", (_n, drafts, valid, edits) => {
    expect(editsValid(sends, drafts)).toBe(valid);
    expect(collectEdits(sends, drafts)).toEqual(edits);
  });

  it("the action's own send is index 0 and a send without subject never carries one", () => {
    const own = [{ text: "x", editable: true }];
    expect(collectEdits(own, [{ text: "y", subject: "" }])).toEqual([{ index: 0, text: "y" }]);
  });
});

describe("editKey", () => {
  const key = (k: string, mods: { ctrlKey?: boolean; metaKey?: boolean } = {}) => ({
    key: k,
    ctrlKey: mods.ctrlKey ?? false,
    metaKey: mods.metaKey ?? false,
    preventDefault: vi.fn(),
  });
  const cases: [string, ReturnType<typeof key>, "cancel" | "save" | null][] = [
    ["Escape", key("Escape"), "cancel"],
    ["Ctrl+Enter", key("Enter", { ctrlKey: true }), "save"],
    ["Meta+Enter", key("Enter", { metaKey: true }), "save"],
    ["Enter types", key("Enter"), null],
    ["a letter types", key("a", { ctrlKey: true }), null],
  ];
  it.each(cases)("%s", (_n, e, action) => {
    const act = { cancel: vi.fn(), save: vi.fn() };
    editKey(e, act);
    expect(act.cancel).toHaveBeenCalledTimes(action === "cancel" ? 1 : 0);
    expect(act.save).toHaveBeenCalledTimes(action === "save" ? 1 : 0);
    expect(e.preventDefault).toHaveBeenCalledTimes(action ? 1 : 0);
  });
});
