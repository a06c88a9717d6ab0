import { describe, expect, it } from "vitest";
import {
  decodePcm16,
  SLEEP_AFTER_MS,
  SpeechPlayer,
  WAKE_HOLD_MS,
  type AudioBufferLike,
  type AudioContextLike,
  type BufferSourceLike,
} from "./SpeechPlayer";

class FakeSource implements BufferSourceLike {
  buffer: AudioBufferLike | null = null;
  onended: (() => void) | null = null;
  startedAt: number | null = null;
  stopped = false;
  refuseStop = false;
  connect() {
    return undefined;
  }
  start(when: number) {
    this.startedAt = when;
  }
  stop() {
    if (this.refuseStop) throw new Error("InvalidStateError");
    this.stopped = true;
  }
  finish() {
    this.onended?.();
  }
}

class FakeContext implements AudioContextLike {
  currentTime = 0;
  sampleRate = 24000;
  state = "suspended";
  destination = {};
  resumes = 0;
  closed = false;
  sources: FakeSource[] = [];
  resume() {
    this.resumes++;
    return Promise.resolve();
  }
  close() {
    this.closed = true;
    return Promise.resolve();
  }
  createAnalyser() {
    return {
      fftSize: 2048,
      smoothingTimeConstant: 0.8,
      context: this,
      connect: () => undefined,
      getFloatTimeDomainData: () => {},
    };
  }
  createBuffer(_ch: number, length: number, rate: number): AudioBufferLike {
    const data = new Float32Array(length);
    return { duration: length / rate, getChannelData: () => data };
  }
  createBufferSource() {
    const s = new FakeSource();
    this.sources.push(s);
    return s;
  }
}

const b64 = (bytes: number[]) => btoa(String.fromCharCode(...bytes));
/** n samples of value v as little-endian bytes. */
const pcm = (n: number, v = 1000) => b64(Array.from({ length: n }, () => [v & 0xff, (v >> 8) & 0xff]).flat());

function setup() {
  const ctx = new FakeContext();
  const done: number[] = [];
  const player = new SpeechPlayer((g) => done.push(g), { createContext: () => ctx });
  return { ctx, done, player };
}
const samplesOf = (s: FakeSource) => Array.from(s.buffer!.getChannelData(0));

describe("decodePcm16", () => {
  it.each([
    { name: "two samples", carry: null, bytes: [0x00, 0x80, 0xff, 0x7f], want: [-1, 32767 / 32768], rest: null },
    { name: "an odd byte carried", carry: null, bytes: [0x01, 0x00, 0x34], want: [1 / 32768], rest: 0x34 },
    { name: "the carry as low byte", carry: 0x34, bytes: [0x12], want: [0x1234 / 32768], rest: null },
    { name: "one byte alone", carry: null, bytes: [0x05], want: [], rest: 0x05 },
  ])("decodes $name", ({ carry, bytes, want, rest }) => {
    const r = decodePcm16(carry, Uint8Array.from(bytes));
    expect(Array.from(r.samples)).toEqual(want);
    expect(r.carry).toBe(rest);
  });
});

