// Turns audio samples into a voice level and bar values: a learned per-bin noise floor tells
// voice from room noise, and spectral flatness tells tonal voice from broadband noise.
import { ease, lerp } from "./UloMotion";

export const FFT_SIZE = 256;
export const BINS = FFT_SIZE / 2;
export const MAX_BARS = 256;

export interface MeterSettings {
  bars: number;
  react: number;
}

export interface MeterResult {
  level: number;
  spectrum: Float32Array;
}

/** Blackman window over 256 samples (divided by N, not N − 1), shared by all meters. */
export const BLACKMAN: Float32Array = (() => {
  const w = new Float32Array(FFT_SIZE);
  for (let n = 0; n < FFT_SIZE; n++) {
    w[n] = 0.42 - 0.5 * Math.cos((2 * Math.PI * n) / FFT_SIZE) + 0.08 * Math.cos((4 * Math.PI * n) / FFT_SIZE);
  }
  return w;
})();

/** The analysed band: bins from 200 Hz to 4 kHz. */
export function bandBins(sampleRate: number): { lo: number; hi: number } {
  const binWidth = sampleRate / FFT_SIZE;
  return { lo: Math.floor(200 / binWidth), hi: Math.min(BINS - 1, Math.ceil(4000 / binWidth)) };
}

/** Biquad high-pass coefficients (Audio EQ Cookbook) at 150 Hz, Q 0.7. */
export function highPassCoefficients(sampleRate: number): { b0: number; b1: number; b2: number; a1: number; a2: number } {
  const w = (2 * Math.PI * 150) / sampleRate;
  const alpha = Math.sin(w) / (2 * 0.7);
  const a0 = 1 + alpha;
  const cw = Math.cos(w);
  return {
    b0: (1 + cw) / 2 / a0,
    b1: -(1 + cw) / a0,
    b2: (1 + cw) / 2 / a0,
    a1: (-2 * cw) / a0,
    a2: (1 - alpha) / a0,
  };
}

/** In-place radix-2 FFT: bit-reversal order first, then butterflies with e^(−2πi/len). */
export function fftInPlace(re: Float32Array | Float64Array, im: Float32Array | Float64Array): void {
  const n = re.length;
  for (let i = 1, j = 0; i < n; i++) {
    let bit = n >> 1;
    for (; j & bit; bit >>= 1) j ^= bit;
    j ^= bit;
    if (i < j) {
      let t = re[i];
      re[i] = re[j];
      re[j] = t;
      t = im[i];
      im[i] = im[j];
      im[j] = t;
    }
  }
  for (let len = 2; len <= n; len <<= 1) {
    const ang = (-2 * Math.PI) / len;
    const wr = Math.cos(ang);
    const wi = Math.sin(ang);
    const half = len >> 1;
    for (let i = 0; i < n; i += len) {
      let cr = 1;
      let ci = 0;
      for (let k = 0; k < half; k++) {
        const a = i + k;
        const b = a + half;
        const xr = re[b] * cr - im[b] * ci;
        const xi = re[b] * ci + im[b] * cr;
        re[b] = re[a] - xr;
        im[b] = im[a] - xi;
        re[a] += xr;
        im[a] += xi;
        const nr = cr * wr - ci * wi;
        ci = cr * wi + ci * wr;
        cr = nr;
      }
    }
  }
}

/** A magnitude as a byte: −100 dB gives 0, −30 dB gives 255, zero gives 0. */
export function magnitudeByte(m: number): number {
  if (m <= 0) return 0;
  const v = Math.round((255 / 70) * (20 * Math.log10(m) + 100));
  return v < 0 ? 0 : v > 255 ? 255 : v;
}

