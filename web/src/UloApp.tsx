// The round window's page: listens to the native side's events, drives the renderer,
// the speech player and the three boxes, and calls the program's commands.
import { useCallback, useEffect, useLayoutEffect, useRef, useState, type ReactNode } from 'react';
import { invoke, listen } from './bridge';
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

/** What the page asks of the renderer (the frame cost report is optional). */
export type RendererLike = Partial<Pick<UloRendererApi, 'onFrameCost'>> & Pick<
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
] as const;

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

export function UloApp(props: UloAppProps): ReactNode {
  const [draft, setDraft] = useState('');
  const [draftMarkdown, setDraftMarkdown] = useState(false);
  const [draftOut, setDraftOut] = useState(false);
  const [ballsOpen, setBallsOpen] = useState(false);
  const [busy, setBusy] = useState(false);
  const [listening, setListening] = useState(false);
  const [needsYou, setNeedsYou] = useState(false);
  const [bubbles, setBubbles] = useState<Bubble[]>([]);
  const [lines, setLines] = useState<LineRecord[] | null>(null);
  const [seen, setSeen] = useState<ReadonlyMap<string, string>>(() => new Map());
  const [pending, setPending] = useState<PendingAction | null>(null);
  const [clicking, setClicking] = useState<Clicking>(null);
  const [editDrafts, setEditDrafts] = useState<EditDrafts | null>(null);
  const [editError, setEditError] = useState('');
  const [saving, setSaving] = useState(false);
  const [geometry, setGeometry] = useState<UloGeometry>({ x: 0, y: 0, r: 0 });
  const [win, setWin] = useState(() => ({ W: window.innerWidth, H: window.innerHeight }));

  // Mirrors that the event handlers read and write at once.
  const m = useRef({
    raw: 'idle',
    lines: null as LineRecord[] | null,
    taskRuns: false,
    busy: false,
    speaking: false,
    pending: null as PendingAction | null,
    needsYou: false,
    draftText: '',
    clickInFlight: false,
    editDrafts: null as EditDrafts | null,
    saving: false,
    editSeq: 0,
    ballsOpen: false,
  }).current;

  const canvasRef = useRef<HTMLCanvasElement | null>(null);
  const rendererRef = useRef<RendererLike | null>(null);
  const draftEl = useRef<HTMLDivElement | null>(null);
  const panelEl = useRef<HTMLDivElement | null>(null);
  const boxObserver = useRef<ResizeObserver | null>(null);
  const factories = useRef(props);

  const gateUp = pending !== null && needsYou;

  const putEditDrafts = useCallback(
    (v: EditDrafts | null) => {
      m.editDrafts = v;
      setEditDrafts(v);
    },
    [m],
  );

  const putSaving = useCallback(
    (v: boolean) => {
      m.saving = v;
      setSaving(v);
    },
    [m],
  );

  const sendRects = useCallback(() => {
    void invoke('bubbles_at', { areas: boxRects(draftEl.current, panelEl.current, m.ballsOpen) }).catch(noop);
  }, [m]);

  // Start: renderer, player, callbacks, the 17 registrations, then the start-up queries.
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
    const player = createPlayer((gen) => void invoke('playback_done', { gen }).catch(noop));
    renderer.setOutput(player.analyser);

    const logged = (cmd: string) => (err: unknown) => console.error(cmd, err);
    renderer.onMove((x, y, r, hitR) => {
      setGeometry((g) =>
        Math.abs(x - g.x) < 0.5 && Math.abs(y - g.y) < 0.5 && Math.abs(r - g.r) < 0.5 ? g : { x, y, r },
      );
      const open = hitR > r + 0.5;
      m.ballsOpen = open;
      setBallsOpen(open);
      void invoke('ulo_at', { x, y, r: hitR * 1.4 }).catch(noop);
    });
    renderer.onTap(() => void invoke('ulo_tap', {}).catch(logged('ulo_tap')));
    renderer.onBall((mode) => void invoke('mode_set', { mode }).catch(logged('mode_set')));
    renderer.onFeedback(() => void invoke('feedback_click', {}).catch(logged('feedback_click')));
    // Once per idle spell: what the measuring tools read of the page's own frame.
    renderer.onFrameCost?.((ms, frames) =>
      console.log(`frame script: ${ms.toFixed(3)} ms on average over ${frames} idle frames`),
    );

    const look = () => renderer.setState(rendererState(m.raw, m.taskRuns, m.lines));
    const clearDraft = () => {
      m.draftText = '';
      setDraft('');
      setDraftOut(false);
    };
    const showDraft = (text: string, markdown: boolean) => {
      m.draftText = text;
      renderer.setLine('');
      setDraftMarkdown(markdown);
      setDraftOut(false);
      setDraft(text);
    };
    const keepLater = (name: 'panel' | 'task', ms: number) => {
      clear(name);
      timers[name] = window.setTimeout(() => {
        timers[name] = 0;
        setBubbles(keepNeedsAndTask);
      }, ms);
    };

    const handlers: Record<UloEvent, (payload: unknown) => void> = {
      'ulo:mic': (p) => {
        const rate = field(p, 'rate');
        renderer.pushMic(decodeMic(str(field(p, 'data'))), typeof rate === 'number' ? rate : undefined);
      },
      'ulo:state': (p) => {
        const state = str(field(p, 'state'));
        m.raw = state;
        look();
        // A reply follows what is heard: the player's context wakes while the user still speaks.
        if (state === 'listening' || state === 'thinking') player.wake?.();
        setListening(state === 'listening');
        m.needsYou = state === 'needs-you';
        setNeedsYou(m.needsYou);
        if (state !== 'needs-you') {
          m.pending = null;
          setPending(null);
          m.clickInFlight = false;
          setClicking(null);
          if (m.editDrafts !== null) m.editSeq += 1;
          putEditDrafts(null);
          setEditError('');
          putSaving(false);
        }
        m.busy = state !== 'idle' && state !== 'listening';
        setBusy(m.busy);
        m.speaking = state === 'speaking';
        if (state === 'listening') {
          clear('draft');
          clear('panel');
          clearDraft();
          setBubbles(keepNeedsAndTask);
        }
      },
      'ulo:panel': (p) => {
        const payload: PanelPayload = { kind: str(field(p, 'kind')), text: str(field(p, 'text')) };
        setBubbles((b) => applyPanelSignal(b, payload));
        keepLater('panel', PANEL_KEEP_MS);
      },
      'ulo:pending': (p) => {
        const action = field(p, 'action');
        const next = action !== null && typeof action === 'object' ? (action as PendingAction) : null;
        m.pending = next;
        setPending(next);
        m.clickInFlight = false;
        setClicking(null);
        if (next) {
          m.draftText = '';
          setDraft('');
        }
      },
      'ulo:task': (p) => {
        const running = field(p, 'running') === true;
        const line = str(field(p, 'line'));
        renderer.setTask(running);
        m.taskRuns = running;
        look();
        const workerLines = m.lines;
        setBubbles((b) => applyTask(b, { running, line }, workerLines));
        clear('task');
        if (!running && line !== '') keepLater('task', TASK_KEEP_MS);
      },
      'ulo:lines': (p) => {
        const list = Array.isArray(p) ? (p as LineRecord[]) : [];
        m.lines = list;
        setSeen((s) => pruneSeen(list, s));
        look();
        setLines(list);
        setBubbles(dropTaskBubbles);
      },
      'ulo:draft': (p) => {
        clear('draft');
        setDraftOut(false);
        const text = str(field(p, 'text'));
        m.draftText = text;
        if (text !== '') renderer.setLine('');
        setDraftMarkdown(false);
        setDraft(text);
      },
      'ulo:typed': () => {
        clear('draft');
        timers.draft = window.setTimeout(() => {
          setDraftOut(true);
          timers.draft = window.setTimeout(() => {
            timers.draft = 0;
            clearDraft();
          }, DRAFT_FADE_MS);
        }, DRAFT_TYPED_MS);
      },
      'ulo:line': (p) => {
        const text = str(field(p, 'text'));
        const d = longLineRule(text, {
          gateUp: m.pending !== null && m.needsYou,
          busy: m.busy,
          speaking: m.speaking,
          draftText: m.draftText,
        });
        if (d.draft) showDraft(d.draft.text, d.draft.markdown);
        else renderer.setLine(d.caption);
      },
      'ulo:mode': (p) => renderer.setMode(str(field(p, 'mode'))),
      'ulo:cursor': (p) => renderer.setCursorInside(field(p, 'inside') === true),
      'ulo:dev': (p) => renderer.setDev(field(p, 'dev') === true),
      'ulo:size': (p) => {
        const size = field(p, 'size');
        if (typeof size === 'number') renderer.setSize(size);
      },
      'ulo:compact': (p) => renderer.setCompact(field(p, 'on') === true),
      'ulo:audio': (p) => player.push(Number(field(p, 'gen')), str(field(p, 'data'))),
      'ulo:audio-end': (p) => player.end(Number(field(p, 'gen'))),
      'ulo:audio-stop': () => player.stop(),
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
        for (const cmd of ['mode_now', 'pending_now', 'dev_now']) void invoke(cmd, {}).catch(noop);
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
      player.destroy();
      if (unlistens) for (const f of unlistens) void Promise.resolve(f()).catch(noop);
      boxObserver.current?.disconnect();
      boxObserver.current = null;
      void invoke('bubbles_at', { areas: [] }).catch(noop);
    };
  }, [m, putEditDrafts, putSaving]);

  // The mode balls cannot open while the confirmation box is up.
  useEffect(() => {
    rendererRef.current?.setRingBlocked(gateUp);
  }, [pending, needsYou, gateUp]);

  // The window's size places the boxes.
  useEffect(() => {
    const onResize = () => setWin({ W: window.innerWidth, H: window.innerHeight });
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
      setDraftOut(true);
      timer = window.setTimeout(() => {
        fading = false;
        m.draftText = '';
        setDraft('');
        setDraftOut(false);
      }, DRAFT_FADE_MS);
    }, DRAFT_IDLE_MS);
    return () => {
      clearTimeout(timer);
      // A fade cut short by a change leaves the box visible again.
      if (fading) setDraftOut(false);
    };
  }, [draft, listening, busy, gateUp, m]);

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
            if (changed) sendRects();
          });
        }
        if (slot.current && slot.current !== node) boxObserver.current.unobserve(slot.current);
        if (node) boxObserver.current.observe(node);
      }
      slot.current = node;
    },
    [sendRects],
  );
  const draftRef = useRef(observeBox(draftEl)).current;
  const panelRef = useRef(observeBox(panelEl)).current;

  const sendsNow = () => (m.pending ? shownSends(m.pending) : []);

  const cancelEdit = () => {
    m.editSeq += 1;
    putEditDrafts(null);
    setEditError('');
    putSaving(false);
    void invoke('gate_editing', { on: false }).catch((err) => console.error('gate_editing', err));
  };

  const startEdit = () => {
    if (m.clickInFlight || !m.pending || !m.needsYou) return;
    m.editSeq += 1;
    putEditDrafts(editDraftsFor(shownSends(m.pending)));
    setEditError('');
    void invoke('gate_editing', { on: true }).catch((err) => console.error('gate_editing', err));
  };

  const save = () => {
    const drafts = m.editDrafts;
    const sends = sendsNow();
    if (drafts === null || m.saving || !editsValid(sends, drafts)) return;
    const edits = collectEdits(sends, drafts);
    if (edits.length === 0) {
      cancelEdit();
      return;
    }
    const seq = m.editSeq;
    putSaving(true);
    setEditError('');
    invoke('gate_edit', { edits }).then(
      () => {
        if (m.editSeq === seq) cancelEdit();
      },
      (err) => {
        if (m.editSeq !== seq) return;
        putSaving(false);
        setEditError(errorText(err));
      },
    );
  };

  const answer = (send: boolean) => {
    if (m.clickInFlight) return;
    m.clickInFlight = true;
    setClicking(send ? 'yes' : 'no');
    invoke('gate_click', { send })
      .catch((err) => console.error('gate_click', err))
      .finally(() => {
        m.clickInFlight = false;
        setClicking(null);
      });
  };

  const changeDraft = (index: number, d: EditDraft) => {
    if (!m.editDrafts) return;
    putEditDrafts(m.editDrafts.map((x, k) => (k === index ? d : x)));
  };

  const place = placeBox(win.W, win.H, geometry);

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
          onClear={() => {
            m.draftText = '';
            setDraft('');
            setDraftOut(false);
          }}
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
        onDraftChange={changeDraft}
        onRect={(a: Area) => void invoke('box_at', { ...a }).catch(noop)}
      />
      {panelShown && (
        <PanelBox
          bubbles={bubbles}
          lines={visible}
          placement={place}
          ballsOpen={ballsOpen}
          boxRef={panelRef}
          onPanelClick={(shown) => {
            setBubbles(keepNeedsAndTask);
            setSeen((s) => markSeen(shown, s));
          }}
          onOpen={() => void invoke('show_pages', { page: 'live' }).catch((err) => console.error('show_pages', err))}
        />
      )}
      <canvas className="ulo" ref={canvasRef} />
    </>
  );
}
