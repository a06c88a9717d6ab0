// Plays the server's spoken replies: 16-bit mono PCM chunks at 24 kHz, queued back to back per
// generation, cut off when a new generation starts, and reported done once a generation ends.
// While nothing plays the audio context is put to sleep: a running context keeps the web view's
// media pipeline busy all day.

export const SPEECH_RATE = 24000;
export const LEAD = 0.12;
/** Quiet time after the last sound, or after `stop`, before the context is suspended. */
export const SLEEP_AFTER_MS = 1000;
/** How long a context woken ahead of a reply stays up waiting for its first chunk. */
export const WAKE_HOLD_MS = 10_000;

/** The part of a Web Audio context that the player uses (a fake one in tests). */
export interface AudioContextLike {
  readonly currentTime: number;
  readonly sampleRate: number;
  readonly state: string;
  readonly destination: unknown;
  resume(): Promise<void>;
  /** Optional: a context without it is never put to sleep. */
  suspend?(): Promise<void>;
  close(): Promise<void>;
  createAnalyser(): AnalyserLike;
  createBuffer(channels: number, length: number, sampleRate: number): AudioBufferLike;
  createBufferSource(): BufferSourceLike;
}

export interface AnalyserLike {
  fftSize: number;
  smoothingTimeConstant: number;
  readonly context: { readonly sampleRate: number };
  connect(dest: unknown): unknown;
  getFloatTimeDomainData(buf: Float32Array<ArrayBuffer>): void;
}

export interface AudioBufferLike {
  readonly duration: number;
  getChannelData(channel: number): Float32Array;
}

export interface BufferSourceLike {
  buffer: AudioBufferLike | null;
  onended: (() => void) | null;
  connect(dest: unknown): unknown;
  start(when: number): void;
  stop(): void;
}

export interface SpeechPlayerEnv {
  createContext?: () => AudioContextLike;
  setTimeout?: (fn: () => void, ms: number) => unknown;
  clearTimeout?: (id: unknown) => void;
}

function defaultContext(): AudioContextLike {
  if (typeof AudioContext === "undefined") throw new Error("this page has no Web Audio");
  return new AudioContext({ sampleRate: SPEECH_RATE, latencyHint: "interactive" }) as unknown as AudioContextLike;
}

/** Base64 text to bytes; null when the text is not valid base64. */
export function decodeBase64(data: string): Uint8Array | null {
  let bin: string;
  try {
    bin = atob(data);
  } catch {
    return null;
  }
  const out = new Uint8Array(bin.length);
  for (let i = 0; i < bin.length; i++) out[i] = bin.charCodeAt(i);
  return out;
}

/** Joins the carried byte with a chunk's bytes; returns the whole samples and the new carry. */
export function decodePcm16(carry: number | null, bytes: Uint8Array): { samples: Float32Array; carry: number | null } {
  let all = bytes;
  if (carry !== null) {
    all = new Uint8Array(bytes.length + 1);
    all[0] = carry;
    all.set(bytes, 1);
  }
  const n = all.length >> 1;
  const samples = new Float32Array(n);
  for (let i = 0; i < n; i++) {
    let v = all[2 * i] | (all[2 * i + 1] << 8);
    if (v >= 0x8000) v -= 0x10000;
    samples[i] = v / 32768;
  }
  return { samples, carry: all.length % 2 === 1 ? all[all.length - 1] : null };
}

export interface SpeechPlayerApi {
  readonly analyser: AnalyserLike;
  push(gen: number, data: string): void;
  end(gen: number): void;
  stop(): void;
  destroy(): void;
  /** Speech is on its way: wakes a sleeping context now, so that the first chunk finds it up. */
  wake?(): void;
}

class Player implements SpeechPlayerApi {
  readonly analyser: AnalyserLike;
  private readonly ctx: AudioContextLike;
  private readonly done: (gen: number) => void;
  gen = -1;
  nextStart = 0;
  ended = false;
  playing = 0;
  carry: number | null = null;
  sources = new Set<BufferSourceLike>();
  /** Set from the call to `suspend` until the next `resume`: the context's state turns to
   *  "suspended" only once the suspension has settled, and a chunk in between must wake it. */
  asleep = false;
  private readonly setTimer: (fn: () => void, ms: number) => unknown;
  private readonly clearTimer: (id: unknown) => void;
  private sleepTimer: unknown = null;
  private destroyed = false;