/** Geometric over arithmetic mean of the band's powers (1 for an empty band). */
export function flatness(bytes: Uint8Array, lo: number, hi: number): number {
  const count = hi - lo + 1;
  if (count <= 0) return 1;
  let logSum = 0;
  let sum = 0;
  for (let k = lo; k <= hi; k++) {
    const p = Math.pow(10, ((bytes[k] / 255) * 70 - 100) / 10) + 1e-12;
    logSum += Math.log(p);
    sum += p;
  }
  return Math.exp(logSum / count) / (sum / count);
}

/** One bin's noise floor: copied, then maximised during calibration, then eased. */
export function floorStep(floor: number, v: number, dt: number, analysed: number, voice: boolean): number {
  if (analysed < 0.05) return v;
  if (analysed < 0.8) return Math.max(floor, v);
  return ease(floor, v, dt, v < floor ? 6 : voice ? 30 : 0.5);
}

export const smoothstep = (a: number): number => a * a * (3 - 2 * a);

export class VoiceMeter {
  readonly sampleRate: number;
  readonly lo: number;
  readonly hi: number;
  private readonly settings: MeterSettings;
  private readonly coef: ReturnType<typeof highPassCoefficients>;
  private x1 = 0;
  private x2 = 0;
  private y1 = 0;
  private y2 = 0;
  private readonly ring = new Float32Array(FFT_SIZE);
  private pos = 0;
  private readonly re = new Float32Array(FFT_SIZE);
  private readonly im = new Float32Array(FFT_SIZE);
  readonly bytes = new Uint8Array(BINS);
  readonly floor = new Float32Array(BINS);
  readonly excess = new Float32Array(BINS);
  private readonly sorted: Float32Array;
  private readonly bars = new Float32Array(MAX_BARS);
  /** The bars handed out, a view kept while the number of bars stays the same. */
  private shown: Float32Array = this.bars.subarray(0, 0);
  analysed = 0;
  voice = false;
  run = 0;
  hold = 0;
  envelope = 0;
  peak = 0;
  level = 0;

  constructor(sampleRate: number, settings: MeterSettings) {
    this.sampleRate = sampleRate;
    this.settings = settings;
    this.coef = highPassCoefficients(sampleRate);
    const band = bandBins(sampleRate);
    this.lo = band.lo;
    this.hi = band.hi;
    this.sorted = new Float32Array(Math.max(0, this.hi - this.lo + 1));
  }

  /** Signed 16-bit samples are scaled by 1 / 32768; any other kind is taken as it is. */
  push(samples: ArrayLike<number>): void {
    const scale = samples instanceof Int16Array ? 1 / 32768 : 1;
    const { b0, b1, b2, a1, a2 } = this.coef;
    let { x1, x2, y1, y2, pos } = this;
    const ring = this.ring;
    for (let i = 0; i < samples.length; i++) {
      const x = samples[i] * scale;
      const y = b0 * x + b1 * x1 + b2 * x2 - a1 * y1 - a2 * y2;
      x2 = x1;
      x1 = x;
      y2 = y1;
      y1 = y;
      ring[pos] = y;
      pos = (pos + 1) & (FFT_SIZE - 1);
    }
    this.x1 = x1;
    this.x2 = x2;
    this.y1 = y1;
    this.y2 = y2;
    this.pos = pos;
  }

  private spectrumBytes(): void {
    const { re, im, ring } = this;
    for (let i = 0; i < FFT_SIZE; i++) {
      re[i] = ring[(this.pos + i) & (FFT_SIZE - 1)] * BLACKMAN[i];
      im[i] = 0;
    }
    fftInPlace(re, im);
    for (let k = 0; k < BINS; k++) this.bytes[k] = magnitudeByte(Math.hypot(re[k], im[k]) / FFT_SIZE);
  }

