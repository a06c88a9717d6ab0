// The dark panel beside the ulo: worker lines first, then the messages of the turn.
// Also the placement shared by the three boxes and the report of the clickable areas.
import { useEffect, useRef, type CSSProperties, type ReactNode, type Ref } from 'react';
import { MiniMarkdown } from './MiniMarkdown';
import type { LineRecord, UloGeometry } from './records';

export type BubbleKind = 'reply' | 'acting' | 'needs' | 'task' | 'done';

export interface Bubble {
  kind: BubbleKind;
  text: string;
}

export type SeenMap = ReadonlyMap<string, string>;

export interface PanelPayload {
  kind: string;
  text?: string;
}

export interface TaskPayload {
  running: boolean;
  line?: string;
}

export const MAX_BUBBLES = 12;

export function capBubbles(list: readonly Bubble[]): Bubble[] {
  const out = list.slice();
  while (out.length > MAX_BUBBLES) {
    const i = out.findIndex((b) => b.kind !== 'needs');
    out.splice(i < 0 ? 0 : i, 1);
  }
  return out;
}

export function upsertBubble(list: readonly Bubble[], kind: BubbleKind, text: string): Bubble[] {
  const i = list.findIndex((b) => b.kind === kind);
  if (i >= 0) {
    const out = list.slice();
    out[i] = { kind, text };
    return out;
  }
  return capBubbles([...list, { kind, text }]);
}

const without = (list: readonly Bubble[], ...kinds: BubbleKind[]) => list.filter((b) => !kinds.includes(b.kind));

export function applyPanelSignal(list: readonly Bubble[], payload: PanelPayload): Bubble[] {
  const text = typeof payload.text === 'string' ? payload.text : '';
  switch (payload.kind) {
    case 'reply':
      return upsertBubble(list, 'reply', text);
    case 'acting':
      return capBubbles([...list, { kind: 'acting', text }]);
    case 'needs':
      return upsertBubble(list, 'needs', text);
    case 'gate-done':
      return without(list, 'needs');
    default:
      return list.slice();
  }
}

/** `workerLines` is none until the first "ulo:lines"; after that the lines carry task news instead. */
export function applyTask(
  list: readonly Bubble[],
  payload: TaskPayload,
  workerLines: readonly LineRecord[] | null,
): Bubble[] {
  if (workerLines !== null) return list.slice();
  const line = typeof payload.line === 'string' ? payload.line : '';
  if (payload.running) {
    const out = without(list, 'done');
    return line !== '' ? upsertBubble(out, 'task', line) : out;
  }
  const out = without(list, 'task');
  return line !== '' ? upsertBubble(out, 'done', line) : without(out, 'done');
}

export function dropTaskBubbles(list: readonly Bubble[]): Bubble[] {
  return without(list, 'task', 'done');
}

export function keepNeedsAndTask(list: readonly Bubble[]): Bubble[] {
  return list.filter((b) => b.kind === 'needs' || b.kind === 'task');
}

const nonEmpty = (v: unknown): v is string => typeof v === 'string' && v !== '';

export function needsUser(line: LineRecord): boolean {
  return nonEmpty(line.need) || line.description === 'needs you';
}

export function lineText(line: LineRecord): string {
  if (nonEmpty(line.need)) return line.need;
  if (line.worker === 'queued') return 'waiting for a worker';
  if (nonEmpty(line.last)) return line.last;
  if (nonEmpty(line.detail)) return line.detail;
  return '';
}

const idKey = (id: string | number) => String(id);

export function visibleLines(lines: readonly LineRecord[] | null, seen: SeenMap): LineRecord[] {
  return (lines ?? []).filter((l) => needsUser(l) || seen.get(idKey(l.id)) !== l.description);
}

export function markSeen(shown: readonly LineRecord[], seen: SeenMap): Map<string, string> {
  const out = new Map(seen);
  for (const l of shown) if (!needsUser(l)) out.set(idKey(l.id), l.description);
  return out;
}

export function pruneSeen(lines: readonly LineRecord[], seen: SeenMap): Map<string, string> {
  const out = new Map<string, string>();
  for (const l of lines) {
    const key = idKey(l.id);
    if (seen.get(key) === l.description) out.set(key, l.description);
  }
  return out;
}

