// The page's hooks around its state: the renderer and the speech player made, fed and destroyed
// with the page, the bridge's events decoded into actions, each timer run from the state, the
// boxes' clickable areas and shadows reported, and the presses logged while the confirmation box
// is up.
import { useCallback, useEffect, useLayoutEffect, useRef, useState, type Dispatch, type RefObject } from 'react';
import { invoke, listen } from './bridge';
import { boxesAnimate, shellPaintsShadows, shownShadows } from './boxShadows';
import { DRAFT_FADE_MS } from './DraftBox';
import { boxRects } from './PanelBox';
import { EVENTS, decodeEvent, type BridgeAction } from './pageEvents';
import { sendLog } from './pageLog';
import { feedRenderer, type PageAction, type RendererView, type TimerName } from './pageState';
import { SpeechPlayer, type SpeechPlayerApi } from './SpeechPlayer';
import { UloRenderer, type UloRendererApi } from './UloRenderer';

/** What the page asks of the renderer (the frame cost report and the first frame's word are
 *  optional). */
export type RendererLike = Partial<Pick<UloRendererApi, 'onFrameCost' | 'setKeepOut' | 'onShown' | 'onReach'>> & Pick<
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

export interface EngineFactories {
  createRenderer?: (canvas: HTMLCanvasElement) => RendererLike;
  createPlayer?: (done: (gen: number) => void) => PlayerLike;
}

const noop = () => {};
const logged = (cmd: string) => (err: unknown) => console.error(cmd, err);

export interface Engines {
  renderer: RefObject<RendererLike | null>;
  player: RefObject<PlayerLike | null>;
  /** The speech player, made now when it is not yet (none once the page is gone). */
  needPlayer: () => PlayerLike | null;
}

/**
 * The renderer on the page's canvas and the speech player: made at mount with the view the page
 * has then, told what changes of the view by one effect keyed on its parts, destroyed at unmount.
 * The renderer's gestures call the program's commands; its geometry goes to the state.
 */
export function useEngines(
  canvas: RefObject<HTMLCanvasElement | null>,
  factories: EngineFactories,
  view: RendererView,
  dispatch: Dispatch<PageAction>,
  onReach?: (left: number, right: number) => void,
): Engines {
  const renderer = useRef<RendererLike | null>(null);
  const player = useRef<PlayerLike | null>(null);
  const makePlayer = useRef<() => PlayerLike | null>(() => null);
  const told = useRef<RendererView | null>(null);
  const latest = useRef(view);
  latest.current = view;
  const made = useRef(factories);
  const reached = useRef(onReach);
  reached.current = onReach;

  useEffect(() => {
    const { createRenderer = (c) => new UloRenderer(c), createPlayer = (done) => new SpeechPlayer(done) } = made.current;
    const r = createRenderer(canvas.current!);
    renderer.current = r;
    // Making the player's audio context holds the page's only thread for a tenth of a second and
    // more: it is made once the first frame is on its way to the screen (at once when the
    // renderer cannot tell), or sooner when speech or a turn comes first.
    let alive = true;
    const need = (): PlayerLike | null => {
      if (!alive) return null;
      if (!player.current) {
        const p = createPlayer((gen) => void invoke('playback_done', { gen }).catch(noop));
        player.current = p;
        r.setOutput(p.analyser);
      }
      return player.current;
    };
    makePlayer.current = need;
    if (r.onShown) r.onShown(() => void need());
    else need();
    r.onMove((x, y, radius, hitR) => {
      dispatch({ type: 'geometry', x, y, r: radius, ballsOpen: hitR > radius + 0.5 });
      void invoke('ulo_at', { x, y, r: hitR * 1.4 }).catch(noop);
    });
    r.onReach?.((left, right) => reached.current?.(left, right));
    r.onTap(() => void invoke('ulo_tap', {}).catch(logged('ulo_tap')));
    r.onBall((mode) => void invoke('mode_set', { mode }).catch(logged('mode_set')));
    r.onFeedback(() => void invoke('feedback_click', {}).catch(logged('feedback_click')));
    r.onContextMenu(() => void invoke('show_pages', { page: 'connect' }).catch(logged('show_pages')));
    // Once per idle spell: what the measuring tools read of the page's own frame.
    r.onFrameCost?.((ms, frames) => console.log(`frame script: ${ms.toFixed(3)} ms on average over ${frames} idle frames`));
    feedRenderer(r, null, latest.current);
    told.current = latest.current;
    return () => {
      alive = false;
      makePlayer.current = () => null;
      r.destroy();
      renderer.current = null;
      player.current?.destroy();
      player.current = null;
      told.current = null;
    };
  }, [canvas, dispatch]);

  // Before the paint, as the renderer's own frames read what it was told.
  useLayoutEffect(() => {
    const r = renderer.current;
    if (!r) return;
    feedRenderer(r, told.current, view);
    told.current = view;
  }, [
    view.look,
    view.lookSeq,
    view.caption,
    view.captionSeq,
    view.task,
    view.taskSeq,
    view.mode,
    view.dev,
    view.size,
    view.compact,
    view.cursor,
    view.ringBlocked,
    view.keepOut?.edge,
    view.keepOut?.boxes,
  ]);

  return { renderer, player, needPlayer: () => makePlayer.current() };
}

