// The page's only way to the native side: invoke a command, listen to an event. The host injects
// `window.__ULO__` before any page script runs; tests and a plain browser use a mock instead.
// Calls and listeners are typed by the maps that the build writes from the native command table
// and event list (native.gen.ts): a command or event the native side does not have, or an
// argument of the wrong kind, fails the page's type check.
import type { CommandName, Commands, EventName, Events } from './native.gen';

export type { CommandName, EventName } from './native.gen';

export interface UloEvent<T = unknown> {
  event: string;
  id: number;
  payload: T;
}

export type Unlisten = () => Promise<void>;

export interface BridgeHost {
  invoke(command: string, args?: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: (e: UloEvent) => void): Promise<Unlisten>;
}

declare global {
  interface Window {
    __ULO__?: BridgeHost;
  }
}

let override: BridgeHost | null = null;

/** Puts a bridge in place of the injected one (tests); null goes back to the injected one. */
export function setBridge(bridge: BridgeHost | null): void {
  override = bridge;
}

function host(): BridgeHost | null {
  if (override) return override;
  if (typeof window !== "undefined" && window.__ULO__) return window.__ULO__;
  return null;
}

/** A command's arguments: optional for a command that takes none. */
export type ArgsOf<C extends CommandName> =
  Commands[C]['args'] extends Record<string, never> ? [args?: Commands[C]['args']] : [args: Commands[C]['args']];

/** Calls a native command; rejects with the command's error (a text for every command of ours). */
export function invoke<C extends CommandName>(command: C, ...args: ArgsOf<C>): Promise<Commands[C]['answer']> {
  const b = host();
  if (!b) return Promise.reject("no native bridge");
  try {
    return b.invoke(command, args[0] ?? {}) as Promise<Commands[C]['answer']>;
  } catch (e) {
    return Promise.reject(e);
  }
}

/** Registers a handler for one event; resolves once the native side confirmed the registration. */
export function listen<E extends EventName>(event: E, handler: (e: UloEvent<Events[E]>) => void): Promise<Unlisten>;
/** The same with the payload read as the caller's own type. */
export function listen<T>(event: EventName, handler: (e: UloEvent<T>) => void): Promise<Unlisten>;
export function listen(event: EventName, handler: (e: UloEvent<never>) => void): Promise<Unlisten> {
  const b = host();
  if (!b) return Promise.reject("no native bridge");
  try {
    return b.listen(event, handler as (e: UloEvent) => void);
  } catch (e) {
    return Promise.reject(e);
  }
}
