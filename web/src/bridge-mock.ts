// A stand-in for the native bridge: records every command call, answers from per-command
// handlers, and lets a test emit events to the registered listeners.
import { setBridge, type BridgeHost, type UloEvent, type Unlisten } from "./bridge";

export interface MockCall {
  command: string;
  args: Record<string, unknown>;
}

export type MockAnswer = (args: Record<string, unknown>) => unknown | Promise<unknown>;

export interface MockBridge {
  host: BridgeHost;
  /** Every invoke, in call order. */
  calls: MockCall[];
  /** Event names in the order their registrations were made. */
  listened: string[];
  /** Sets the answer of one command; a thrown value or a rejected promise rejects the call. */
  answer(command: string, fn: MockAnswer): void;
  /** Delivers an event to its current handlers, at once. Returns how many handlers got it. */
  emit(event: string, payload: unknown): number;
  /** How many handlers are registered for an event now. */
  listenerCount(event: string): number;
  /** Calls of one command. */
  callsOf(command: string): MockCall[];
  /** Makes this mock the page's bridge (also as window.__ULO__ when a window exists). */
  install(): void;
  uninstall(): void;
}

export function createMockBridge(): MockBridge {
  const calls: MockCall[] = [];
  const listened: string[] = [];
  const answers = new Map<string, MockAnswer>();
  const handlers = new Map<string, Set<(e: UloEvent) => void>>();
  let nextId = 1;

  const host: BridgeHost = {
    invoke(command, args = {}) {
      calls.push({ command, args });
      const fn = answers.get(command);
      if (!fn) return Promise.resolve(null);
      try {
        return Promise.resolve(fn(args));
      } catch (e) {
        return Promise.reject(e);
      }
    },
    listen(event, handler) {
      listened.push(event);
      let set = handlers.get(event);
      if (!set) handlers.set(event, (set = new Set()));
      // A fresh wrapper per registration, so one handler registered twice is dropped once each.
      const h = (e: UloEvent) => handler(e);
      set.add(h);
      const unlisten: Unlisten = async () => {
        handlers.get(event)?.delete(h);
      };
      return Promise.resolve(unlisten);
    },
  };

  const mock: MockBridge = {
    host,
    calls,
    listened,
    answer(command, fn) {
      answers.set(command, fn);
    },
    emit(event, payload) {
      const set = handlers.get(event);
      if (!set) return 0;
      const id = nextId++;
      for (const h of [...set]) h({ event, id, payload });
      return set.size;
    },
    listenerCount(event) {
      return handlers.get(event)?.size ?? 0;
    },
    callsOf(command) {
      return calls.filter((c) => c.command === command);
    },
    install() {
      setBridge(host);
      if (typeof window !== "undefined") window.__ULO__ = host;
    },
    uninstall() {
      setBridge(null);
      if (typeof window !== "undefined" && window.__ULO__ === host) delete window.__ULO__;
    },
  };
  return mock;
}
