// The page's only way to the native side: invoke a command, listen to an event. The host injects
// `window.__ULO__` before any page script runs; tests and a plain browser use a mock instead.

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

/** Calls a native command; rejects with the command's error (a text for every command of ours). */
export function invoke<T = unknown>(command: string, args: Record<string, unknown> = {}): Promise<T> {
  const b = host();
  if (!b) return Promise.reject("no native bridge");
  try {
    return b.invoke(command, args) as Promise<T>;
  } catch (e) {
    return Promise.reject(e);
  }
}

/** Registers a handler for one event; resolves once the native side confirmed the registration. */
export function listen<T = unknown>(event: string, handler: (e: UloEvent<T>) => void): Promise<Unlisten> {
  const b = host();
  if (!b) return Promise.reject("no native bridge");
  try {
    return b.listen(event, handler as (e: UloEvent) => void);
  } catch (e) {
    return Promise.reject(e);
  }
}
