// The round window's page as one value and its one step: the native side's events and the user's
// clicks are actions, `pageReducer` gives the state after each, and what the renderer is told is
// read off the state by `rendererView`. Nothing here touches the page, the bridge or a timer.
import { editDraftsFor, shownSends, type EditDraft, type EditDrafts } from './GateBox';
import {
  applyPanelSignal,
  applyTask,
  dropTaskBubbles,
  keepNeedsAndTask,
  markSeen,
  placeBox,
  pruneSeen,
  visibleLines,
  type Bubble,
  type PanelPayload,
  type Placement,
} from './PanelBox';
import type { KeepOut } from './UloModel';
import type { LineRecord, PendingAction, UloGeometry } from './records';

export const PANEL_KEEP_MS = 8_000;
export const TASK_KEEP_MS = 15_000;
export const CAPTION_MAX = 48;

/** The look handed to the renderer. */
export function rendererState(raw: string, taskRuns: boolean, lines: readonly LineRecord[] | null): string {
  if (raw === 'idle' && (taskRuns || (lines ?? []).some((l) => l.description === 'working'))) return 'acting';
  return raw === 'needs-you' ? 'needs' : raw;
}

export interface LineContext {
  gateUp: boolean;
  busy: boolean;
  speaking: boolean;
  draftText: string;
}

export interface LineDecision {
  /** The caption's text; empty hides it. */
  caption: string;
  /** Set when the line goes to the draft box instead. */
  draft?: { text: string; markdown: boolean };
}

/** Where a "ulo:line" goes: the caption, or the draft box when it is too long while busy. */
export function longLineRule(text: string, c: LineContext): LineDecision {
  if (!c.gateUp && c.busy && text.length > CAPTION_MAX) return { caption: '', draft: { text, markdown: c.speaking } };
  return { caption: c.gateUp || c.draftText !== '' ? '' : text };
}

type Clicking = 'yes' | 'no' | null;

/** A value that the renderer is told again at every event that carries it, even an unchanged one:
 *  `seq` counts those events. */
export interface Told<T> {
  value: T;
  seq: number;
}

const tell = <T>(prev: Told<T> | null, value: T): Told<T> => ({ value, seq: (prev?.seq ?? 0) + 1 });

/** The page's timers. */
export type TimerName = 'panel' | 'task' | 'typed';

/** Everything the page holds: one value, changed only by `pageReducer`. */
export interface PageState {
  /** The native state as it came ("idle", "listening", "needs-you" ...). */
  raw: string;
  taskRuns: boolean;
  lines: LineRecord[] | null;
  seen: ReadonlyMap<string, string>;
  bubbles: Bubble[];
  draft: string;
  draftMarkdown: boolean;
  draftOut: boolean;
  pending: PendingAction | null;
  /** The yes or no whose gate_click is in flight. */
  clicking: Clicking;
  editDrafts: EditDrafts | null;
  editError: string;
  saving: boolean;
  /** Counts the edits begun and ended: an answer to gate_edit counts only for its own edit. */
  editSeq: number;
  ballsOpen: boolean;
  geometry: UloGeometry;
  win: { W: number; H: number };
  /** What the renderer is told, as data: its look is set again at every change of lookSeq, its
   *  caption at every change of captionSeq, and gate_editing is ended at every change of
   *  editClosed (an edit that the save closed). */
  lookSeq: number;
  caption: string;
  captionSeq: number;
  editClosed: number;
  /** The task flag is told at every change of taskSeq. */
  taskSeq: number;
  /** What only the renderer reads; null until an event or a start-up answer brought it. */
  mode: Told<string> | null;
  dev: Told<boolean> | null;
  size: Told<number> | null;
  compact: Told<boolean> | null;
  cursor: Told<boolean> | null;
  /** The timers as data, each run by its own hook: 0 while it is stopped, a number not used
   *  before whenever it starts again. A timer's firing counts only for the start it came from. */
  timers: Readonly<Record<TimerName, number>>;
  timerSerial: number;
}

