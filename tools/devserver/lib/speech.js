// The server's speech: 16-bit signed little-endian mono PCM at 24,000 Hz. espeak-ng speaks the text
// (it writes 22,050 Hz WAV) and sox resamples it; when either is missing or fails, a tone of a
// length that follows the text stands in, and that is logged, so that tests never depend on a
// synthesiser that silently failed.
import { spawn } from 'node:child_process';

export const SPEECH_RATE = 24000;
export const TONE_HZ = 440;

// espeak-ng's audio library connects to a sound server even when it only writes to a pipe, and
// without a runtime folder it makes one in the temporary folder and a link to it in the home
// folder: it is pointed at no server.
const QUIET_AUDIO = { PULSE_SERVER: 'unix:/nonexistent' };

function run(cmd, args, input, timeoutMs) {
  return new Promise((resolve, reject) => {
    let child;
    try {
      child = spawn(cmd, args, { stdio: ['pipe', 'pipe', 'pipe'], env: { ...process.env, ...QUIET_AUDIO } });
    } catch (err) {
      reject(err);
      return;
    }
    const out = [];
    const err = [];
    const timer = setTimeout(() => child.kill('SIGKILL'), timeoutMs);
    child.on('error', (e) => {
      clearTimeout(timer);
      reject(e);
    });
    child.stdout.on('data', (c) => out.push(c));
    child.stderr.on('data', (c) => err.push(c));
    child.on('close', (code, signal) => {
      clearTimeout(timer);
      if (code === 0) resolve(Buffer.concat(out));
      else reject(new Error(`${cmd} ended with ${signal ?? code}: ${Buffer.concat(err).toString().trim()}`));
    });
    child.stdin.on('error', () => {});
    child.stdin.end(input);
  });
}

// A sine tone with short fades, about 60 ms per character (0.3 s to 4 s).
export function tonePcm(text, rate = SPEECH_RATE) {
  const seconds = Math.min(4, Math.max(0.3, String(text).length * 0.06));
  const n = Math.round(seconds * rate);
  const fade = Math.round(rate * 0.01);
  const buf = Buffer.alloc(n * 2);
  for (let i = 0; i < n; i++) {
    let amp = 0.3;
    if (i < fade) amp *= i / fade;
    if (n - i < fade) amp *= (n - i) / fade;
    buf.writeInt16LE(Math.round(Math.sin((2 * Math.PI * TONE_HZ * i) / rate) * amp * 32767), i * 2);
  }
  return buf;
}

export class Speech {
  // mode: "auto" (espeak-ng, else the tone) or "tone" (always the tone).
  constructor({ mode = 'auto', log = () => {} } = {}) {
    this.mode = mode;
    this.log = log;
    this.cache = new Map();
    this.fellBack = false;
    this.lastSource = null;
  }

  async pcm(text) {
    const key = String(text);
    const hit = this.cache.get(key);
    if (hit) {
      this.lastSource = hit.source;
      return hit.pcm;
    }
    let entry = null;
    if (key.trim() === '') return Buffer.alloc(0);
    if (this.mode !== 'tone' && !this.fellBack) {
      try {
        const wav = await run('espeak-ng', ['--stdin', '--stdout'], key, 20000);
        const pcm = await run('sox', ['-t', 'wav', '-', '-r', String(SPEECH_RATE), '-c', '1', '-b', '16',
          '-e', 'signed-integer', '-L', '-t', 'raw', '-'], wav, 20000);
        if (pcm.length % 2 !== 0) throw new Error('sox gave an odd number of bytes');
        entry = { pcm, source: 'espeak-ng' };
      } catch (err) {
        // A missing program stays missing: say so once. Any other failure is told each time.
        if (err.code === 'ENOENT') {
          this.fellBack = true;
          this.log(`speech: espeak-ng/sox unavailable (${err.message}); speaking a ${TONE_HZ} Hz tone instead`);
        } else {
          this.log(`speech: espeak-ng/sox failed (${err.message}); a ${TONE_HZ} Hz tone for this text`);
        }
      }
    }
    if (!entry) entry = { pcm: tonePcm(key), source: 'tone' };
    if (this.cache.size > 200) this.cache.delete(this.cache.keys().next().value);
    this.cache.set(key, entry);
    this.lastSource = entry.source;
    return entry.pcm;
  }
}

// Splits PCM into frames of at most `bytes` bytes (kept even, so no sample is split).
export function pcmChunks(pcm, bytes = 9600) {
  const size = Math.max(2, bytes - (bytes % 2));
  const out = [];
  for (let i = 0; i < pcm.length; i += size) out.push(pcm.subarray(i, Math.min(pcm.length, i + size)));
  return out;
}