/**
 * Listens to the native side's events, each decoded into one action for `route`; once every
 * listener is confirmed, asks for what the page shows at start. Registrations confirmed after
 * unmount are dropped at once.
 */
export function useBridgeEvents(route: (a: BridgeAction) => void, dispatch: Dispatch<PageAction>): void {
  const latest = useRef(route);
  latest.current = route;

  useEffect(() => {
    let alive = true;
    let unlistens: (() => unknown)[] | null = null;
    const registrations: Promise<() => unknown>[] = EVENTS.map((name) => {
      try {
        return Promise.resolve(
          listen(name, (event: { payload: unknown }) => {
            const a = decodeEvent(name, event?.payload);
            if (a) latest.current(a);
          }),
        );
      } catch (err) {
        return Promise.reject(err);
      }
    });
    Promise.all(registrations).then(
      (fns) => {
        if (!alive) {
          for (const f of fns) void Promise.resolve(f()).catch(noop);
          return;
        }
        unlistens = fns;
        for (const cmd of ['mode_now', 'pending_now', 'dev_now'] as const) void invoke(cmd, {}).catch(noop);
        void invoke('ulo_size_get', {}).then((n) => {
          if (alive && typeof n === 'number' && Number.isFinite(n) && n > 0) dispatch({ type: 'size', size: n });
        }, noop);
        void invoke('compact_get', {}).then((on) => {
          if (alive && typeof on === 'boolean') dispatch({ type: 'compact', on });
        }, noop);
      },
      // Nothing is queried and nothing is forgotten later; the failure goes to the log.
      (reason) => sendLog('error', ['unhandled rejection', reason]),
    );
    return () => {
      alive = false;
      if (unlistens) for (const f of unlistens) void Promise.resolve(f()).catch(noop);
    };
  }, [dispatch]);
}

/** Sends a stream to the renderer or the player, and an action to the page's state. */
export function routeTo(engines: Engines, dispatch: Dispatch<PageAction>): (a: BridgeAction) => void {
  return (a) => {
    switch (a.type) {
      case 'mic':
        engines.renderer.current?.pushMic(a.samples, a.rate);
        return;
      case 'audio':
        engines.needPlayer()?.push(a.gen, a.data);
        return;
      case 'audioEnd':
        engines.needPlayer()?.end(a.gen);
        return;
      case 'audioStop':
        // Without a player nothing plays.
        engines.player.current?.stop();
        return;
      case 'state':
        // A reply follows what is heard: the player's context wakes while the user still speaks.
        if (a.state === 'listening' || a.state === 'thinking') engines.needPlayer()?.wake?.();
        break;
    }
    dispatch(a);
  };
}

/** Runs the timer `name` of the state for `ms` from each start (`token`), then applies `then`. */
export function useKeepTimer(
  dispatch: Dispatch<PageAction>,
  name: TimerName,
  token: number,
  ms: number,
  then: PageAction,
): void {
  const action = useRef(then);
  action.current = then;
  useEffect(() => {
    if (!token) return;
    const id = window.setTimeout(() => dispatch({ type: 'timer', timer: name, token, then: action.current }), ms);
    return () => clearTimeout(id);
  }, [dispatch, name, token, ms]);
}