export function initialPageState(W: number, H: number): PageState {
  return {
    raw: 'idle',
    taskRuns: false,
    lines: null,
    seen: new Map(),
    bubbles: [],
    draft: '',
    draftMarkdown: false,
    draftOut: false,
    pending: null,
    clicking: null,
    editDrafts: null,
    editError: '',
    saving: false,
    editSeq: 0,
    ballsOpen: false,
    geometry: { x: 0, y: 0, r: 0 },
    win: { W, H },
    lookSeq: 0,
    caption: '',
    captionSeq: 0,
    editClosed: 0,
    taskSeq: 0,
    mode: null,
    dev: null,
    size: null,
    compact: null,
    cursor: null,
    timers: { panel: 0, task: 0, typed: 0 },
    timerSerial: 0,
  };
}

export type PageAction =
  | { type: 'state'; state: string }
  | { type: 'panel'; payload: PanelPayload }
  | { type: 'pending'; action: PendingAction | null }
  | { type: 'task'; running: boolean; line: string }
  | { type: 'lines'; list: LineRecord[] }
  | { type: 'draft'; text: string }
  | { type: 'typed' }
  | { type: 'line'; text: string }
  | { type: 'mode'; mode: string }
  | { type: 'cursor'; inside: boolean }
  | { type: 'dev'; on: boolean }
  | { type: 'size'; size: number }
  | { type: 'compact'; on: boolean }
  | { type: 'draftOut'; out: boolean }
  | { type: 'clearDraft' }
  | { type: 'keepNeedsAndTask' }
  /** A timer fired: `then` applies if the timer was not stopped or started again since `token`. */
  | { type: 'timer'; timer: TimerName; token: number; then: PageAction }
  | { type: 'geometry'; x: number; y: number; r: number; ballsOpen: boolean }
  | { type: 'win'; W: number; H: number }
  | { type: 'panelClick'; shown: LineRecord[] }
  | { type: 'clicking'; send: boolean }
  | { type: 'clicked' }
  | { type: 'startEdit' }
  | { type: 'cancelEdit' }
  | { type: 'editChange'; index: number; draft: EditDraft }
  | { type: 'saving' }
  | { type: 'saved'; seq: number }
  | { type: 'saveFailed'; seq: number; error: string };

/** Whether the confirmation box is up: an action waits and the native side needs the user. */
export const gateIsUp = (s: PageState): boolean => s.pending !== null && s.raw === 'needs-you';

const withoutEdit = (s: PageState): PageState => ({
  ...s,
  editSeq: s.editSeq + 1,
  editDrafts: null,
  editError: '',
  saving: false,
});

/** The state with `name` started again (true) or stopped (false). */
function withTimer(s: PageState, name: TimerName, run: boolean): PageState {
  const serial = run ? s.timerSerial + 1 : s.timerSerial;
  return { ...s, timers: { ...s.timers, [name]: run ? serial : 0 }, timerSerial: serial };
}

