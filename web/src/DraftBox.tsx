// The light box for running text that is too long for the caption: the live draft,
// or a long status line moved off the caption.
import { useEffect, useRef, type ReactNode, type Ref } from 'react';
import { MiniMarkdown } from './MiniMarkdown';
import { passThrough, placementStyle, type Placement } from './PanelBox';

/** How long a draft may rest unchanged before it fades, and how long the fade takes. */
export const DRAFT_IDLE_MS = 20_000;
export const DRAFT_TYPED_MS = 3_000;
export const DRAFT_FADE_MS = 600;

export interface DraftProps {
  text: string;
  markdown: boolean;
  out: boolean;
  listening: boolean;
  placement: Placement;
  ballsOpen: boolean;
  onClear: () => void;
  boxRef?: Ref<HTMLDivElement>;
}

/** Whether the quiet-spell timer runs for the draft. */
export function draftMayRest(draft: string, listening: boolean, busy: boolean, gateUp: boolean): boolean {
  return draft !== '' && !listening && !busy && !gateUp;
}

export function DraftBox(props: DraftProps): ReactNode {
  const { text, markdown, out, listening, placement, ballsOpen, onClear, boxRef } = props;
  const el = useRef<HTMLDivElement | null>(null);

  useEffect(() => {
    const box = el.current;
    if (box) box.scrollTop = box.scrollHeight;
  }, [text]);

  const setRef = (node: HTMLDivElement | null) => {
    el.current = node;
    if (typeof boxRef === 'function') boxRef(node);
    else if (boxRef) (boxRef as { current: HTMLDivElement | null }).current = node;
  };

  const style = { ...placementStyle(placement), ...(ballsOpen ? passThrough : {}) };
  return (
    <div className={out ? 'draft draft-out' : 'draft'} ref={setRef} style={style} onClick={onClear}>
      {markdown ? (
        MiniMarkdown(text)
      ) : (
        <>
          {text}
          <span className={listening ? 'caret caret-live' : 'caret'} />
        </>
      )}
    </div>
  );
}
