// The round window's page: listens to the native side's events, drives the renderer,
// the speech player and the three boxes, and calls the program's commands. The page's state is
// one value that only `pageReducer` changes; the bridge's events and the user's clicks are its
// actions.
import { useCallback, useEffect, useLayoutEffect, useReducer, useRef, type ReactNode } from 'react';
import { invoke, listen, type EventName } from './bridge';
import { UloRenderer, type UloRendererApi } from './UloRenderer';
import { SpeechPlayer, type SpeechPlayerApi } from './SpeechPlayer';
import { DraftBox, DRAFT_FADE_MS, DRAFT_IDLE_MS, DRAFT_TYPED_MS, draftMayRest } from './DraftBox';
import {
  GateBox,
  collectEdits,
  editDraftsFor,
  editsValid,
  shownSends,
  type EditDraft,
  type EditDrafts,
} from './GateBox';
import {
  PanelBox,
  applyPanelSignal,
  applyTask,
  boxRects,
  dropTaskBubbles,
  keepNeedsAndTask,
  markSeen,
  placeBox,
  pruneSeen,
  visibleLines,
  type Area,
  type Bubble,
  type PanelPayload,
} from './PanelBox';
import type { LineRecord, PendingAction, UloGeometry } from './records';

/** What the page asks of the renderer (the frame cost report and the first frame's word are
 *  optional). */
export type RendererLike = Partial<Pick<UloRendererApi, 'onFrameCost' | 'setKeepOut' | 'onShown'>> & Pick<
  UloRendererApi,
  | 'setState'
  | 'setMode'
  | 'setTask'
  | 'pushMic'
  | 'setOutput'
  | 'setLine'
  | 'setDev'
  | 'setSize'
  | 'setCursorInside'
  | 'setRingBlocked'
  | 'setCompact'
  | 'destroy'
  | 'onMove'
  | 'onTap'
  | 'onBall'
  | 'onFeedback'
  | 'onContextMenu'
>;

/** What the page asks of the speech player. */
export type PlayerLike = Pick<SpeechPlayerApi, 'analyser' | 'push' | 'end' | 'stop' | 'destroy' | 'wake'>;

export const PANEL_KEEP_MS = 8_000;
export const TASK_KEEP_MS = 15_000;
export const CAPTION_MAX = 48;

export const EVENTS = [
  'ulo:mic',
  'ulo:state',
  'ulo:panel',
  'ulo:pending',
  'ulo:task',
  'ulo:lines',
  'ulo:draft',
  'ulo:typed',
  'ulo:line',
  'ulo:mode',
  'ulo:cursor',
  'ulo:dev',
  'ulo:size',
  'ulo:compact',
  'ulo:audio',
  'ulo:audio-end',
  'ulo:audio-stop',
] as const satisfies readonly EventName[];

export type UloEvent = (typeof EVENTS)[number];

const noop = () => {};
const str = (v: unknown): string => (typeof v === 'string' ? v : '');
const field = (payload: unknown, key: string): unknown =>
  payload !== null && typeof payload === 'object' ? (payload as Record<string, unknown>)[key] : undefined;

/** Signed 16-bit little-endian samples from base64; a trailing odd byte is dropped. */
export function decodeMic(data: string): Int16Array {
  let bin: string;
  try {
    bin = atob(data);
  } catch {
    return new Int16Array(0);
  }
  const n = bin.length >> 1;
  const out = new Int16Array(n);
  for (let i = 0; i < n; i++) {
    const v = bin.charCodeAt(2 * i) | (bin.charCodeAt(2 * i + 1) << 8);
    out[i] = v >= 0x8000 ? v - 0x10000 : v;
  }
  return out;
}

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

function jsonText(v: unknown): string {
  try {
    const s = JSON.stringify(v);
    return typeof s === 'string' ? s : '';
  } catch {
    return '';
  }
}