describe("SpeechPlayer", () => {
  it("makes an analyser of FFT size 512 without smoothing", () => {
    const { player } = setup();
    expect(player.analyser.fftSize).toBe(512);
    expect(player.analyser.smoothingTimeConstant).toBe(0);
  });

  it("carries an odd byte into the next chunk of the same generation", () => {
    const { ctx, player } = setup();
    player.push(1, b64([0x01, 0x00, 0x34]));
    player.push(1, b64([0x12, 0x02, 0x00]));
    expect(ctx.sources.map(samplesOf)).toEqual([[1 / 32768], [0x1234 / 32768, 2 / 32768].map((v) => expect.closeTo(v, 12))]);
  });

  it("drops the carried byte at a new generation", () => {
    const { ctx, player } = setup();
    player.push(1, b64([0x01, 0x00, 0x34]));
    player.push(2, b64([0x12, 0x00]));
    expect(samplesOf(ctx.sources[1])).toEqual([0x12 / 32768]);
  });

  it("plays nothing for a one-byte chunk and for invalid base64", () => {
    const { ctx, player } = setup();
    player.push(1, b64([0x01]));
    player.push(1, "%%%not base64");
    expect(ctx.sources).toHaveLength(0);
  });

  it("asks a suspended context to resume at every chunk", () => {
    const { ctx, player } = setup();
    player.push(1, pcm(10));
    player.push(1, pcm(10));
    expect(ctx.resumes).toBe(2);
    ctx.state = "running";
    player.push(1, pcm(10));
    expect(ctx.resumes).toBe(2);
  });

  it("schedules chunks back to back with a 0.12 s lead, and again after the queue ran dry", () => {
    const { ctx, player } = setup();
    ctx.currentTime = 1;
    player.push(1, pcm(2400)); // 0.1 s
    player.push(1, pcm(2400));
    ctx.currentTime = 5;
    player.push(1, pcm(2400));
    expect(ctx.sources.map((s) => s.startedAt)).toEqual([1.12, expect.closeTo(1.22, 12), 5.12]);
  });

  it("reports the end of a generation once its last chunk has played", () => {
    const { ctx, done, player } = setup();
    player.push(3, pcm(10));
    player.push(3, pcm(10));
    player.end(3);
    ctx.sources[0].finish();
    expect(done).toEqual([]);
    ctx.sources[1].finish();
    expect(done).toEqual([3]);
  });

  it.each([
    { name: "an old generation", run: (p: ReturnType<typeof setup>["player"]) => (p.push(2, pcm(10)), p.end(1)), want: [1] },
    { name: "the current one after stop", run: (p: ReturnType<typeof setup>["player"]) => (p.push(2, pcm(10)), p.stop(), p.end(2)), want: [2] },
    { name: "a generation never heard", run: (p: ReturnType<typeof setup>["player"]) => p.end(9), want: [9] },
  ])("end of $name reports done at once", ({ run, want }) => {
    const { done, player } = setup();
    run(player);
    expect(done).toEqual(want);
  });

  it("a new generation cuts the old one off without reporting it", () => {
    const { ctx, done, player } = setup();
    player.push(1, pcm(10));
    player.end(1);
    ctx.sources[0].refuseStop = false;
    player.push(2, pcm(10));
    expect(ctx.sources[0].stopped).toBe(true);
    expect(ctx.sources[0].onended).toBeNull();
    expect(done).toEqual([]);
    ctx.sources[1].finish();
    expect(done).toEqual([]); // generation 2 has not ended
    player.end(1);
    expect(done).toEqual([1]);
  });

  it("stop passes over a source that refuses to stop and restarts scheduling", () => {
    const { ctx, player } = setup();
    ctx.currentTime = 2;
    player.push(1, pcm(24000));
    ctx.sources[0].refuseStop = true;
    expect(() => player.stop()).not.toThrow();
    player.push(1, pcm(10));
    expect(ctx.sources[1].startedAt).toBe(2.12);
  });

  it("destroy stops and closes the context", () => {
    const { ctx, player } = setup();
    player.push(1, pcm(10));
    player.destroy();
    expect(ctx.sources[0].stopped).toBe(true);
    expect(ctx.closed).toBe(true);
  });
});

/** A context that can be suspended: its state turns only once the call has settled, as in a
 *  real one, which the test does with `settle`. */
class SleepyContext extends FakeContext {
  suspends = 0;
  private pendingState: string | null = null;
  constructor() {
    super();
    this.state = "running";
  }
  suspend() {
    this.suspends++;
    this.pendingState = "suspended";
    return Promise.resolve();
  }
  resume() {
    this.pendingState = "running";
    return super.resume();
  }
  settle() {
    if (this.pendingState) this.state = this.pendingState;
    this.pendingState = null;
  }
}

/** Timers run by hand: `advance` fires whatever falls due. */
function fakeTimers() {
  let now = 0;
  let next = 1;
  const due = new Map<number, { at: number; fn: () => void }>();
  return {
    setTimeout: (fn: () => void, ms: number) => {
      due.set(next, { at: now + ms, fn });
      return next++;
    },
    clearTimeout: (id: unknown) => void due.delete(id as number),
    advance(ms: number) {
      const until = now + ms;
      for (;;) {
        const first = [...due.entries()].filter(([, t]) => t.at <= until).sort((a, b) => a[1].at - b[1].at)[0];
        if (!first) break;
        due.delete(first[0]);
        now = first[1].at;
        first[1].fn();
      }
      now = until;
    },
    get pending() {
      return due.size;
    },
  };
}

function sleepySetup() {
  const ctx = new SleepyContext();
  const timers = fakeTimers();
  const done: number[] = [];
  const player = new SpeechPlayer((g) => done.push(g), { createContext: () => ctx, ...timers });
  return { ctx, timers, done, player };
}

