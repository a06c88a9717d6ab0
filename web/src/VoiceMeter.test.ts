import { describe, expect, it } from "vitest";
import {
  bandBins,
  BLACKMAN,
  fftInPlace,
  flatness,
  floorStep,
  magnitudeByte,
  sampleLevels,
  VoiceMeter,
  type LevelHost,
} from "./VoiceMeter";

const settings = { bars: 56, react: 25 };
const FRAME = 0.016;

/** A seeded generator, so noise tests see the same noise every run. */
function rng(seed: number) {
  let s = seed >>> 0;
  return () => {
    s = (s * 1664525 + 1013904223) >>> 0;
    return s / 4294967296;
  };
}

function tone(rate: number, freq: number, amp: number, start: number, n: number): Int16Array {
  const out = new Int16Array(n);
  for (let i = 0; i < n; i++) out[i] = Math.round(amp * 32767 * Math.sin((2 * Math.PI * freq * (start + i)) / rate));
  return out;
}

function noise(rand: () => number, amp: number, n: number): Int16Array {
  const out = new Int16Array(n);
  for (let i = 0; i < n; i++) out[i] = Math.round((rand() * 2 - 1) * amp * 32767);
  return out;
}

/** Feeds one 16 ms chunk per frame and returns what each frame reported. */
function drive(m: VoiceMeter, chunk: (frame: number, start: number) => Int16Array, frames: number) {
  const per = Math.round(m.sampleRate * FRAME);
  const out: { level: number; voice: boolean; started: boolean; bars: number[] }[] = [];
  for (let i = 0; i < frames; i++) {
    m.push(chunk(i, i * per));
    const r = m.sample(FRAME, true);
    out.push({ level: r.level, voice: m.voice, started: m.run >= 0.12, bars: Array.from(r.spectrum) });
  }
  return out;
}

const silence = (n: number) => new Int16Array(n);
const calibFrames = Math.ceil(0.8 / FRAME) + 1;

describe("band and window", () => {
  it.each([
    [16000, 3, 64],
    [24000, 2, 43],
    [48000, 1, 22],
  ])("at %i Hz the band is bins %i to %i", (rate, lo, hi) => {
    expect(bandBins(rate)).toEqual({ lo, hi });
  });
  it("is the Blackman window over N = 256", () => {
    expect(BLACKMAN[0]).toBeCloseTo(0, 6);
    expect(BLACKMAN[128]).toBeCloseTo(1, 6);
    expect(BLACKMAN[64]).toBeCloseTo(0.42 - 0.5 * Math.cos(Math.PI / 2) + 0.08 * Math.cos(Math.PI), 6);
  });
  it.each([
    [0, 0],
    [1e-5, 0], // −100 dB
    [10 ** (-30 / 20), 255],
    [1, 255],
    [10 ** (-65 / 20), Math.round((255 / 70) * 35)],
  ])("the magnitude %d is the byte %i", (m, b) => {
    expect(magnitudeByte(m)).toBe(b);
  });
});

describe("fftInPlace", () => {
  it("matches a plain DFT", () => {
    const rand = rng(7);
    const n = 256;
    const re = new Float64Array(n);
    const im = new Float64Array(n);
    for (let i = 0; i < n; i++) re[i] = rand() * 2 - 1;
    const src = Array.from(re);
    fftInPlace(re, im);
    for (const k of [0, 1, 5, 31, 64, 127, 128, 200]) {
      let sr = 0;
      let si = 0;
      for (let t = 0; t < n; t++) {
        sr += src[t] * Math.cos((-2 * Math.PI * k * t) / n);
        si += src[t] * Math.sin((-2 * Math.PI * k * t) / n);
      }
      expect(re[k]).toBeCloseTo(sr, 9);
      expect(im[k]).toBeCloseTo(si, 9);
    }
  });
});

describe("flatness", () => {
  it("is 1 for a flat band and small for one peak", () => {
    const flat = new Uint8Array(128).fill(100);
    expect(flatness(flat, 3, 64)).toBeCloseTo(1, 9);
    const peak = new Uint8Array(128);
    peak[10] = 255;
    expect(flatness(peak, 3, 64)).toBeLessThan(0.45);
    expect(flatness(peak, 5, 4)).toBe(1);
  });
});

