// The native side's events that the page listens to, and the one decoder from an event to what it
// asks: an action of the page's state, or a stream that goes straight to the renderer or the
// speech player. Payloads are read by their bridge types, with a guard on every field: a faulty
// sender's value becomes the field's empty value, never an exception in a listener.
import type { EventName, Events } from './native.gen';
import type { PageAction } from './pageState';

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

/** What the streams ask of the renderer and the player; they change nothing of the page's state. */
export type StreamAction =
  | { type: 'mic'; samples: Int16Array; rate: number | undefined }
  | { type: 'audio'; gen: number; data: string }
  | { type: 'audioEnd'; gen: number }
  | { type: 'audioStop' };

export type BridgeAction = PageAction | StreamAction;

/** A payload as it may come: its bridge type, or nothing, or (from a faulty sender) anything. */
type Arriving<E extends UloEvent> =
  | (Events[E] extends readonly unknown[] ? Events[E] : Partial<Events[E]>)
  | null
  | undefined;

const text = (v: unknown): string => (typeof v === 'string' ? v : '');

const decoders: { [E in UloEvent]: (p: Arriving<E>) => BridgeAction | null } = {
  'ulo:mic': (p) => ({ type: 'mic', samples: decodeMic(text(p?.data)), rate: typeof p?.rate === 'number' ? p.rate : undefined }),
  'ulo:state': (p) => ({ type: 'state', state: text(p?.state) }),
  'ulo:panel': (p) => ({ type: 'panel', payload: { kind: text(p?.kind), text: text(p?.text) } }),
  'ulo:pending': (p) => {
    const action = p?.action;
    return { type: 'pending', action: action !== null && typeof action === 'object' ? action : null };
  },
  'ulo:task': (p) => ({ type: 'task', running: p?.running === true, line: text(p?.line) }),
  'ulo:lines': (p) => ({ type: 'lines', list: Array.isArray(p) ? p : [] }),
  'ulo:draft': (p) => ({ type: 'draft', text: text(p?.text) }),
  'ulo:typed': () => ({ type: 'typed' }),
  'ulo:line': (p) => ({ type: 'line', text: text(p?.text) }),
  'ulo:mode': (p) => ({ type: 'mode', mode: text(p?.mode) }),
  'ulo:cursor': (p) => ({ type: 'cursor', inside: p?.inside === true }),
  'ulo:dev': (p) => ({ type: 'dev', on: p?.dev === true }),
  'ulo:size': (p) => (typeof p?.size === 'number' ? { type: 'size', size: p.size } : null),
  'ulo:compact': (p) => ({ type: 'compact', on: p?.on === true }),
  'ulo:audio': (p) => ({ type: 'audio', gen: Number(p?.gen), data: text(p?.data) }),
  'ulo:audio-end': (p) => ({ type: 'audioEnd', gen: Number(p?.gen) }),
  'ulo:audio-stop': () => ({ type: 'audioStop' }),
};

/** What one event asks; null for an event that carries nothing usable. */
export function decodeEvent<E extends UloEvent>(name: E, payload: unknown): BridgeAction | null {
  const decode = decoders[name] as (p: Arriving<E>) => BridgeAction | null;
  return decode(payload as Arriving<E>);
}
