// What the server says on an open link: the engine that runs scripted steps, and the built-in
// turn of each mode for when no script was queued.
import { pcmChunks } from './speech.js';
import { sleep } from './util.js';

export class ClosedError extends Error {
  constructor() {
    super('the connection closed');
  }
}

// One accepted WebSocket connection, seen from the script: what arrived (counted by kind, so that
// each wait consumes one arrival), and how to answer.
export class Channel {
  constructor({ ws, conn, speech, store, log }) {
    this.ws = ws;
    this.conn = conn;
    this.speech = speech;
    this.store = store;
    this.log = log;
    this.received = new Map();
    this.consumed = new Map();
    // For each kind of text, the number of audio frames that had arrived before each of its
    // arrivals: a pause tells by it whether anything was said since the one before.
    this.audioBefore = new Map();
    this.audioFrames = 0;
    this.taken = null;
    this.waiters = [];
    this.closed = false;
  }

  arrived(kind) {
    if (kind === 'pcm') this.audioFrames += 1;
    else {
      if (!this.audioBefore.has(kind)) this.audioBefore.set(kind, []);
      this.audioBefore.get(kind).push(this.audioFrames);
    }
    this.received.set(kind, (this.received.get(kind) ?? 0) + 1);
    this.wake();
  }

  wake() {
    for (const w of [...this.waiters]) {
      const kind = w.kinds.find((k) => (this.received.get(k) ?? 0) > (this.consumed.get(k) ?? 0));
      if (kind !== undefined) {
        const index = this.consumed.get(kind) ?? 0;
        this.consumed.set(kind, index + 1);
        this.taken = { kind, audioBefore: this.audioBefore.get(kind)?.[index] ?? this.audioFrames };
        this.waiters.splice(this.waiters.indexOf(w), 1);
        clearTimeout(w.timer);
        w.resolve(kind);
      }
    }
  }

  // Waits for one arrival of any of the kinds ("pcm" for a binary frame, else a text message's
  // "type"); resolves with the kind taken, or "timeout".
  wait(kinds, timeoutMs) {
    if (this.closed) return Promise.reject(new ClosedError());
    return new Promise((resolve, reject) => {
      const w = { kinds, resolve, reject, timer: null };
      if (Number.isFinite(timeoutMs)) {
        w.timer = setTimeout(() => {
          this.waiters.splice(this.waiters.indexOf(w), 1);
          resolve('timeout');
        }, timeoutMs);
      }
      this.waiters.push(w);
      this.wake();
    });
  }

  // Waits like `wait` for one of the text kinds and resolves with it and the number of audio
  // frames that had arrived before it, whatever the order in which the waits took them.
  async waitText(kinds, timeoutMs) {
    const kind = await this.wait(kinds, timeoutMs);
    return kind === 'timeout' ? { kind, audioBefore: this.audioFrames } : this.taken;
  }

  markClosed() {
    this.closed = true;
    for (const w of this.waiters.splice(0)) {
      clearTimeout(w.timer);
      w.reject(new ClosedError());
    }
  }

  ensureOpen() {
    if (this.closed || this.ws.readyState !== this.ws.OPEN) throw new ClosedError();
  }

  send(message) {
    this.ensureOpen();
    this.ws.send(JSON.stringify(message));
    this.conn.down.push({ seq: this.conn.down.length + 1, text: message });
  }

  sendRaw(text) {
    this.ensureOpen();
    this.ws.send(String(text));
    this.conn.down.push({ seq: this.conn.down.length + 1, raw: String(text) });
  }

  sendBinary(buf) {
    this.ensureOpen();
    this.ws.send(buf, { binary: true });
    this.conn.down.push({ seq: this.conn.down.length + 1, binary: buf.length });
    this.conn.speechBytes += buf.length;
  }

  async speak(text, { chunk = 9600, pace = 0 } = {}) {
    const pcm = await this.speech.pcm(text);
    this.conn.speechSource = this.speech.lastSource;
    for (const piece of pcmChunks(pcm, chunk)) {
      this.sendBinary(piece);
      if (pace > 0) await sleep(pace);
    }
  }

  drop() {
    this.conn.droppedByServer = true;
    this.ws.terminate();
  }

  close(code = 1000, reason = '') {
    this.ws.close(code, reason);
  }
}

export async function runSteps(ch, steps) {
  for (const step of steps) {
    ch.ensureOpen();
    if (typeof step.type === 'string') {
      ch.send(step);
    } else if ('wait' in step) {
      await ch.wait(step.wait.split('|').map((s) => s.trim()), step.timeout);
    } else if ('sleep' in step) {
      await sleep(step.sleep);
    } else if ('speak' in step) {
      await ch.speak(step.speak, step);
    } else if ('drop' in step) {
      ch.drop();
      return;
    } else if ('close' in step) {
      ch.close(Number(step.close) || 1000, step.reason ?? '');
      return;
    } else if ('pending' in step) {
      ch.store.setPending(step.pending, step.queue ?? []);
    } else if ('file' in step) {
      const f = step.file;
      const data = f.base64 !== undefined ? Buffer.from(f.base64, 'base64') : Buffer.from(f.text ?? '', 'utf8');
      ch.send({ type: 'file', name: f.name ?? 'file.txt', bytes: f.bytes ?? data.length, data: data.toString('base64') });
    } else if ('binary' in step) {
      ch.sendBinary(Buffer.from(step.binary, 'base64'));
    } else if ('raw' in step) {
      ch.sendRaw(step.raw);
    } else if ('meeting' in step) {
      ch.send({ type: 'meeting', id: typeof step.meeting === 'string' ? step.meeting : ch.conn.meeting });
    }
  }
}