describe("VoiceMeter", () => {
  it("gives level 0 and no bars during the first 0.8 s of analysis, whatever the input", () => {
    const m = new VoiceMeter(16000, settings);
    const out = drive(m, (_, s) => tone(16000, 440, 0.5, s, 256), Math.floor(0.79 / FRAME));
    expect(out.every((o) => o.level === 0 && !o.voice && o.bars.every((b) => b === 0))).toBe(true);
  });

  it("hears nothing in digital silence", () => {
    const m = new VoiceMeter(16000, settings);
    const out = drive(m, () => silence(256), 120);
    expect(m.bytes.every((b) => b === 0)).toBe(true);
    expect(out.every((o) => o.level === 0)).toBe(true);
    expect(Array.from(m.excess).every((e) => e === 0)).toBe(true);
  });

  it("never takes loud white noise for voice", () => {
    const m = new VoiceMeter(16000, settings);
    const rand = rng(42);
    const out = drive(m, (i) => (i < calibFrames ? silence(256) : noise(rand, 0.5, 256)), calibFrames + 250);
    expect(m.envelope).toBeGreaterThan(0.03); // loud, so only flatness keeps it out
    expect(out.some((o) => o.voice)).toBe(false);
  });

  // After calibration in silence, a loud 440 Hz tone of the given length, then silence.
  const burst = (seconds: number) => {
    const m = new VoiceMeter(16000, settings);
    const frames = Math.round(seconds / FRAME);
    return drive(
      m,
      (i, s) => (i >= calibFrames && i < calibFrames + frames ? tone(16000, 440, 0.5, s, 256) : silence(256)),
      calibFrames + frames + 40,
    ).slice(calibFrames);
  };

  it("a 0.1 s tone starts nothing", () => {
    expect(burst(0.096).some((o) => o.voice || o.level > 0)).toBe(false);
  });

  it("a 0.15 s tone starts voice, which holds 0.25 s after the start condition last held", () => {
    const out = burst(0.144);
    const on = out.map((o) => o.voice);
    const first = on.indexOf(true);
    const last = on.lastIndexOf(true);
    expect(first).toBe(7); // the eighth loud, tonal frame brings the run to 0.128 s
    // The tone's filter tail may meet the condition one frame longer; then the hold counts
    // 0.25 s down in 16 ms frames: 15 more frames with voice on.
    const lastStarted = out.map((o) => o.started).lastIndexOf(true);
    expect(lastStarted).toBeGreaterThanOrEqual(8);
    expect(lastStarted).toBeLessThanOrEqual(9);
    expect(last).toBe(lastStarted + 15);
    expect(out[first].level).toBeGreaterThan(0);
    expect(out[last + 1].level).toBe(0);
    expect(out.slice(first, 9).every((o) => o.bars.some((b) => b > 0))).toBe(true);
  });

  it.each([
    { name: "copies during the first 0.05 s", floor: 0.5, v: 0.2, analysed: 0.03, voice: false, want: 0.2 },
    { name: "keeps the maximum up to 0.8 s", floor: 0.5, v: 0.2, analysed: 0.5, voice: false, want: 0.5 },
    { name: "rises with 0.5 s while voice is off", floor: 0.2, v: 0.6, analysed: 1, voice: false, want: 0.2 + 0.4 * (FRAME / 0.5) },
    { name: "rises with 30 s while voice is on", floor: 0.2, v: 0.6, analysed: 1, voice: true, want: 0.2 + 0.4 * (FRAME / 30) },
    { name: "falls with 6 s", floor: 0.6, v: 0.2, analysed: 1, voice: true, want: 0.6 - 0.4 * (FRAME / 6) },
  ])("the floor $name", ({ floor, v, analysed, voice, want }) => {
    expect(floorStep(floor, v, FRAME, analysed, voice)).toBeCloseTo(want, 12);
  });

  it("reads float samples as they are and 16-bit samples scaled by 1/32768", () => {
    const a = new VoiceMeter(16000, settings);
    const b = new VoiceMeter(16000, settings);
    const ints = tone(16000, 440, 0.5, 0, 256);
    a.push(ints);
    b.push(Float32Array.from(ints, (v) => v / 32768));
    a.sample(FRAME, true);
    b.sample(FRAME, true);
    expect(Array.from(a.bytes)).toEqual(Array.from(b.bytes));
  });
});

describe("sampleLevels", () => {
  function host(state = "listening"): LevelHost {
    return {
      state,
      settings,
      micMeter: new VoiceMeter(16000, settings),
      lastMicAt: 0,
      analyser: null,
      outMeter: null,
      outBuffer: null,
      level: 0,
      swell: 0,
      spectrum: new Float32Array(56),
    };
  }

  it("analyses the microphone only while listening and fed within 250 ms", () => {
    const h = host();
    let analysed = h.micMeter.analysed;
    h.lastMicAt = 1000;
    sampleLevels(h, FRAME, 1249);
    expect(h.micMeter.analysed).toBeGreaterThan(analysed);
    analysed = h.micMeter.analysed;
    sampleLevels(h, FRAME, 1250);
    expect(h.micMeter.analysed).toBe(analysed);
    h.state = "idle";
    sampleLevels(h, FRAME, 1010);
    expect(h.micMeter.analysed).toBe(analysed);
  });

  it("smooths the level up with 0.02 s and down with the release", () => {
    const h = host("idle");
    h.level = 1;
    sampleLevels(h, FRAME, 0);
    expect(h.level).toBeCloseTo(1 - FRAME / 0.2025, 9);
  });

  it("while speaking reads the analyser into the output meter and lets the mic bars fall", () => {
    const h = host("speaking");
    let reads = 0;
    h.analyser = {
      getFloatTimeDomainData(buf) {
        reads++;
        buf.fill(0.25);
      },
    };
    h.outMeter = new VoiceMeter(24000, settings);
    h.outBuffer = new Float32Array(512);
    const micAnalysed = h.micMeter.analysed;
    sampleLevels(h, FRAME, 0);
    expect(reads).toBe(1);
    expect(h.outMeter.analysed).toBeCloseTo(FRAME, 9);
    expect(h.micMeter.analysed).toBe(micAnalysed);
  });
});