/** The page's one step: the state after an event of the native side or of the user. */
export function pageReducer(s: PageState, a: PageAction): PageState {
  switch (a.type) {
    case 'state': {
      let n: PageState = { ...s, raw: a.state, lookSeq: s.lookSeq + 1 };
      if (a.state !== 'needs-you') {
        n = {
          ...n,
          pending: null,
          clicking: null,
          editSeq: s.editDrafts !== null ? s.editSeq + 1 : s.editSeq,
          editDrafts: null,
          editError: '',
          saving: false,
        };
      }
      if (a.state === 'listening') {
        n = { ...n, draft: '', draftOut: false, bubbles: keepNeedsAndTask(n.bubbles) };
        n = withTimer(withTimer(n, 'typed', false), 'panel', false);
      }
      return n;
    }
    case 'panel': {
      const n = withTimer({ ...s, bubbles: applyPanelSignal(s.bubbles, a.payload) }, 'panel', true);
      // The panel waits for the draft, and a draft that rests after its turn outlasts the reply's
      // 8 s: the turn's reply takes the draft's place, unless the draft box already shows that
      // reply (a long one moved off the caption, which grows there).
      if (a.payload.kind !== 'reply' || s.draft === '' || s.draft === a.payload.text) return n;
      return withTimer({ ...n, draft: '', draftOut: false }, 'typed', false);
    }
    case 'pending':
      return { ...s, pending: a.action, clicking: null, draft: a.action ? '' : s.draft };
    case 'task': {
      const n: PageState = {
        ...s,
        taskRuns: a.running,
        taskSeq: s.taskSeq + 1,
        lookSeq: s.lookSeq + 1,
        bubbles: applyTask(s.bubbles, { running: a.running, line: a.line }, s.lines),
      };
      // The line of a task that ended stays a while; a running task's stays as long as it runs.
      return withTimer(n, 'task', !a.running && a.line !== '');
    }
    case 'lines':
      return {
        ...s,
        lines: a.list,
        seen: pruneSeen(a.list, s.seen),
        lookSeq: s.lookSeq + 1,
        bubbles: dropTaskBubbles(s.bubbles),
      };
    case 'draft': {
      const n = withTimer({ ...s, draftOut: false, draft: a.text, draftMarkdown: false }, 'typed', false);
      return a.text !== '' ? { ...n, caption: '', captionSeq: s.captionSeq + 1 } : n;
    }
    case 'typed':
      return withTimer(s, 'typed', true);
    case 'line': {
      const d = longLineRule(a.text, {
        gateUp: gateIsUp(s),
        busy: s.raw !== 'idle' && s.raw !== 'listening',
        speaking: s.raw === 'speaking',
        draftText: s.draft,
      });
      if (d.draft) {
        return {
          ...s,
          caption: '',
          captionSeq: s.captionSeq + 1,
          draftMarkdown: d.draft.markdown,
          draftOut: false,
          draft: d.draft.text,
        };
      }
      return { ...s, caption: d.caption, captionSeq: s.captionSeq + 1 };
    }
    case 'mode':
      return { ...s, mode: tell(s.mode, a.mode) };
    case 'cursor':
      return { ...s, cursor: tell(s.cursor, a.inside) };
    case 'dev':
      return { ...s, dev: tell(s.dev, a.on) };
    case 'size':
      return { ...s, size: tell(s.size, a.size) };
    case 'compact':
      return { ...s, compact: tell(s.compact, a.on) };
    case 'draftOut':
      return { ...s, draftOut: a.out };
    case 'clearDraft':
      return { ...s, draft: '', draftOut: false };
    case 'keepNeedsAndTask':
      return { ...s, bubbles: keepNeedsAndTask(s.bubbles) };
    case 'timer':
      return s.timers[a.timer] === a.token && a.token !== 0 ? pageReducer(s, a.then) : s;
    case 'geometry': {
      const g = s.geometry;
      const same = Math.abs(a.x - g.x) < 0.5 && Math.abs(a.y - g.y) < 0.5 && Math.abs(a.r - g.r) < 0.5;
      return { ...s, geometry: same ? g : { x: a.x, y: a.y, r: a.r }, ballsOpen: a.ballsOpen };
    }
    case 'win':
      return { ...s, win: { W: a.W, H: a.H } };
    case 'panelClick':
      return { ...s, bubbles: keepNeedsAndTask(s.bubbles), seen: markSeen(a.shown, s.seen) };
    case 'clicking':
      return { ...s, clicking: a.send ? 'yes' : 'no' };
    case 'clicked':
      return { ...s, clicking: null };
    case 'startEdit':
      if (!s.pending) return s;
      return { ...s, editSeq: s.editSeq + 1, editDrafts: editDraftsFor(shownSends(s.pending)), editError: '' };
    case 'cancelEdit':
      return withoutEdit(s);
    case 'editChange':
      if (!s.editDrafts) return s;
      return { ...s, editDrafts: s.editDrafts.map((x, k) => (k === a.index ? a.draft : x)) };
    case 'saving':
      return { ...s, saving: true, editError: '' };
    case 'saved':
      return a.seq === s.editSeq ? { ...withoutEdit(s), editClosed: s.editClosed + 1 } : s;
    case 'saveFailed':
      return a.seq === s.editSeq ? { ...s, saving: false, editError: a.error } : s;
  }
}