  sample(dt: number, analyse: boolean): MeterResult {
    const { lo, hi } = this;
    const bars = Math.min(MAX_BARS, Math.max(0, Math.floor(this.settings.bars)));
    const rel = lerp(0.25, 0.06, this.settings.react / 100);
    if (analyse) {
      this.spectrumBytes();
      this.analysed += dt;
      let largest = 0;
      for (let k = lo; k <= hi; k++) {
        const v = this.bytes[k] / 255;
        this.floor[k] = floorStep(this.floor[k], v, dt, this.analysed, this.voice);
        const ex = Math.max(0, v - this.floor[k]);
        this.excess[k] = ex;
        this.sorted[k - lo] = ex;
        if (ex > largest) largest = ex;
      }
      const count = this.sorted.length;
      let e = 0;
      if (count > 0) {
        this.sorted.sort();
        const top = Math.max(1, Math.floor(count / 4));
        for (let i = count - top; i < count; i++) e += this.sorted[i];
        e /= top;
      }
      const tonal = flatness(this.bytes, lo, hi) < 0.45;
      this.envelope = ease(this.envelope, e, dt, e > this.envelope ? 0.05 : 0.15);
      const loud = this.envelope > 0.03;
      if (this.analysed < 0.8) {
        this.voice = false;
        this.run = 0;
        this.hold = 0;
        this.level = 0;
        this.envelope = 0;
      } else {
        this.run = loud && tonal ? this.run + dt : 0;
        const started = this.run >= 0.12;
        this.hold = started ? 0.25 : Math.max(0, this.hold - dt);
        this.voice = started || this.hold > 0;
        const a = Math.min(1, Math.max(0, (this.envelope - 0.03) / 0.15));
        this.level = this.voice ? smoothstep(a) : 0;
      }
      this.peak = ease(this.peak, largest, dt, largest > this.peak ? 0.05 : 2);
    }
    const span = hi - lo;
    for (let i = 0; i < bars; i++) {
      let target = 0;
      if (analyse) {
        const bin = lo + Math.floor(Math.pow(i / bars, 1.5) * span);
        const v = Math.max(0, this.excess[bin] - 0.02);
        const b = this.peak > 0.03 ? Math.pow(Math.min(1, v / this.peak), 0.8) : 0;
        target = this.voice ? b * Math.min(1, this.level * 1.5) : 0;
      }
      if (target > this.bars[i]) this.bars[i] = target;
      else this.bars[i] = ease(this.bars[i], target, dt, 0.8 * rel);
    }
    if (this.shown.length !== bars) this.shown = this.bars.subarray(0, bars);
    return { level: analyse ? this.level : 0, spectrum: this.shown };
  }
}

/** The renderer's fields that the frame's level sampling reads and writes. */
export interface LevelHost {
  state: string;
  settings: MeterSettings;
  micMeter: VoiceMeter;
  lastMicAt: number;
  analyser: { getFloatTimeDomainData(buf: Float32Array<ArrayBuffer>): void } | null;
  outMeter: VoiceMeter | null;
  outBuffer: Float32Array<ArrayBuffer> | null;
  level: number;
  swell: number;
  spectrum: Float32Array;
}

/** The frame's level step: picks the meter that analyses, smooths level and swell. */
export function sampleLevels(host: LevelHost, dt: number, now: number): number {
  let raw: MeterResult;
  if (host.state === "speaking" && host.analyser && host.outMeter && host.outBuffer) {
    host.analyser.getFloatTimeDomainData(host.outBuffer);
    host.outMeter.push(host.outBuffer);
    raw = host.outMeter.sample(dt, true);
    host.spectrum = raw.spectrum;
    host.micMeter.sample(dt, false);
  } else {
    const analyse = host.state === "listening" && now - host.lastMicAt < 250;
    raw = host.micMeter.sample(dt, analyse);
    host.spectrum = raw.spectrum;
    host.outMeter?.sample(dt, false);
  }
  const release = lerp(0.25, 0.06, host.settings.react / 100);
  host.level = ease(host.level, raw.level, dt, raw.level > host.level ? 0.02 : release);
  const q = Math.sqrt(Math.max(0, raw.level));
  host.swell = ease(host.swell, q, dt, q > host.swell ? 0.04 : 0.25);
  return host.level;
}