/**
 * The draft box's fade: `waitMs` after `key` last changed the box fades out, DRAFT_FADE_MS later
 * it is cleared. A null key stops it; `restore` runs when a fade already under way is cut short.
 * `out` and `clear` are the actions of the two steps.
 */
export function useDraftFade(
  dispatch: Dispatch<PageAction>,
  key: unknown,
  waitMs: number,
  out: PageAction,
  clear: PageAction,
  restore: PageAction | null,
): void {
  const steps = useRef({ out, clear, restore });
  steps.current = { out, clear, restore };
  useEffect(() => {
    if (key === null) return;
    const { out: fadeOut, clear: cleared, restore: back } = steps.current;
    let fading = false;
    let timer = window.setTimeout(() => {
      fading = true;
      dispatch(fadeOut);
      timer = window.setTimeout(() => {
        fading = false;
        dispatch(cleared);
      }, DRAFT_FADE_MS);
    }, waitMs);
    return () => {
      clearTimeout(timer);
      if (fading && back) dispatch(back);
    };
  }, [dispatch, key, waitMs]);
}

/** Ends gate_editing on the native side after each edit that a save closed. */
export function useEditClosed(editClosed: number): void {
  useEffect(() => {
    if (editClosed > 0) void invoke('gate_editing', { on: false }).catch((err) => console.error('gate_editing', err));
  }, [editClosed]);
}