/** The text that a console call sends on to the native log. */
export function consoleMessage(args: readonly unknown[]): string {
  return args
    .map((a) => {
      if (a instanceof Error) return `${a.message}\n${a.stack ?? ''}`;
      if (typeof a === 'string') return a;
      return jsonText(a);
    })
    .join(' ');
}

function sendLog(level: 'log' | 'warn' | 'error', args: readonly unknown[]): void {
  // A failing js_log must never be logged again, or the forwarding would feed itself.
  try {
    void invoke('js_log', { level, message: consoleMessage(args) }).catch(noop);
  } catch {
    /* ignored */
  }
}

/** Sends console output, uncaught errors and unhandled rejections to the native log. Returns the undo. */
export function forwardConsole(target: Window = window, con: Console = console): () => void {
  const levels = ['log', 'warn', 'error'] as const;
  const originals = levels.map((level) => con[level]);
  levels.forEach((level, k) => {
    const own = originals[k];
    con[level] = (...args: unknown[]) => {
      own.apply(con, args);
      sendLog(level, args);
    };
  });
  const onError = (e: ErrorEvent) => sendLog('error', [e.message, e.error]);
  const onRejection = (e: PromiseRejectionEvent) => sendLog('error', ['unhandled rejection', e.reason]);
  target.addEventListener('error', onError);
  target.addEventListener('unhandledrejection', onRejection);
  return () => {
    levels.forEach((level, k) => {
      con[level] = originals[k];
    });
    target.removeEventListener('error', onError);
    target.removeEventListener('unhandledrejection', onRejection);
  };
}

/** What a press logs while the confirmation box is up. */
export function pressTarget(target: EventTarget | null): string {
  if (!(target instanceof Element)) return 'nothing';
  const button = target.closest('button');
  if (button) return button.textContent ?? '';
  const cls = target.getAttribute('class');
  if (cls) return cls;
  return target.tagName || 'nothing';
}

export function errorText(err: unknown): string {
  if (typeof err === 'string') return err;
  if (err instanceof Error) return err.message;
  const s = jsonText(err);
  return s !== '' ? s : String(err);
}

export interface UloAppProps {
  createRenderer?: (canvas: HTMLCanvasElement) => RendererLike;
  createPlayer?: (done: (gen: number) => void) => PlayerLike;
}

type Clicking = 'yes' | 'no' | null;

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
  };
}

export type PageAction =
  | { type: 'state'; state: string }
  | { type: 'panel'; payload: PanelPayload }
  | { type: 'pending'; action: PendingAction | null }
  | { type: 'task'; running: boolean; line: string }
  | { type: 'lines'; list: LineRecord[] }
  | { type: 'draft'; text: string }
  | { type: 'line'; text: string }
  | { type: 'draftOut'; out: boolean }
  | { type: 'clearDraft' }
  | { type: 'keepNeedsAndTask' }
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
      if (a.state === 'listening') n = { ...n, draft: '', draftOut: false, bubbles: keepNeedsAndTask(n.bubbles) };
      return n;
    }
    case 'panel':
      return { ...s, bubbles: applyPanelSignal(s.bubbles, a.payload) };
    case 'pending':
      return { ...s, pending: a.action, clicking: null, draft: a.action ? '' : s.draft };
    case 'task':
      return {
        ...s,
        taskRuns: a.running,
        lookSeq: s.lookSeq + 1,
        bubbles: applyTask(s.bubbles, { running: a.running, line: a.line }, s.lines),
      };
    case 'lines':
      return {
        ...s,
        lines: a.list,
        seen: pruneSeen(a.list, s.seen),
        lookSeq: s.lookSeq + 1,
        bubbles: dropTaskBubbles(s.bubbles),
      };
    case 'draft': {
      const n = { ...s, draftOut: false, draft: a.text, draftMarkdown: false };
      return a.text !== '' ? { ...n, caption: '', captionSeq: s.captionSeq + 1 } : n;
    }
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
    case 'draftOut':
      return { ...s, draftOut: a.out };
    case 'clearDraft':
      return { ...s, draft: '', draftOut: false };
    case 'keepNeedsAndTask':
      return { ...s, bubbles: keepNeedsAndTask(s.bubbles) };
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

