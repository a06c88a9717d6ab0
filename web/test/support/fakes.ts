// Recording stand-ins for the renderer and the speech player in the page's unit tests.
import type { PlayerLike, RendererLike } from "../../src/pageHooks";

export interface FakeRenderer extends RendererLike {
  /** Every operation, in call order, with its arguments. */
  log: [string, ...unknown[]][];
  last(op: string): unknown[] | undefined;
  all(op: string): unknown[][];
  move?: (x: number, y: number, r: number, hitR: number) => void;
  tap?: (state: string) => void;
  ball?: (mode: string) => void;
  feedback?: () => void;
  contextMenu?: () => void;
}

export function fakeRenderer(): FakeRenderer {
  const log: [string, ...unknown[]][] = [];
  const rec =
    (op: string) =>
    (...args: unknown[]) => {
      log.push([op, ...args]);
    };
  const r: FakeRenderer = {
    log,
    last: (op) => {
      for (let i = log.length - 1; i >= 0; i--) if (log[i][0] === op) return log[i].slice(1);
      return undefined;
    },
    all: (op) => log.filter((e) => e[0] === op).map((e) => e.slice(1)),
    setState: rec("setState"),
    setMode: rec("setMode"),
    setTask: rec("setTask"),
    pushMic: rec("pushMic"),
    setOutput: rec("setOutput"),
    setLine: rec("setLine"),
    setDev: rec("setDev"),
    setSize: rec("setSize"),
    setCursorInside: rec("setCursorInside"),
    setRingBlocked: rec("setRingBlocked"),
    setCompact: rec("setCompact"),
    destroy: rec("destroy"),
    onMove: (cb) => void (r.move = cb),
    onTap: (cb) => void (r.tap = cb),
    onBall: (cb) => void (r.ball = cb),
    onFeedback: (cb) => void (r.feedback = cb),
    onContextMenu: (cb) => void (r.contextMenu = cb),
  };
  return r;
}

export interface FakePlayer extends PlayerLike {
  log: [string, ...unknown[]][];
  done: (gen: number) => void;
}

export function fakePlayer(done: (gen: number) => void): FakePlayer {
  const log: [string, ...unknown[]][] = [];
  return {
    log,
    done,
    analyser: { fake: "analyser" } as unknown as PlayerLike["analyser"],
    push: (gen, data) => void log.push(["push", gen, data]),
    end: (gen) => void log.push(["end", gen]),
    stop: () => void log.push(["stop"]),
    destroy: () => void log.push(["destroy"]),
  };
}