export type Rgb = readonly [number, number, number];

export const LineColours: Readonly<Record<string, Rgb>> = {
  working: [143, 240, 216],
  'needs you': [165, 139, 255],
  sleeping: [94, 213, 220],
  failed: [255, 90, 90],
  idle: [196, 149, 106],
  done: [148, 163, 184],
};

export function lineColour(description: string): Rgb {
  return Object.prototype.hasOwnProperty.call(LineColours, description) ? LineColours[description] : LineColours.idle;
}

export interface LineRow {
  id: string | number;
  word: string;
  name: string;
  text: string;
  unread: number;
  rgb: Rgb;
  open: boolean;
}

export function lineRow(line: LineRecord): LineRow {
  const unread = typeof line.unread === 'number' && Number.isFinite(line.unread) ? line.unread : 0;
  return {
    id: line.id,
    word: String(line.description ?? ''),
    name: String(line.name ?? ''),
    text: lineText(line),
    unread,
    rgb: lineColour(line.description),
    open: needsUser(line),
  };
}

export interface Placement {
  width: number;
  left: number;
  top?: number;
  bottom?: number;
}

/** Where a box goes beside the ulo, in a window of W × H CSS pixels. */
export function placeBox(W: number, H: number, g: UloGeometry): Placement {
  const width = Math.min(420, W - 32);
  const left = Math.min(Math.max(g.x - width / 2, 16), W - width - 16);
  if (H - 16 - (g.y + g.r + 18) >= 360) return { width, left, top: g.y + g.r + 18 };
  return { width, left, bottom: Math.max(H - (g.y - g.r - 18), 16) };
}

/** Where the painted blur of a box's shadow (0 18px 44px) ends (three times its spread of 22 px):
 *  aside, above the box and below it, with a pixel of air. */
export const SHADOW_PAINTED = { side: 67, above: 49, below: 85 } as const;

/** How wide the shadow fades in beside the columns the ulo draws in (eased, as a blur would). */
export const SHADOW_FADE = 48;

/** The columns [left, right) the ulo's drawing touches while boxes are shown, in page pixels. */
export interface Reach {
  left: number;
  right: number;
}

/** The web view widens what it repaints by a pixel or two beyond what was drawn. */
const REPAINT_SLACK = 3;

/**
 * The mask of the layer that holds the boxes, in a window H pixels high: the boxes' shadows stay
 * whole but in the columns where the ulo draws beside them, where they fade out on the side
 * facing it. The round window repaints the ulo every frame without compositing, and its web view
 * lays each repaint over the pixels it had: a see-through shadow inside the ulo's repainted area
 * darkens frame by frame into a black band. Without a reach nothing is masked.
 */
export function shadowMask(p: Placement, H: number, reach: Reach | null): CSSProperties {
  if (!reach) return {};
  const { above, below } = SHADOW_PAINTED;
  // The rows of the shadow on the side facing the ulo: below the box, or above it.
  const top = p.top !== undefined ? p.top - above : H - (p.bottom ?? 0);
  const height = p.top !== undefined ? above : below;
  const a = Math.floor(reach.left - REPAINT_SLACK);
  const b = Math.ceil(reach.right + REPAINT_SLACK);
  const whole = 'linear-gradient(#000, #000)';
  const F = SHADOW_FADE;
  const q = (x: number) => `${Math.round(x)}px`;
  const band =
    `linear-gradient(to right, #000 ${q(a - F)}, #000d ${q(a - 0.75 * F)}, #0008 ${q(a - 0.5 * F)}, #0002 ${q(a - 0.25 * F)}, ` +
    `transparent ${q(a)}, transparent ${q(b)}, #0002 ${q(b + 0.25 * F)}, #0008 ${q(b + 0.5 * F)}, #000d ${q(b + 0.75 * F)}, #000 ${q(b + F)})`;
  return {
    maskImage: `${whole}, ${whole}, ${band}`,
    maskSize: `100% ${Math.max(0, top)}px, 100% calc(100% - ${top + height}px), 100% ${height}px`,
    maskPosition: `0 0, 0 ${top + height}px, 0 ${top}px`,
    maskRepeat: 'no-repeat',
  };
}

