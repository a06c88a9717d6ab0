// The round window's page: a component around two engines, the renderer and the speech player.
// The page's state is one value that only `pageReducer` changes; the bridge's events (decoded by
// `decodeEvent`) and the user's clicks are its actions, and the renderer is fed from it. The
// state's rules are in pageState.ts, the events in pageEvents.ts, the hooks in pageHooks.ts.
import { useReducer, useRef, useState, type ReactNode } from 'react';
import { invoke } from './bridge';
import { DraftBox, DRAFT_IDLE_MS, DRAFT_TYPED_MS, draftMayRest } from './DraftBox';
import { GateBox, collectEdits, editsValid, shownSends, type EditDraft } from './GateBox';
import { PanelBox, shadowMask, type Area, type Reach } from './PanelBox';
import { errorText } from './pageLog';
import {
  PANEL_KEEP_MS,
  TASK_KEEP_MS,
  initialPageState,
  pageBoxes,
  pageReducer,
  rendererView,
} from './pageState';
import {
  routeTo,
  useBoxAreas,
  useBridgeEvents,
  useDraftFade,
  useEditClosed,
  useEngines,
  useKeepTimer,
  usePressLog,
  useShellShadows,
  useWindowSize,
  type EngineFactories,
} from './pageHooks';

export type UloAppProps = EngineFactories;

const noop = () => {};

export function UloApp(props: UloAppProps): ReactNode {
  const [state, dispatch] = useReducer(pageReducer, undefined, () =>
    initialPageState(window.innerWidth, window.innerHeight),
  );
  const { draft, draftMarkdown, draftOut, ballsOpen, bubbles, pending, clicking } = state;
  const { editDrafts, editError, saving, geometry, win, timers } = state;
  const listening = state.raw === 'listening';
  const busy = state.raw !== 'idle' && state.raw !== 'listening';
  const needsYou = state.raw === 'needs-you';
  const boxes = pageBoxes(state);
  const { visible, draftShown, panelShown, gateUp, place } = boxes;

  const canvasRef = useRef<HTMLCanvasElement | null>(null);
  const layerRef = useRef<HTMLDivElement | null>(null);
  // Where the window paints the boxes' shadows under the page, the page leaves its own out.
  const shellShadows = useShellShadows();
  // Where the ulo draws beside the boxes: the page's own shadows leave it clear.
  const [reach, setReach] = useState<Reach | null>(null);
  const engines = useEngines(canvasRef, props, rendererView(state, boxes), dispatch, (left, right) =>
    setReach((old) => (old && old.left === left && old.right === right ? old : { left, right })),
  );
  useBridgeEvents(routeTo(engines, dispatch), dispatch);

  useKeepTimer(dispatch, 'panel', timers.panel, PANEL_KEEP_MS, { type: 'keepNeedsAndTask' });
  useKeepTimer(dispatch, 'task', timers.task, TASK_KEEP_MS, { type: 'keepNeedsAndTask' });
  // A typed draft fades a while after the typing; each ulo:typed starts the wait again.
  useDraftFade(
    dispatch,
    timers.typed !== 0 ? timers.typed : null,
    DRAFT_TYPED_MS,
    { type: 'timer', timer: 'typed', token: timers.typed, then: { type: 'draftOut', out: true } },
    { type: 'timer', timer: 'typed', token: timers.typed, then: { type: 'clearDraft' } },
    null,
  );
  // A draft that rests unchanged fades after a quiet spell; a fade cut short by a change leaves
  // the box visible again.
  useDraftFade(
    dispatch,
    draftMayRest(draft, listening, busy, gateUp) ? draft : null,
    DRAFT_IDLE_MS,
    { type: 'draftOut', out: true },
    { type: 'clearDraft' },
    { type: 'draftOut', out: false },
  );

  useWindowSize(dispatch);
  usePressLog(gateUp);
  useEditClosed(state.editClosed);
  const { draftRef, panelRef } = useBoxAreas(ballsOpen, [
    draftShown,
    panelShown,
    geometry.x,
    geometry.y,
    geometry.r,
    win.W,
    win.H,
  ], layerRef);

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

  // The boxes in one layer, whose mask keeps their own shadows off where the ulo draws; below the
  // canvas while the mode balls (drawn over the boxes) are open.
  const masked = !shellShadows && (draftShown || panelShown || gateUp);
  const layer = { ...(masked ? shadowMask(place, win.H, reach) : {}), zIndex: ballsOpen ? 0 : 1 };
  return (
    <>
      <div className={shellShadows ? 'boxes shell-shadows' : 'boxes'} style={layer} ref={layerRef}>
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
      </div>
      <canvas className="ulo" ref={canvasRef} />
    </>
  );
}
