// The confirmation box: what a waiting action will send, where and in which language,
// answered Yes or No, or edited first.
import { useEffect, useLayoutEffect, useRef, type KeyboardEvent, type ReactNode } from 'react';
import { MiniMarkdown } from './MiniMarkdown';
import { placeBox, placementStyle, type Area } from './PanelBox';
import type { DraftEdit, PendingAction, PendingSend, UloGeometry } from './records';

export interface EditDraft {
  text: string;
  subject: string;
}

export type EditDrafts = (EditDraft | null)[];

export const EDIT_FOCUS_MS = 80;

const str = (v: unknown): string => (typeof v === 'string' ? v : '');

/** The sends shown: the action's own list, or the action itself when that list is empty. */
export function shownSends(action: PendingAction): PendingSend[] {
  return Array.isArray(action.sends) && action.sends.length > 0 ? action.sends : [action];
}

export function hasSubject(send: PendingSend): boolean {
  return str(send.subject).trim() !== '';
}

export function destinationLine(send: PendingSend): string | null {
  const target = str(send.target);
  if (target === '') return null;
  const lang = str(send.lang);
  if (lang.endsWith('?')) {
    const l = lang.slice(0, -1).toUpperCase();
    return l === '' ? `→ ${target} · language?` : `→ ${target} · written in ${l} · language?`;
  }
  return lang === '' ? `→ ${target}` : `→ ${target} · ${lang.toUpperCase()}`;
}

export function anyEditable(sends: readonly PendingSend[]): boolean {
  return sends.some((s) => s.editable === true);
}

export function editDraftsFor(sends: readonly PendingSend[]): EditDrafts {
  return sends.map((s) => (s.editable === true ? { text: str(s.text), subject: str(s.subject) } : null));
}

export function editsValid(sends: readonly PendingSend[], drafts: EditDrafts): boolean {
  return drafts.every((d, i) => {
    if (!d) return true;
    if (d.text.trim() === '') return false;
    const send = sends[i];
    if (send && hasSubject(send) && d.subject.trim() === '') return false;
    return true;
  });
}

export function collectEdits(sends: readonly PendingSend[], drafts: EditDrafts): DraftEdit[] {
  const edits: DraftEdit[] = [];
  drafts.forEach((d, i) => {
    if (!d) return;
    const send = sends[i] ?? {};
    const t = d.text.trim();
    const s = d.subject.trim();
    const subjectChanged = s !== str(send.subject).trim();
    if (t === str(send.text).trim() && !subjectChanged) return;
    edits.push(subjectChanged ? { index: i, text: t, subject: s } : { index: i, text: t });
  });
  return edits;
}

export interface EditKeyActions {
  cancel: () => void;
  save: () => void;
}

/** Escape cancels the edit, Ctrl or Meta with Enter saves; other keys type as usual. */
export function editKey(e: Pick<KeyboardEvent, 'key' | 'ctrlKey' | 'metaKey' | 'preventDefault'>, act: EditKeyActions): void {
  if (e.key === 'Escape') {
    e.preventDefault();
    act.cancel();
  } else if (e.key === 'Enter' && (e.ctrlKey || e.metaKey)) {
    e.preventDefault();
    act.save();
  }
}

export interface GateProps {
  pending: PendingAction | null;
  needsYou: boolean;
  geometry: UloGeometry;
  width: number;
  height: number;
  clicking: 'yes' | 'no' | null;
  editDrafts: EditDrafts | null;
  editError: string;
  saving: boolean;
  onAnswer: (send: boolean) => void;
  onStartEdit: () => void;
  onCancelEdit: () => void;
  onSave: () => void;
  onDraftChange: (index: number, draft: EditDraft) => void;
  /** Receives the box's rectangle, zeros when there is no box. */
  onRect: (area: Area) => void;
}

const ZERO: Area = { x: 0, y: 0, w: 0, h: 0 };