/** Which boxes the page shows and where. */
export interface PageBoxes {
  /** The worker lines the panel shows. */
  visible: LineRecord[];
  draftShown: boolean;
  panelShown: boolean;
  gateUp: boolean;
  place: Placement;
}

export function pageBoxes(s: PageState): PageBoxes {
  const visible = visibleLines(s.lines, s.seen);
  const gateUp = gateIsUp(s);
  const draftShown = s.draft !== '';
  const panelShown = !draftShown && !gateUp && (s.bubbles.length > 0 || visible.length > 0);
  return { visible, draftShown, panelShown, gateUp, place: placeBox(s.win.W, s.win.H, s.geometry) };
}

/** Everything the renderer is told, read off the page's state: the told values as the state keeps
 *  them, and what is worked out from the state and its boxes. */
export type RendererView = Pick<
  PageState,
  'lookSeq' | 'caption' | 'captionSeq' | 'taskSeq' | 'mode' | 'dev' | 'size' | 'compact' | 'cursor'
> & {
  look: string;
  task: boolean;
  /** The mode balls cannot open while the confirmation box is up. */
  ringBlocked: boolean;
  /** The ulo's drawing keeps to its side of the boxes shown beside it. */
  keepOut: KeepOut | null;
};

export function rendererView(s: PageState, boxes: PageBoxes = pageBoxes(s)): RendererView {
  const { place, gateUp } = boxes;
  const shown = boxes.draftShown || boxes.panelShown || gateUp;
  const keepOut: KeepOut | null = shown
    ? { edge: place.top ?? s.win.H - (place.bottom ?? 0), boxes: place.top !== undefined ? 'below' : 'above' }
    : null;
  return {
    look: rendererState(s.raw, s.taskRuns, s.lines),
    lookSeq: s.lookSeq,
    caption: s.caption,
    captionSeq: s.captionSeq,
    task: s.taskRuns,
    taskSeq: s.taskSeq,
    mode: s.mode,
    dev: s.dev,
    size: s.size,
    compact: s.compact,
    cursor: s.cursor,
    ringBlocked: gateUp,
    keepOut,
  };
}

/** What the page asks of the renderer's operations, for feeding it. */
export interface RendererSink {
  setState(state: string): void;
  setTask(on: boolean): void;
  setLine(text: string): void;
  setMode(mode: string): void;
  setDev(on: boolean): void;
  setSize(size: number): void;
  setCompact(on: boolean): void;
  setCursorInside(inside: boolean): void;
  setRingBlocked(on: boolean): void;
  setKeepOut?(keep: KeepOut | null): void;
}

const sameKeep = (a: KeepOut | null, b: KeepOut | null): boolean =>
  a === b || (a !== null && b !== null && a.edge === b.edge && a.boxes === b.boxes);

/** Tells the renderer what changed from `told` (null: nothing told yet) to `next`; what no event
 *  brought yet is not told. */
export function feedRenderer(r: RendererSink, told: RendererView | null, next: RendererView): void {
  if (next.taskSeq > 0 && next.taskSeq !== told?.taskSeq) r.setTask(next.task);
  if (next.lookSeq > 0 && next.lookSeq !== told?.lookSeq) r.setState(next.look);
  if (next.captionSeq > 0 && next.captionSeq !== told?.captionSeq) r.setLine(next.caption);
  if (next.mode && next.mode !== told?.mode) r.setMode(next.mode.value);
  if (next.cursor && next.cursor !== told?.cursor) r.setCursorInside(next.cursor.value);
  if (next.dev && next.dev !== told?.dev) r.setDev(next.dev.value);
  if (next.size && next.size !== told?.size) r.setSize(next.size.value);
  if (next.compact && next.compact !== told?.compact) r.setCompact(next.compact.value);
  if (!told || told.ringBlocked !== next.ringBlocked) r.setRingBlocked(next.ringBlocked);
  if (!told || !sameKeep(told.keepOut, next.keepOut)) r.setKeepOut?.(next.keepOut);
}
