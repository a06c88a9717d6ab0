// Stand-ins for the renderer and the speech player until the real modules are in this branch.
export type Callback = (...args: never[]) => void;

export class UloRenderer {
  constructor(_canvas: HTMLCanvasElement) {}
  setState(_s: string) {}
  setMode(_m: string) {}
  setTask(_t: boolean) {}
  pushMic(_samples: Int16Array, _rate?: number) {}
  setOutput(_a: AnalyserNode | null) {}
  setLine(_t: string) {}
  setDev(_d: boolean) {}
  setSize(_n: number) {}
  setCursorInside(_i: boolean) {}
  setRingBlocked(_b: boolean) {}
  setCompact(_c: boolean) {}
  destroy() {}
  onMove(_cb: (x: number, y: number, r: number, hitR: number) => void) {}
  onTap(_cb: (state: string) => void) {}
  onBall(_cb: (mode: string) => void) {}
  onFeedback(_cb: () => void) {}
  onContextMenu(_cb: () => void) {}
}

export class SpeechPlayer {
  analyser: AnalyserNode | null = null;
  constructor(_done: (gen: number) => void) {}
  push(_gen: number, _data: string) {}
  end(_gen: number) {}
  stop() {}
  destroy() {}
}