export function UloApp(props: UloAppProps): ReactNode {
  const [state, dispatch] = useReducer(pageReducer, undefined, () =>
    initialPageState(window.innerWidth, window.innerHeight),
  );
  const { draft, draftMarkdown, draftOut, ballsOpen, bubbles, lines, seen, pending, clicking } = state;
  const { editDrafts, editError, saving, geometry, win } = state;
  const listening = state.raw === 'listening';
  const busy = state.raw !== 'idle' && state.raw !== 'listening';
  const needsYou = state.raw === 'needs-you';

  const canvasRef = useRef<HTMLCanvasElement | null>(null);
  const rendererRef = useRef<RendererLike | null>(null);
  const draftEl = useRef<HTMLDivElement | null>(null);
  const panelEl = useRef<HTMLDivElement | null>(null);
  const boxObserver = useRef<ResizeObserver | null>(null);
  const factories = useRef(props);

  const gateUp = gateIsUp(state);

  const sendRects = useCallback(() => {
    void invoke('bubbles_at', { areas: boxRects(draftEl.current, panelEl.current, ballsOpen) }).catch(noop);
  }, [ballsOpen]);
  // The boxes' size observer is made once; it reports with the areas of the latest render.
  const latestSendRects = useRef(sendRects);
  latestSendRects.current = sendRects;

  // Start: renderer, player, callbacks, the 17 registrations that feed the reducer, then the
  // start-up queries. What a handler does to the renderer or the player depends only on its
  // event; what depends on the page's state is the reducer's, and reaches the renderer below.
  useEffect(() => {
    const { createRenderer = (c) => new UloRenderer(c), createPlayer = (done) => new SpeechPlayer(done) } =
      factories.current;
    let alive = true;
    let unlistens: (() => void)[] | null = null;
    const timers = { panel: 0, task: 0, draft: 0 };
    const clear = (name: keyof typeof timers) => {
      if (timers[name]) clearTimeout(timers[name]);
      timers[name] = 0;
    };

    const renderer = createRenderer(canvasRef.current!);
    rendererRef.current = renderer;
    // Making the player's audio context holds the page's only thread for a tenth of a second and
    // more: it is made once the first frame is on its way to the screen (at once when the
    // renderer cannot tell), or sooner when speech or a turn comes first.
    let player: PlayerLike | null = null;
    const thePlayer = (): PlayerLike => {
      if (!player) {
        player = createPlayer((gen) => void invoke('playback_done', { gen }).catch(noop));
        renderer.setOutput(player.analyser);
      }
      return player;
    };
    if (renderer.onShown) {
      renderer.onShown(() => {
        if (alive) thePlayer();
      });
    } else {
      thePlayer();
    }

    const logged = (cmd: string) => (err: unknown) => console.error(cmd, err);
    renderer.onMove((x, y, r, hitR) => {
      dispatch({ type: 'geometry', x, y, r, ballsOpen: hitR > r + 0.5 });
      void invoke('ulo_at', { x, y, r: hitR * 1.4 }).catch(noop);
    });
    renderer.onTap(() => void invoke('ulo_tap', {}).catch(logged('ulo_tap')));
    renderer.onBall((mode) => void invoke('mode_set', { mode }).catch(logged('mode_set')));
    renderer.onFeedback(() => void invoke('feedback_click', {}).catch(logged('feedback_click')));
    // Once per idle spell: what the measuring tools read of the page's own frame.
    renderer.onFrameCost?.((ms, frames) =>
      console.log(`frame script: ${ms.toFixed(3)} ms on average over ${frames} idle frames`),
    );

    const keepLater = (name: 'panel' | 'task', ms: number) => {
      clear(name);
      timers[name] = window.setTimeout(() => {
        timers[name] = 0;
        dispatch({ type: 'keepNeedsAndTask' });
      }, ms);
    };

    const handlers: Record<UloEvent, (payload: unknown) => void> = {
      'ulo:mic': (p) => {
        const rate = field(p, 'rate');
        renderer.pushMic(decodeMic(str(field(p, 'data'))), typeof rate === 'number' ? rate : undefined);
      },
      'ulo:state': (p) => {
        const name = str(field(p, 'state'));
        // A reply follows what is heard: the player's context wakes while the user still speaks.
        if (name === 'listening' || name === 'thinking') thePlayer().wake?.();
        if (name === 'listening') {
          clear('draft');
          clear('panel');
        }
        dispatch({ type: 'state', state: name });
      },
      'ulo:panel': (p) => {
        dispatch({ type: 'panel', payload: { kind: str(field(p, 'kind')), text: str(field(p, 'text')) } });
        keepLater('panel', PANEL_KEEP_MS);
      },
      'ulo:pending': (p) => {
        const action = field(p, 'action');
        dispatch({ type: 'pending', action: action !== null && typeof action === 'object' ? (action as PendingAction) : null });
      },
      'ulo:task': (p) => {
        const running = field(p, 'running') === true;
        const line = str(field(p, 'line'));
        renderer.setTask(running);
        dispatch({ type: 'task', running, line });
        clear('task');
        if (!running && line !== '') keepLater('task', TASK_KEEP_MS);
      },
      'ulo:lines': (p) => dispatch({ type: 'lines', list: Array.isArray(p) ? (p as LineRecord[]) : [] }),
      'ulo:draft': (p) => {
        clear('draft');
        dispatch({ type: 'draft', text: str(field(p, 'text')) });
      },
      'ulo:typed': () => {
        clear('draft');
        timers.draft = window.setTimeout(() => {
          dispatch({ type: 'draftOut', out: true });
          timers.draft = window.setTimeout(() => {
            timers.draft = 0;
            dispatch({ type: 'clearDraft' });
          }, DRAFT_FADE_MS);
        }, DRAFT_TYPED_MS);
      },
      'ulo:line': (p) => dispatch({ type: 'line', text: str(field(p, 'text')) }),
      'ulo:mode': (p) => renderer.setMode(str(field(p, 'mode'))),
      'ulo:cursor': (p) => renderer.setCursorInside(field(p, 'inside') === true),
      'ulo:dev': (p) => renderer.setDev(field(p, 'dev') === true),
      'ulo:size': (p) => {
        const size = field(p, 'size');
        if (typeof size === 'number') renderer.setSize(size);
      },
      'ulo:compact': (p) => renderer.setCompact(field(p, 'on') === true),
      'ulo:audio': (p) => thePlayer().push(Number(field(p, 'gen')), str(field(p, 'data'))),
      'ulo:audio-end': (p) => thePlayer().end(Number(field(p, 'gen'))),
      // Without a player nothing plays.
      'ulo:audio-stop': () => player?.stop(),
    };

    const registrations: Promise<() => unknown>[] = EVENTS.map((name) => {
      try {
        return Promise.resolve(listen(name, (event: { payload: unknown }) => handlers[name](event?.payload)));
      } catch (err) {
        return Promise.reject(err);
      }
    });
    renderer.onContextMenu(() => void invoke('show_pages', { page: 'connect' }).catch(logged('show_pages')));

    Promise.all(registrations).then(
      (fns) => {
        if (!alive) {
          for (const f of fns) void Promise.resolve(f()).catch(noop);
          return;
        }
        unlistens = fns;
        for (const cmd of ['mode_now', 'pending_now', 'dev_now'] as const) void invoke(cmd, {}).catch(noop);
        void invoke('ulo_size_get', {}).then((n) => {
          if (alive && typeof n === 'number' && Number.isFinite(n) && n > 0) renderer.setSize(n);
        }, noop);
        void invoke('compact_get', {}).then((on) => {
          if (alive && typeof on === 'boolean') renderer.setCompact(on);
        }, noop);
      },
      // Nothing is queried and nothing is forgotten later; the failure goes to the log.
      (reason) => sendLog('error', ['unhandled rejection', reason]),
    );

    return () => {
      alive = false;
      clear('panel');
      clear('task');
      clear('draft');
      renderer.destroy();
      rendererRef.current = null;
      player?.destroy();
      if (unlistens) for (const f of unlistens) void Promise.resolve(f()).catch(noop);
      boxObserver.current?.disconnect();
      boxObserver.current = null;
      void invoke('bubbles_at', { areas: [] }).catch(noop);
    };
  }, []);

  // The reducer's word to the renderer: the look after every state, task and lines event, the
  // caption after every line and draft that sets it.
  const look = rendererState(state.raw, state.taskRuns, state.lines);
  useLayoutEffect(() => {
    if (state.lookSeq > 0) rendererRef.current?.setState(look);
    // Keyed on the count alone: every event sets the look again, even an unchanged one.
  }, [state.lookSeq]);
  useLayoutEffect(() => {
    if (state.captionSeq > 0) rendererRef.current?.setLine(state.caption);
  }, [state.captionSeq]);
  useEffect(() => {
    if (state.editClosed > 0) void invoke('gate_editing', { on: false }).catch((err) => console.error('gate_editing', err));
  }, [state.editClosed]);

  // The mode balls cannot open while the confirmation box is up.
  useEffect(() => {
    rendererRef.current?.setRingBlocked(gateUp);
  }, [pending, needsYou, gateUp]);

  // The window's size places the boxes.
  useEffect(() => {
    const onResize = () => dispatch({ type: 'win', W: window.innerWidth, H: window.innerHeight });
    window.addEventListener('resize', onResize);
    return () => window.removeEventListener('resize', onResize);
  }, []);

  // While the box is up, every press is logged with what it hit.
  useEffect(() => {
    if (!gateUp) return;
    const onPress = (e: Event) => console.log(`press while the box is up: ${pressTarget(e.target)}`);
    window.addEventListener('pointerdown', onPress, true);
    return () => window.removeEventListener('pointerdown', onPress, true);
  }, [gateUp]);

  // A draft that rests unchanged fades after a quiet spell.
  useEffect(() => {
    if (!draftMayRest(draft, listening, busy, gateUp)) return;
    let fading = false;
    let timer = window.setTimeout(() => {
      fading = true;
      dispatch({ type: 'draftOut', out: true });
      timer = window.setTimeout(() => {
        fading = false;
        dispatch({ type: 'clearDraft' });
      }, DRAFT_FADE_MS);
    }, DRAFT_IDLE_MS);
    return () => {
      clearTimeout(timer);
      // A fade cut short by a change leaves the box visible again.
      if (fading) dispatch({ type: 'draftOut', out: false });
    };
  }, [draft, listening, busy, gateUp]);

  const visible = visibleLines(lines, seen);
  const draftShown = draft !== '';
  const panelShown = !draftShown && !gateUp && (bubbles.length > 0 || visible.length > 0);

  // The clickable areas of the draft box and the panel.
  useLayoutEffect(() => {
    sendRects();
  }, [sendRects, draftShown, panelShown, geometry.x, geometry.y, geometry.r, win.W, win.H, ballsOpen]);

  // Either box changing size, and the window resizing, report the areas again.
  useEffect(() => {
    window.addEventListener('resize', sendRects);
    return () => window.removeEventListener('resize', sendRects);
  }, [sendRects]);

  const observeBox = useCallback(
    (slot: { current: HTMLDivElement | null }) => (node: HTMLDivElement | null) => {
      if (typeof ResizeObserver !== 'undefined') {
        if (!boxObserver.current) {
          const seenOnce = new WeakSet<Element>();
          boxObserver.current = new ResizeObserver((entries) => {
            let changed = false;
            for (const e of entries) {
              // The first call for a box only repeats what the layout report sent.
              if (seenOnce.has(e.target)) changed = true;
              else seenOnce.add(e.target);
            }
            if (changed) latestSendRects.current();
          });
        }
        if (slot.current && slot.current !== node) boxObserver.current.unobserve(slot.current);
        if (node) boxObserver.current.observe(node);
      }
      slot.current = node;
    },
    [],
  );
  const draftRef = useRef(observeBox(draftEl)).current;
  const panelRef = useRef(observeBox(panelEl)).current;

  const cancelEdit = () => {
    dispatch({ type: 'cancelEdit' });
    void invoke('gate_editing', { on: false }).catch((err) => console.error('gate_editing', err));
  };

  const startEdit = () => {
    if (clicking !== null || !pending || !needsYou) return;
    dispatch({ type: 'startEdit' });
    void invoke('gate_editing', { on: true }).catch((err) => console.error('gate_editing', err));
  };

  const save = () => {
    const sends = pending ? shownSends(pending) : [];
    if (editDrafts === null || saving || !editsValid(sends, editDrafts)) return;
    const edits = collectEdits(sends, editDrafts);
    if (edits.length === 0) {
      cancelEdit();
      return;
    }
    const seq = state.editSeq;
    dispatch({ type: 'saving' });
    invoke('gate_edit', { edits }).then(
      () => dispatch({ type: 'saved', seq }),
      (err) => dispatch({ type: 'saveFailed', seq, error: errorText(err) }),
    );
  };

  const answer = (send: boolean) => {
    if (clicking !== null) return;
    dispatch({ type: 'clicking', send });
    invoke('gate_click', { send })
      .catch((err) => console.error('gate_click', err))
      .finally(() => dispatch({ type: 'clicked' }));
  };

  const place = placeBox(win.W, win.H, geometry);
  // The ulo's drawing keeps to its side of the boxes shown beside it.
  const boxesShown = draftShown || panelShown || gateUp;
  const keepEdge = place.top ?? win.H - (place.bottom ?? 0);
  const keepSide = place.top !== undefined ? 'below' : 'above';
  useEffect(() => {
    rendererRef.current?.setKeepOut?.(boxesShown ? { edge: keepEdge, boxes: keepSide } : null);
  }, [boxesShown, keepEdge, keepSide]);

  return (
    <>
      {draftShown && (
        <DraftBox
          text={draft}
          markdown={draftMarkdown}
          out={draftOut}
          listening={listening}
          placement={place}
          ballsOpen={ballsOpen}
          boxRef={draftRef}
          onClear={() => dispatch({ type: 'clearDraft' })}
        />
      )}
      <GateBox
        pending={pending}
        needsYou={needsYou}
        geometry={geometry}
        width={win.W}
        height={win.H}
        clicking={clicking}
        editDrafts={editDrafts}
        editError={editError}
        saving={saving}
        onAnswer={answer}
        onStartEdit={startEdit}
        onCancelEdit={cancelEdit}
        onSave={save}
        onDraftChange={(index: number, d: EditDraft) => dispatch({ type: 'editChange', index, draft: d })}
        onRect={(a: Area) => void invoke('box_at', { ...a }).catch(noop)}
      />
      {panelShown && (
        <PanelBox
          bubbles={bubbles}
          lines={visible}
          placement={place}
          ballsOpen={ballsOpen}
          boxRef={panelRef}
          onPanelClick={(shown) => dispatch({ type: 'panelClick', shown })}
          onOpen={() => void invoke('show_pages', { page: 'live' }).catch((err) => console.error('show_pages', err))}
        />
      )}
      <canvas className="ulo" ref={canvasRef} />
    </>
  );
}