export function GateBox(props: GateProps): ReactNode {
  const { pending, needsYou, geometry, width: W, height: H, clicking, editDrafts, editError, saving } = props;
  const action = pending && needsYou ? pending : null;
  const el = useRef<HTMLDivElement | null>(null);
  const onRect = useRef(props.onRect);
  onRect.current = props.onRect;
  const editing = editDrafts !== null;

  // The rectangle goes out on every change that can move or show the box, and on resize.
  useLayoutEffect(() => {
    const box = el.current;
    const report = () => {
      const b = el.current;
      onRect.current(
        b
          ? { x: Math.round(b.offsetLeft), y: Math.round(b.offsetTop), w: Math.round(b.offsetWidth), h: Math.round(b.offsetHeight) }
          : ZERO,
      );
    };
    report();
    if (!box || typeof ResizeObserver === 'undefined') return;
    let first = true;
    const observer = new ResizeObserver(() => {
      // The observer's first call only repeats the report just sent.
      if (first) first = false;
      else report();
    });
    observer.observe(box);
    return () => observer.disconnect();
  }, [pending, needsYou, geometry.x, geometry.y, geometry.r, editing]);

  // Focus the first edit field shortly after the edit opens, caret at the end.
  useEffect(() => {
    if (!editing) return;
    const timer = setTimeout(() => {
      const field = el.current?.querySelector<HTMLTextAreaElement>('textarea.confirm-field');
      if (!field) return;
      field.focus();
      const end = field.value.length;
      field.setSelectionRange(end, end);
    }, EDIT_FOCUS_MS);
    return () => clearTimeout(timer);
  }, [editing]);

  if (!action) return null;
  const sends = shownSends(action);
  const place = placeBox(W, H, geometry);
  const style = { ...placementStyle(place), maxHeight: H - (place.top ?? place.bottom!) - 16 };
  const keys: EditKeyActions = { cancel: props.onCancelEdit, save: props.onSave };
  const busy = clicking !== null;

  return (
    <div className="confirm" ref={el} style={style}>
      <div className="confirm-sends">
        {sends.map((send, i) => {
          const to = destinationLine(send);
          const draft = editDrafts?.[i] ?? null;
          return (
            <div className="confirm-send" key={i}>
              {to !== null && <div className="confirm-to">{to}</div>}
              {editing && draft ? (
                <>
                  {hasSubject(send) && (
                    <input
                      className="confirm-field confirm-field-subject"
                      type="text"
                      value={draft.subject}
                      disabled={saving}
                      onChange={(e) => props.onDraftChange(i, { ...draft, subject: e.target.value })}
                      onKeyDown={(e) => editKey(e, keys)}
                    />
                  )}
                  <textarea
                    className="confirm-field"
                    rows={4}
                    value={draft.text}
                    disabled={saving}
                    onChange={(e) => props.onDraftChange(i, { ...draft, text: e.target.value })}
                    onKeyDown={(e) => editKey(e, keys)}
                  />
                </>
              ) : (
                <>
                  {hasSubject(send) && <div className="confirm-subject">{str(send.subject)}</div>}
                  {send.markdown === true ? (
                    <div className="confirm-text confirm-md">{MiniMarkdown(str(send.text), true)}</div>
                  ) : (
                    <pre className="confirm-text">{str(send.text)}</pre>
                  )}
                </>
              )}
            </div>
          );
        })}
      </div>
      {editError !== '' && <div className="confirm-error">{editError}</div>}
      <div className="confirm-btns">
        {editing ? (
          <>
            <button
              type="button"
              className="confirm-yes"
              disabled={saving || !editsValid(sends, editDrafts)}
              onClick={props.onSave}
            >
              {saving ? 'Saving…' : 'Save'}
            </button>
            <button type="button" className="confirm-no" disabled={saving} onClick={props.onCancelEdit}>
              Cancel
            </button>
          </>
        ) : (
          <>
            <button type="button" className="confirm-yes" disabled={busy} onClick={() => props.onAnswer(true)}>
              {clicking === 'yes' ? (
                'Sending…'
              ) : (
                <>
                  Yes <kbd>Alt+Y</kbd>
                </>
              )}
            </button>
            <button type="button" className="confirm-no" disabled={busy} onClick={() => props.onAnswer(false)}>
              {clicking === 'no' ? (
                'Cancelling…'
              ) : (
                <>
                  No <kbd>Alt+C</kbd>
                </>
              )}
            </button>
            {anyEditable(sends) && (
              <button type="button" className="confirm-edit" disabled={busy} onClick={props.onStartEdit}>
                Edit
              </button>
            )}
          </>
        )}
      </div>
    </div>
  );
}