/** The window's size, kept in the state: it places the boxes. */
export function useWindowSize(dispatch: Dispatch<PageAction>): void {
  useEffect(() => {
    const onResize = () => dispatch({ type: 'win', W: window.innerWidth, H: window.innerHeight });
    window.addEventListener('resize', onResize);
    return () => window.removeEventListener('resize', onResize);
  }, [dispatch]);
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

/** While the box is up, every press is logged with what it hit. */
export function usePressLog(gateUp: boolean): void {
  useEffect(() => {
    if (!gateUp) return;
    const onPress = (e: Event) => console.log(`press while the box is up: ${pressTarget(e.target)}`);
    window.addEventListener('pointerdown', onPress, true);
    return () => window.removeEventListener('pointerdown', onPress, true);
  }, [gateUp]);
}

/** The refs of the draft box and the panel. */
export interface BoxRefs {
  draftRef: (node: HTMLDivElement | null) => void;
  panelRef: (node: HTMLDivElement | null) => void;
}

/**
 * Reports the clickable areas of the draft box and the panel: after every layout that can move
 * them (`layout` lists what they depend on), on a resize of the window or of either box, and as
 * none at unmount. Over open mode balls the boxes let the pointer through and report none.
 * Where the round window paints the boxes' shadows, the shadows of the boxes in `shadowLayer` go
 * along ("shadows"), and are sent again whenever they change (after any render, when a box in
 * the layer changes size, and at every frame while a box fades or moves: a shadow shows with its
 * box's opacity, as CSS draws it).
 */
export function useBoxAreas(
  ballsOpen: boolean,
  layout: readonly unknown[],
  shadowLayer?: RefObject<HTMLElement | null>,
): BoxRefs {
  const draftEl = useRef<HTMLDivElement | null>(null);
  const panelEl = useRef<HTMLDivElement | null>(null);
  const observer = useRef<ResizeObserver | null>(null);
  const shadowsSent = useRef<string | null>(null);

  const shadowsNow = useCallback(() => {
    const el = shadowLayer?.current;
    return el && shellPaintsShadows() ? shownShadows(el) : null;
  }, [shadowLayer]);
  const sendRects = useCallback(() => {
    const areas = boxRects(draftEl.current, panelEl.current, ballsOpen);
    const shadows = shadowsNow();
    if (shadows) shadowsSent.current = JSON.stringify(shadows);
    const args = shadows ? { areas, shadows } : { areas };
    void invoke('bubbles_at', args).catch(noop);
  }, [ballsOpen, shadowsNow]);
  // The boxes' size observer is made once; it reports with the areas of the latest render.
  const latestSendRects = useRef(sendRects);
  latestSendRects.current = sendRects;

  useLayoutEffect(() => {
    sendRects();
  }, [sendRects, ...layout]);

  useEffect(() => {
    window.addEventListener('resize', sendRects);
    return () => window.removeEventListener('resize', sendRects);
  }, [sendRects]);

  useEffect(
    () => () => {
      observer.current?.disconnect();
      observer.current = null;
      const args = shadowsSent.current !== null ? { areas: [], shadows: [] } : { areas: [] };
      void invoke('bubbles_at', args).catch(noop);
    },
    [],
  );

  useShadowChanges(shadowLayer, shadowsNow, shadowsSent, () => latestSendRects.current());

  const observeBox = useCallback(
    (slot: { current: HTMLDivElement | null }) => (node: HTMLDivElement | null) => {
      if (typeof ResizeObserver !== 'undefined') {
        if (!observer.current) {
          const seenOnce = new WeakSet<Element>();
          observer.current = new ResizeObserver((entries) => {
            let changed = false;
            for (const e of entries) {
              // The first call for a box only repeats what the layout report sent.
              if (seenOnce.has(e.target)) changed = true;
              else seenOnce.add(e.target);
            }
            if (changed) latestSendRects.current();
          });
        }
        if (slot.current && slot.current !== node) observer.current.unobserve(slot.current);
        if (node) observer.current.observe(node);
      }
      slot.current = node;
    },
    [],
  );
  const draftRef = useRef(observeBox(draftEl)).current;
  const panelRef = useRef(observeBox(panelEl)).current;
  return { draftRef, panelRef };
}

/** After every render, on every change of a box's size in `layer` and at every frame while a box
 *  there fades or moves in (its shadow follows it): `send` when the shadows differ from those last
 *  sent. */
function useShadowChanges(
  layer: RefObject<HTMLElement | null> | undefined,
  shadowsNow: () => unknown[] | null,
  sent: RefObject<string | null>,
  send: () => void,
): void {
  const observer = useRef<ResizeObserver | null>(null);
  const observed = useRef(new Set<Element>());
  const check = useRef(() => {});
  check.current = () => {
    const shadows = shadowsNow();
    if (shadows && JSON.stringify(shadows) !== sent.current) send();
  };
  // The frames while a box animates; none at rest.
  const frame = useRef(0);
  const follow = useRef(() => {
    if (frame.current !== 0 || typeof requestAnimationFrame === 'undefined') return;
    const step = () => {
      frame.current = 0;
      check.current();
      const el = layer?.current;
      if (el && boxesAnimate(el)) frame.current = requestAnimationFrame(step);
    };
    frame.current = requestAnimationFrame(step);
  });

  useEffect(() => {
    const el = layer?.current;
    if (!el || !shellPaintsShadows()) return;
    const start = (e: Event) => {
      if (e.target instanceof Element && e.target.parentElement === el) follow.current();
    };
    const kinds = ['animationstart', 'transitionrun'];
    for (const k of kinds) el.addEventListener(k, start);
    return () => {
      for (const k of kinds) el.removeEventListener(k, start);
    };
  }, [layer]);

  useEffect(
    () => () => {
      observer.current?.disconnect();
      observer.current = null;
      observed.current.clear();
      if (frame.current !== 0) cancelAnimationFrame(frame.current);
      frame.current = 0;
    },
    [],
  );

  useLayoutEffect(() => {
    const el = layer?.current;
    if (!el || !shellPaintsShadows()) return;
    check.current();
    if (boxesAnimate(el)) follow.current();
    if (typeof ResizeObserver === 'undefined') return;
    observer.current ??= new ResizeObserver(() => check.current());
    const now = new Set(Array.from(el.children));
    for (const box of observed.current)
      if (!now.has(box)) {
        observer.current.unobserve(box);
        observed.current.delete(box);
      }
    for (const box of now)
      if (!observed.current.has(box)) {
        observer.current.observe(box);
        observed.current.add(box);
      }
  });
}

/** Whether the round window paints the boxes' shadows under the page (its start script says so);
 *  the page then leaves its own out. */
export function useShellShadows(): boolean {
  return useState(shellPaintsShadows)[0];
}
