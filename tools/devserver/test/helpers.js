// Shared fixtures: peers on ephemeral ports, a real signed-in token, and a WebSocket client that
// records what the server sends.
import WebSocket from 'ws';
import { startPeers } from '../index.js';

export async function peers(opts = {}) {
  return startPeers({ ports: 0, speech: 'tone', quiet: true, ...opts });
}

export async function signedIn(p) {
  return p.control.mintTokens();
}

// Dials like the program: Sec-WebSocket-Protocol "tolvex, {token}". Resolves once open, with a
// reader over everything received; rejects with { status, body } when the handshake is refused.
// `header` replaces the protocol header with a raw value; null sends none at all.
export function dial(url, token, { header } = {}) {
  return new Promise((resolve, reject) => {
    let ws;
    if (header === null) ws = new WebSocket(url);
    else if (header !== undefined) ws = new WebSocket(url, { headers: { 'Sec-WebSocket-Protocol': header } });
    else ws = new WebSocket(url, ['tolvex', token]);
    const link = new Link(ws);
    ws.once('open', () => resolve(link));
    ws.once('unexpected-response', (_req, res) => {
      let body = '';
      res.on('data', (c) => {
        body += c;
      });
      res.on('end', () => reject(Object.assign(new Error(`refused ${res.statusCode}`), { status: res.statusCode, body })));
    });
    ws.once('error', (err) => reject(err));
  });
}

export class Link {
  constructor(ws) {
    this.ws = ws;
    this.messages = [];
    this.waiters = [];
    this.closed = null;
    ws.on('message', (data, isBinary) => {
      this.messages.push(isBinary ? { binary: Buffer.from(data) } : { text: JSON.parse(data.toString()) });
      this.wake();
    });
    ws.on('close', (code, reason) => {
      this.closed = { code, reason: reason.toString() };
      this.wake();
    });
    ws.on('error', () => {});
  }

  wake() {
    for (const w of [...this.waiters]) {
      if (w.check()) this.waiters.splice(this.waiters.indexOf(w), 1);
    }
  }

  // Waits until a received text message has this "type" (or the link closed), within `ms`.
  until(type, ms = 5000) {
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error(`no "${type}" within ${ms} ms; got ${JSON.stringify(this.kinds())}`)), ms);
      const check = () => {
        const found = this.messages.find((m) => m.text?.type === type);
        if (found || this.closed) {
          clearTimeout(timer);
          resolve(found?.text ?? null);
          return true;
        }
        return false;
      };
      if (!check()) this.waiters.push({ check });
    });
  }

  untilClosed(ms = 5000) {
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error(`still open after ${ms} ms`)), ms);
      const check = () => {
        if (!this.closed) return false;
        clearTimeout(timer);
        resolve(this.closed);
        return true;
      };
      if (!check()) this.waiters.push({ check });
    });
  }

  // The kinds received in order, runs of binary frames folded into one "pcm".
  kinds() {
    const out = [];
    for (const m of this.messages) {
      const k = m.binary ? 'pcm' : m.text.type;
      if (k === 'pcm' && out.at(-1) === 'pcm') continue;
      out.push(k);
    }
    return out;
  }

  texts(type) {
    return this.messages.filter((m) => m.text && (type === undefined || m.text.type === type)).map((m) => m.text);
  }

  speech() {
    return Buffer.concat(this.messages.filter((m) => m.binary).map((m) => m.binary));
  }

  send(obj) {
    this.ws.send(JSON.stringify(obj));
  }

  pcm(samples = 512) {
    this.ws.send(Buffer.alloc(samples * 2), { binary: true });
  }

  close() {
    this.ws.terminate();
  }
}

export const bearer = (token) => ({ authorization: `Bearer ${token}` });

export async function eventually(fn, ms = 5000) {
  const end = Date.now() + ms;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > end) throw new Error('condition not met in time');
    await new Promise((r) => setTimeout(r, 20));
  }
}