const REPLY = {
  chat: ['Hello from the Tolvex', ' development server.'],
  note: ['The note is saved.'],
  meeting: ['The meeting is filed.'],
  feedback: ['Thanks, the feedback is noted.'],
};

async function replyAndFinish(ch, mode, { speak = true } = {}) {
  const pieces = REPLY[mode];
  for (const p of pieces) ch.send({ type: 'reply', text: p });
  if (speak) await ch.speak(pieces.join(''));
  ch.send({ type: 'finished' });
}

// The built-in turns. Transcripts are scripted (nothing here recognises speech): they follow the
// client's own signals, so the order is the one a real turn has.
export const DEFAULT_TURNS = {
  // Normal mode with "endpoint=1": words while the user speaks, the endpoint when the speaker
  // finished ("over"), then the reply, its speech and "finished".
  async chat(ch) {
    let got = await ch.wait(['pcm', 'over', 'end']);
    if (got === 'pcm') {
      ch.send({ type: 'transcript', final: '', interim: 'Hello' });
      got = await ch.wait(['over', 'end']);
    }
    ch.send({ type: 'transcript', final: 'Hello there.', interim: '' });
    if (got === 'over') ch.send({ type: 'endpoint' });
    ch.send({ type: 'acting', what: 'Thinking it over' });
    await replyAndFinish(ch, 'chat');
  },

  // Dictation with "stream=1": each pause of the speaker gives its words as text to insert; the
  // user's end of the stream finishes it. The client sends a pause when its voice gate shuts and
  // another when the speaker has finished: a pause with no audio since the last line adds none,
  // as a recogniser finds no new words then; the end gives what was said since the last pause.
  async dictate(ch) {
    let n = 0;
    let heard = 0;
    for (;;) {
      const { kind, audioBefore } = await ch.waitText(['pause', 'end']);
      if (audioBefore > heard) {
        n += 1;
        const text = `Dictated sentence ${n}. `;
        ch.send({ type: 'transcript', final: text, interim: '' });
        ch.send({ type: 'insert', text });
        heard = audioBefore;
      }
      if (kind === 'end') break;
    }
    ch.send({ type: 'finished' });
  },

  // A new note: the draft grows at each pause that follows new audio, as in dictation; the end
  // saves it, and the server's notes page lists it.
  async note(ch) {
    const lines = [];
    let heard = 0;
    for (;;) {
      const { kind, audioBefore } = await ch.waitText(['pause', 'end']);
      if (audioBefore > heard) {
        heard = audioBefore;
        lines.push(`Note line ${lines.length + 1}.`);
        ch.send({ type: 'transcript', final: `${lines.at(-1)} `, interim: '' });
        ch.send({ type: 'draft', text: lines.join('\n') });
      }
      if (kind === 'end') break;
    }
    ch.store.saveNote({ id: ch.conn.query.note ?? null, sub: ch.conn.sub, text: lines.join('\n') });
    ch.send({ type: 'acting', what: 'Saving the note' });
    await replyAndFinish(ch, 'note');
  },

  // A meeting (its "meeting" message went out when the link opened): a transcript at each pause
  // that follows new audio, filed at the end. The meeting link plays no speech, so none is sent.
  async meeting(ch) {
    const meeting = ch.meetingState ?? { lines: 0 };
    let heard = 0;
    for (;;) {
      const { kind, audioBefore } = await ch.waitText(['pause', 'end']);
      if (kind === 'end') break;
      if (audioBefore <= heard) continue;
      heard = audioBefore;
      meeting.lines += 1;
      ch.send({ type: 'transcript', final: `Meeting line ${meeting.lines}. `, interim: '' });
    }
    ch.send({ type: 'acting', what: 'Filing the meeting' });
    await replyAndFinish(ch, 'meeting', { speak: false });
  },

  async feedback(ch) {
    const got = await ch.wait(['over', 'end']);
    ch.send({ type: 'transcript', final: 'This is my feedback.', interim: '' });
    if (got === 'over') ch.send({ type: 'endpoint' });
    await replyAndFinish(ch, 'feedback');
  },
};

// A told reply on the watch socket: the reply, its speech, "finished".
export function toldSteps(text, { speak = true } = {}) {
  return [{ type: 'reply', text }, ...(speak ? [{ speak: text }] : []), { type: 'finished' }];
}