  constructor(done: (gen: number) => void, env: SpeechPlayerEnv = {}) {
    this.done = done;
    this.setTimer = env.setTimeout ?? ((fn, ms) => setTimeout(fn, ms));
    this.clearTimer = env.clearTimeout ?? ((id) => clearTimeout(id as ReturnType<typeof setTimeout>));
    this.ctx = (env.createContext ?? defaultContext)();
    this.analyser = this.ctx.createAnalyser();
    this.analyser.fftSize = 512;
    this.analyser.smoothingTimeConstant = 0;
    this.analyser.connect(this.ctx.destination);
    // Nothing plays at start: the context sleeps until the first reply.
    this.sleepLater(SLEEP_AFTER_MS);
  }

  private cancelSleep(): void {
    if (this.sleepTimer !== null) this.clearTimer(this.sleepTimer);
    this.sleepTimer = null;
  }

  private sleepLater(ms: number): void {
    this.cancelSleep();
    if (this.destroyed || typeof this.ctx.suspend !== "function") return;
    this.sleepTimer = this.setTimer(() => {
      this.sleepTimer = null;
      if (this.destroyed || this.playing > 0 || this.asleep) return;
      this.asleep = true;
      this.ctx.suspend?.().catch(() => {});
    }, ms);
  }

  /** Resumes a context that is not running or was put to sleep; one left with nothing to play
   *  goes back to sleep after the quiet time. */
  private awake(): void {
    if (this.ctx.state !== "running" || this.asleep) {
      this.asleep = false;
      this.ctx.resume().catch(() => {});
      if (this.playing === 0) this.sleepLater(SLEEP_AFTER_MS);
    }
  }

  wake(): void {
    if (this.destroyed) return;
    this.awake();
    if (this.playing === 0) this.sleepLater(WAKE_HOLD_MS);
  }

  push(gen: number, data: string): void {
    if (gen !== this.gen) {
      this.stop();
      this.gen = gen;
      this.carry = null;
    }
    this.awake();
    const bytes = decodeBase64(data);
    if (!bytes) return;
    const { samples, carry } = decodePcm16(this.carry, bytes);
    this.carry = carry;
    if (samples.length === 0) return;
    const buffer = this.ctx.createBuffer(1, samples.length, SPEECH_RATE);
    buffer.getChannelData(0).set(samples);
    const src = this.ctx.createBufferSource();
    src.buffer = buffer;
    src.connect(this.analyser);
    const start = Math.max(this.ctx.currentTime + LEAD, this.nextStart);
    src.start(start);
    this.nextStart = start + buffer.duration;
    this.playing += 1;
    this.sources.add(src);
    this.cancelSleep();
    const g = gen;
    src.onended = () => {
      this.playing -= 1;
      this.sources.delete(src);
      if (this.playing === 0) this.sleepLater(SLEEP_AFTER_MS);
      this.endCheck(g);
    };
  }

  private endCheck(g: number): void {
    if (this.playing === 0 && this.ended && g === this.gen) {
      this.ended = false;
      this.done(g);
    }
  }

  end(gen: number): void {
    if (gen !== this.gen) {
      this.done(gen);
      return;
    }
    this.ended = true;
    this.endCheck(gen);
  }

  stop(): void {
    for (const src of this.sources) {
      src.onended = null;
      try {
        src.stop();
      } catch {
        // A source that was never started or has ended already cannot be stopped: nothing plays.
      }
    }
    this.sources.clear();
    this.playing = 0;
    this.ended = false;
    this.nextStart = 0;
    this.sleepLater(SLEEP_AFTER_MS);
  }

  destroy(): void {
    this.stop();
    this.destroyed = true;
    this.cancelSleep();
    this.ctx.close().catch(() => {});
  }
}

type SpeechPlayerCtor = {
  new (done: (gen: number) => void, env?: SpeechPlayerEnv): SpeechPlayerApi;
  (done: (gen: number) => void, env?: SpeechPlayerEnv): SpeechPlayerApi;
};

/** Makes the player with its 24 kHz context and analyser; works with or without `new`. */
export const SpeechPlayer = function (done: (gen: number) => void, env?: SpeechPlayerEnv): SpeechPlayerApi {
  return new Player(done, env);
} as SpeechPlayerCtor;
