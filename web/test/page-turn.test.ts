// @vitest-environment node
// The built page in headless Chromium replays a whole turn from a stand-in bridge: the state,
// lines, panel, speech, a waiting action, the confirmation box and its answer. Screenshots go to
// build/page-test-results/ for a person to look at: outside web/, whose files are the page's inputs.
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { mkdir } from "node:fs/promises";
import { fileURLToPath } from "node:url";
import type { Page } from "playwright-core";
import { launchChromium, type Chromium } from "./support/chromium";
import { serveStatic, type StaticServer } from "./support/static-server";

const dist = fileURLToPath(new URL("../dist", import.meta.url));
const results = fileURLToPath(new URL("../../build/page-test-results/", import.meta.url));

interface Call {
  command: string;
  args: Record<string, unknown>;
}
interface Rect {
  x: number;
  y: number;
  w: number;
  h: number;
}

/** Runs in the page before its scripts: a bridge that records commands and lets the test emit events. */
function installBridge() {
  type Handler = (e: { event: string; id: number; payload: unknown }) => void;
  const calls: { command: string; args: Record<string, unknown> }[] = [];
  const handlers = new Map<string, Set<Handler>>();
  const listened: string[] = [];
  let id = 1;
  const answers: Record<string, unknown> = { ulo_size_get: 54, compact_get: false };
  (window as unknown as Record<string, unknown>).__ULO__ = {
    invoke(command: string, args: Record<string, unknown> = {}) {
      calls.push({ command, args: JSON.parse(JSON.stringify(args)) });
      return Promise.resolve(command in answers ? answers[command] : null);
    },
    listen(event: string, handler: Handler) {
      listened.push(event);
      if (!handlers.has(event)) handlers.set(event, new Set());
      handlers.get(event)!.add(handler);
      return Promise.resolve(async () => void handlers.get(event)!.delete(handler));
    },
  };
  (window as unknown as Record<string, unknown>).__mock = {
    calls,
    listened,
    emit(event: string, payload: unknown) {
      for (const h of handlers.get(event) ?? []) h({ event, id: id++, payload });
    },
  };
}

const callsOf = (page: Page, command?: string) =>
  page.evaluate(
    (c) => (window as unknown as { __mock: { calls: Call[] } }).__mock.calls.filter((x) => !c || x.command === c),
    command,
  ) as Promise<Call[]>;

const emit = (page: Page, event: string, payload: unknown) =>
  page.evaluate(
    ([e, p]) => (window as unknown as { __mock: { emit: (e: unknown, p: unknown) => void } }).__mock.emit(e, p),
    [event, payload] as const,
  );

const domRect = (page: Page, sel: string) =>
  page.$eval(sel, (el) => {
    const h = el as HTMLElement;
    return { x: h.offsetLeft, y: h.offsetTop, w: h.offsetWidth, h: h.offsetHeight };
  }) as Promise<Rect>;

/** Waits until the last call of a command satisfies a check. */
async function lastCall(page: Page, command: string, ok: (args: Record<string, unknown>) => boolean) {
  let last: Call | undefined;
  for (let i = 0; i < 100; i++) {
    last = (await callsOf(page, command)).at(-1);
    if (last && ok(last.args)) return last.args;
    await page.waitForTimeout(50);
  }
  throw new Error(`${command}: last call ${JSON.stringify(last)}`);
}

// 0.3 s of a quiet 440 Hz tone, 24 kHz mono 16-bit, split into chunks with an odd byte between them.
function speech(): string[] {
  const n = 7200;
  const bytes = new Uint8Array(n * 2);
  for (let i = 0; i < n; i++) {
    const v = Math.round(Math.sin((2 * Math.PI * 440 * i) / 24000) * 3000);
    bytes[2 * i] = v & 0xff;
    bytes[2 * i + 1] = (v >> 8) & 0xff;
  }
  const cut = [0, 4801, 9600, bytes.length];
  return cut.slice(0, -1).map((from, k) => Buffer.from(bytes.subarray(from, cut[k + 1])).toString("base64"));
}

/** Lets the boxes' entry animations finish before a screenshot. */
const settle = (page: Page) => page.waitForTimeout(400);