describe("SpeechPlayer's sleep while nothing plays", () => {
  it("suspends the context a second after it was made, nothing having played", () => {
    const { ctx, timers } = sleepySetup();
    timers.advance(SLEEP_AFTER_MS - 1);
    expect(ctx.suspends).toBe(0);
    timers.advance(1);
    expect(ctx.suspends).toBe(1);
  });

  it("stays up while speech is scheduled and sleeps a second after its last chunk ended", () => {
    const { ctx, timers, player } = sleepySetup();
    player.push(1, pcm(24000));
    player.push(1, pcm(24000));
    timers.advance(5 * SLEEP_AFTER_MS);
    expect(ctx.suspends).toBe(0);
    ctx.sources[0].finish();
    timers.advance(5 * SLEEP_AFTER_MS);
    expect(ctx.suspends).toBe(0);
    ctx.sources[1].finish();
    timers.advance(SLEEP_AFTER_MS);
    expect(ctx.suspends).toBe(1);
  });

  it.each([
    { name: "before the suspension settled", settle: false },
    { name: "once it has settled", settle: true },
  ])("a chunk after the context was put to sleep resumes it $name", ({ settle }) => {
    const { ctx, timers, player } = sleepySetup();
    timers.advance(SLEEP_AFTER_MS);
    if (settle) ctx.settle();
    const resumes = ctx.resumes;
    player.push(1, pcm(10));
    expect(ctx.resumes).toBe(resumes + 1);
    ctx.settle();
    expect(ctx.state).toBe("running");
    // Scheduled speech keeps it up.
    timers.advance(10 * SLEEP_AFTER_MS);
    expect(ctx.suspends).toBe(1);
  });

  it("schedules the first chunk after a sleep with the same lead on the context's clock", () => {
    const { ctx, timers, player } = sleepySetup();
    ctx.currentTime = 3;
    timers.advance(SLEEP_AFTER_MS);
    ctx.settle();
    player.push(1, pcm(2400));
    expect(ctx.sources[0].startedAt).toBe(3.12);
  });

  it("sleeps again after stop, and a new generation's chunk cancels the pending sleep", () => {
    const { ctx, timers, player } = sleepySetup();
    player.push(1, pcm(24000));
    player.stop();
    timers.advance(SLEEP_AFTER_MS / 2);
    player.push(2, pcm(24000));
    timers.advance(5 * SLEEP_AFTER_MS);
    expect(ctx.suspends).toBe(0);
    player.stop();
    timers.advance(SLEEP_AFTER_MS);
    expect(ctx.suspends).toBe(1);
  });

  it("wake resumes a sleeping context ahead of the reply and holds it up for the reply's first chunk", () => {
    const { ctx, timers, player } = sleepySetup();
    timers.advance(SLEEP_AFTER_MS);
    ctx.settle();
    const resumes = ctx.resumes;
    player.wake!();
    expect(ctx.resumes).toBe(resumes + 1);
    ctx.settle();
    timers.advance(WAKE_HOLD_MS - 1);
    expect(ctx.suspends).toBe(1);
    // The reply's first chunk finds it running: no second resume.
    player.push(1, pcm(10));
    expect(ctx.resumes).toBe(resumes + 1);
    ctx.sources[0].finish();
    timers.advance(SLEEP_AFTER_MS);
    expect(ctx.suspends).toBe(2);
  });

  it("a woken context that gets no speech goes back to sleep after the hold", () => {
    const { ctx, timers, player } = sleepySetup();
    timers.advance(SLEEP_AFTER_MS);
    ctx.settle();
    player.wake!();
    ctx.settle();
    timers.advance(WAKE_HOLD_MS);
    expect(ctx.suspends).toBe(2);
  });

  it("a chunk that plays nothing on a sleeping context lets it sleep again", () => {
    const { ctx, timers, player } = sleepySetup();
    timers.advance(SLEEP_AFTER_MS);
    ctx.settle();
    player.push(1, b64([0x01]));
    ctx.settle();
    timers.advance(SLEEP_AFTER_MS);
    expect(ctx.suspends).toBe(2);
  });

  it("destroy leaves no sleep behind", () => {
    const { ctx, timers, player } = sleepySetup();
    player.push(1, pcm(10));
    player.destroy();
    expect(timers.pending).toBe(0);
    timers.advance(10 * SLEEP_AFTER_MS);
    expect(ctx.suspends).toBe(0);
    player.wake!();
    expect(timers.pending).toBe(0);
  });

  it("a context without suspend is never put to sleep and arms no timer", () => {
    const ctx = new FakeContext();
    const timers = fakeTimers();
    const player = new SpeechPlayer(() => {}, { createContext: () => ctx, ...timers });
    player.push(1, pcm(10));
    ctx.sources[0].finish();
    player.wake!();
    expect(timers.pending).toBe(0);
  });
});