/** The clip around a box and its whole shadow, where the shadow's painted blur ends. */
export function shadowClip(_p: Placement): string {
  const { side, above, below } = SHADOW_PAINTED;
  return `inset(-${above}px -${side}px -${below}px -${side}px)`;
}

export function placementStyle(p: Placement): CSSProperties {
  const style: CSSProperties = { width: p.width, left: p.left, clipPath: shadowClip(p) };
  if (p.top !== undefined) style.top = p.top;
  else style.bottom = p.bottom;
  return style;
}

/** While the mode balls are open, the boxes let the pointer through to the canvas above them. */
export const passThrough: CSSProperties = { pointerEvents: 'none', zIndex: 0 };

export interface Area {
  x: number;
  y: number;
  w: number;
  h: number;
}

export function elementArea(el: HTMLElement | null): Area | null {
  if (!el) return null;
  const w = Math.round(el.offsetWidth);
  const h = Math.round(el.offsetHeight);
  if (!(w > 0 && h > 0)) return null;
  return { x: Math.round(el.offsetLeft), y: Math.round(el.offsetTop), w, h };
}

/** The areas sent with "bubbles_at": the draft box, then the panel; none while the balls are open. */
export function boxRects(draft: HTMLElement | null, panel: HTMLElement | null, ballsOpen: boolean): Area[] {
  if (ballsOpen) return [];
  const out: Area[] = [];
  for (const el of [draft, panel]) {
    const a = elementArea(el);
    if (a) out.push(a);
  }
  return out;
}

export interface PanelProps {
  bubbles: readonly Bubble[];
  lines: readonly LineRecord[];
  placement: Placement;
  ballsOpen: boolean;
  onPanelClick: (shown: LineRecord[]) => void;
  onOpen: () => void;
  boxRef?: Ref<HTMLDivElement>;
}

/** The panel itself; `lines` are the visible lines. The caller decides whether it shows. */
export function PanelBox(props: PanelProps): ReactNode {
  const { bubbles, lines, placement, ballsOpen, onPanelClick, onOpen, boxRef } = props;
  const el = useRef<HTMLDivElement | null>(null);
  const anyOpen = lines.some(needsUser);

  useEffect(() => {
    const box = el.current;
    if (!box) return;
    box.scrollTop = anyOpen ? 0 : box.scrollHeight;
  }, [bubbles, lines.length, anyOpen]);

  const setRef = (node: HTMLDivElement | null) => {
    el.current = node;
    if (typeof boxRef === 'function') boxRef(node);
    else if (boxRef) (boxRef as { current: HTMLDivElement | null }).current = node;
  };

  const style = { ...placementStyle(placement), ...(ballsOpen ? passThrough : {}) };
  return (
    <div className="panel" ref={setRef} style={style} onClick={() => onPanelClick(lines.slice())}>
      {lines.map((line) => {
        const row = lineRow(line);
        const [r, g, b] = row.rgb;
        return (
          <div className="panel-item panel-line" key={`line-${typeof row.id}-${row.id}`}>
            <span
              className="line-word"
              style={{ color: `rgb(${r}, ${g}, ${b})`, borderColor: `rgba(${r}, ${g}, ${b}, 0.5)` }}
            >
              {row.word}
            </span>
            <span className="line-name">{row.name}</span>
            {row.text !== '' && <span className="line-text">{row.text}</span>}
            {row.unread > 0 && <span className="line-unread">{row.unread}</span>}
            {row.open && (
              <button
                type="button"
                className="line-open"
                onClick={(e) => {
                  e.stopPropagation();
                  onOpen();
                }}
              >
                Avaa
              </button>
            )}
          </div>
        );
      })}
      {bubbles.map((bubble, k) => (
        <div className={`panel-item panel-${bubble.kind}`} key={`bubble-${k}`}>
          {bubble.kind === 'reply' ? MiniMarkdown(bubble.text) : bubble.text}
        </div>
      ))}
    </div>
  );
}