async function alphaAt(chrome: Chromium, png: Buffer, points: [number, number][]): Promise<number[]> {
  const page = await chrome.newPage();
  try {
    return await page.evaluate(
      async ([data, pts]) => {
        const img = new Image();
        img.src = `data:image/png;base64,${data}`;
        await img.decode();
        const c = document.createElement("canvas");
        c.width = img.width;
        c.height = img.height;
        const g = c.getContext("2d")!;
        g.drawImage(img, 0, 0);
        const px = g.getImageData(0, 0, img.width, img.height).data;
        return (pts as [number, number][]).map(([x, y]) => px[(y * img.width + x) * 4 + 3]);
      },
      [png.toString("base64"), points] as const,
    );
  } finally {
    await page.close();
  }
}

describe("a whole turn in the built page", () => {
  let server: StaticServer;
  let chrome: Chromium;
  let page: Page;
  const errors: string[] = [];

  beforeAll(async () => {
    await mkdir(results, { recursive: true });
    server = await serveStatic(dist);
    chrome = await launchChromium();
    page = await chrome.newPage();
    page.on("pageerror", (e) => errors.push(String(e)));
    await page.setViewportSize({ width: 1280, height: 720 });
    await page.addInitScript(installBridge);
    await page.goto(server.url);
    await page.waitForFunction(() => (window as unknown as { __mock: { listened: string[] } }).__mock.listened.length === 17);
  });

  afterAll(async () => {
    await chrome?.close();
    await server?.close();
  });

  it("starts with its queries and reports the ulo", async () => {
    await lastCall(page, "compact_get", () => true);
    const commands = (await callsOf(page)).map((c) => c.command);
    for (const q of ["mode_now", "pending_now", "dev_now", "ulo_size_get"]) expect(commands).toContain(q);
    const ulo = await lastCall(page, "ulo_at", (a) => (a.r as number) > 0);
    // The radius breathes and springs around half the 54 px diameter.
    expect(ulo.r as number).toBeGreaterThan(27 * 1.4 * 0.8);
    expect(ulo.r as number).toBeLessThan(27 * 1.4 * 1.3);
    expect((await callsOf(page, "box_at"))[0].args).toEqual({ x: 0, y: 0, w: 0, h: 0 });
  });

  it("is transparent outside the canvas", async () => {
    await emit(page, "ulo:state", { state: "idle" });
    const png = await page.screenshot({ omitBackground: true });
    const canvas = await page.$eval("canvas.ulo", (c) => {
      const r = c.getBoundingClientRect();
      return { x: r.left, y: r.top, w: r.width, h: r.height };
    });
    const outside: [number, number][] = [];
    for (let y = 4; y < 720; y += 37)
      for (let x = 4; x < 1280; x += 41)
        if (x < canvas.x || x >= canvas.x + canvas.w || y < canvas.y || y >= canvas.y + canvas.h) outside.push([x, y]);
    expect(outside.length).toBeGreaterThan(300);
    expect((await alphaAt(chrome, png, outside)).filter((a) => a !== 0)).toEqual([]);
  });

  it("listens, thinks, speaks and shows the panel", async () => {
    // From here on the screenshots show the page over a desktop-like colour.
    await page.addStyleTag({ content: "body { background: #50677d; }" });
    await emit(page, "ulo:state", { state: "listening" });
    const level = Buffer.alloc(3200);
    for (let i = 0; i < 1600; i++) level.writeInt16LE(Math.round(Math.sin(i / 5) * 12000), i * 2);
    await emit(page, "ulo:mic", { data: level.toString("base64"), rate: 16000 });
    await emit(page, "ulo:draft", { text: "Send Anna a note that the review moves to Thursday" });
    await page.waitForSelector(".draft .caret-live");
    await settle(page);
    await page.screenshot({ path: `${results}turn-1-listening.png` });
    await emit(page, "ulo:state", { state: "thinking" });
    await emit(page, "ulo:draft", { text: "" });
    await emit(page, "ulo:line", { text: "Looking up Anna" });
    await emit(page, "ulo:panel", { kind: "acting", text: "contacts.search(\"Anna\")" });
    await emit(page, "ulo:lines", [
      { id: "w1", description: "working", name: "Inbox", last: "sorting 12 new mails" },
      { id: "w2", description: "needs you", name: "Calendar", need: "approve the Thursday slot", unread: 2 },
    ]);
    await emit(page, "ulo:state", { state: "speaking" });
    const chunks = speech();
    for (const data of chunks) await emit(page, "ulo:audio", { gen: 5, data });
    await emit(page, "ulo:panel", {
      kind: "reply",
      text: "I found **Anna Berg**. I'll write her that the review moves to *Thursday* at `14:00`.",
    });
    await emit(page, "ulo:audio-end", { gen: 5 });
    await page.waitForSelector(".panel-reply strong");
    await settle(page);
    await page.screenshot({ path: `${results}turn-2-speaking.png` });
    expect(await lastCall(page, "playback_done", () => true)).toEqual({ gen: 5 });

    await lastCall(page, "bubbles_at", (a) => (a.areas as Rect[]).length === 1);
    // The ulo drifts, so read the last report and the DOM in the same script turn.
    const [sent, dom] = await page.evaluate(() => {
      const calls = (window as unknown as { __mock: { calls: Call[] } }).__mock.calls.filter((c) => c.command === "bubbles_at");
      const p = document.querySelector<HTMLElement>(".panel")!;
      return [calls.at(-1)!.args.areas, [{ x: p.offsetLeft, y: p.offsetTop, w: p.offsetWidth, h: p.offsetHeight }]];
    });
    expect(sent).toEqual(dom);
  });

  it("shows the waiting action, reports its box, and answers with Yes", async () => {
    await emit(page, "ulo:pending", {
      action: {
        id: "act-9",
        tool: "mail",
        target: "anna.berg@example.com",
        lang: "en",
        text: "",
        subject: "",
        editable: true,
        markdown: false,
        line: "Send the mail to Anna?",
        sends: [
          {
            tool: "mail",
            target: "anna.berg@example.com",
            lang: "en",
            subject: "Review moves to Thursday",
            text: "Hi Anna,\n\nthe review moves to **Thursday at 14:00**.\n\n- same room\n- same agenda\n\nSee you then!",
            editable: true,
            markdown: true,
          },
          { tool: "chat", target: "#team", lang: "fi?", subject: "", text: "Katselmointi siirtyy torstaille.", editable: false, markdown: false },
        ],
      },
    });
    await emit(page, "ulo:state", { state: "needs-you" });
    await emit(page, "ulo:line", { text: "Send the mail to Anna?" });
    await page.waitForSelector(".confirm .confirm-yes");
    expect(await page.$(".panel")).toBeNull();
    const box = await domRect(page, ".confirm");
    await lastCall(page, "box_at", (a) => a.w === box.w && a.h === box.h);
    const [sentBox, domBox] = await page.evaluate(() => {
      const calls = (window as unknown as { __mock: { calls: Call[] } }).__mock.calls.filter((c) => c.command === "box_at");
      const p = document.querySelector<HTMLElement>(".confirm")!;
      return [calls.at(-1)!.args, { x: p.offsetLeft, y: p.offsetTop, w: p.offsetWidth, h: p.offsetHeight }];
    });
    expect(sentBox).toEqual(domBox);
    await settle(page);
    await page.screenshot({ path: `${results}turn-3-confirm.png` });

    // Only the edit fields can be selected.
    await page.click(".confirm-edit");
    await page.waitForSelector("textarea.confirm-field");
    await settle(page);
    await page.screenshot({ path: `${results}turn-4-edit.png` });
    const b = (await (await page.$(".confirm-to"))!.boundingBox())!;
    await page.mouse.move(b.x + 2, b.y + b.height / 2);
    await page.mouse.down();
    await page.mouse.move(b.x + b.width - 2, b.y + b.height / 2, { steps: 5 });
    await page.mouse.up();
    expect(await page.evaluate(() => window.getSelection()!.toString())).toBe("");
    const field = (await (await page.$("textarea.confirm-field"))!.boundingBox())!;
    await page.mouse.click(field.x + 20, field.y + 12, { clickCount: 3 });
    expect(
      await page.$eval("textarea.confirm-field", (t) => (t as HTMLTextAreaElement).selectionEnd - (t as HTMLTextAreaElement).selectionStart),
    ).toBeGreaterThan(0);
    expect(
      await page.evaluate(() =>
        [...document.querySelectorAll("*")]
          .filter((el) => {
            const s = getComputedStyle(el);
            return (s.userSelect || s.webkitUserSelect) === "text";
          })
          .map((el) => el.className),
      ),
    ).toEqual(["confirm-field confirm-field-subject", "confirm-field"]);
    await page.keyboard.press("Escape");
    await page.waitForSelector("textarea", { state: "detached" });
    expect((await callsOf(page, "gate_editing")).map((c) => c.args)).toEqual([{ on: true }, { on: false }]);

    await page.click(".confirm-yes");
    expect(await lastCall(page, "gate_click", () => true)).toEqual({ send: true });
    const logs = (await callsOf(page, "js_log")).map((c) => c.args.message);
    expect(logs).toContain("press while the box is up: Yes Alt+Y");
    await emit(page, "ulo:panel", { kind: "reply", text: "Sent." });
    await emit(page, "ulo:pending", {});
    await emit(page, "ulo:state", { state: "idle" });
    await page.waitForSelector(".confirm", { state: "detached" });
    expect(await lastCall(page, "box_at", () => true)).toEqual({ x: 0, y: 0, w: 0, h: 0 });
    await settle(page);
    await page.screenshot({ path: `${results}turn-5-done.png` });
    expect(errors).toEqual([]);
  });

  it("wraps a long unbroken word instead of widening a box", async () => {
    const word = "x".repeat(400);
    await emit(page, "ulo:panel", { kind: "reply", text: word });
    await emit(page, "ulo:state", { state: "thinking" });
    await emit(page, "ulo:line", { text: `status ${word}` });
    for (const sel of [".draft"]) {
      await page.waitForSelector(sel);
      const [scroll, client, width] = await page.$eval(sel, (el) => [el.scrollWidth, el.clientWidth, (el as HTMLElement).offsetWidth]);
      expect(width).toBe(420);
      expect(scroll).toBeLessThanOrEqual(client);
    }
    await page.click(".draft");
    await page.waitForSelector(".panel-reply");
    const [scroll, client, width] = await page.$eval(".panel", (el) => [el.scrollWidth, el.clientWidth, (el as HTMLElement).offsetWidth]);
    expect(width).toBe(420);
    expect(scroll).toBeLessThanOrEqual(client);
    await settle(page);
    await page.screenshot({ path: `${results}turn-6-long-word.png` });
  });

  it("ends a note: the saved note's reply takes the draft's place", async () => {
    await emit(page, "ulo:state", { state: "listening" });
    await emit(page, "ulo:draft", { text: "Note line 1.\nNote line 2." });
    await page.waitForSelector(".draft .caret-live");
    await emit(page, "ulo:state", { state: "thinking" });
    await emit(page, "ulo:state", { state: "acting" });
    await emit(page, "ulo:line", { text: "Saving the note" });
    await emit(page, "ulo:panel", { kind: "acting", text: "Saving the note" });
    await page.waitForSelector(".draft .caret:not(.caret-live)");
    expect(await page.$(".panel")).toBeNull();
    await emit(page, "ulo:state", { state: "speaking" });
    await emit(page, "ulo:line", { text: "The note is saved." });
    await emit(page, "ulo:panel", { kind: "reply", text: "The note is saved." });
    await page.waitForSelector(".draft", { state: "detached", timeout: 3000 });
    expect(await page.$eval(".panel-reply", (e) => e.textContent)).toBe("The note is saved.");
    // The panel's area is the one reported now, in the draft's place.
    const panel = await domRect(page, ".panel");
    await lastCall(page, "bubbles_at", (a) => (a.areas as Rect[]).length === 1 && (a.areas as Rect[])[0].h === panel.h);
    await settle(page);
    await page.screenshot({ path: `${results}turn-7-note-saved.png` });
    expect(errors).toEqual([]);
  });
});
