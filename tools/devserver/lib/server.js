// The Tolvex server: the conversation link "/loop" and the watch socket "/watch" (WebSockets that
// take the access token in Sec-WebSocket-Protocol), the HTTP API ("/pending", "/grant", "/dev",
// "/workspace/files"), the web pages, and the control interface under "/_control/" for loopback
// callers.
import http from 'node:http';
import https from 'node:https';
import { STATUS_CODES } from 'node:http';
import { createHash, randomUUID } from 'node:crypto';
import path from 'node:path';
import { WebSocketServer } from 'ws';
import { HttpError, readBody, sendJson, sendText, sendEmpty, sendError, isLoopbackAddress, isLoopbackHost, bearerToken, headersForRecord, tokenFingerprint, hostForUrl, answerBadRequests, listen } from './util.js';
import { Channel, ClosedError, DEFAULT_TURNS, runSteps } from './turns.js';
import { boundaryOf, parseMultipart } from './multipart.js';
import { CONNECT_PAGE, notesPage, SIGNED_IN_PAGE, INDEX_PAGE } from './pages.js';

const LINK_MODES = new Set(['chat', 'dictate', 'note', 'meeting', 'feedback']);
const HELD = new Set(['normal', 'dictate', 'record', 'meeting', 'feedback']);
const MAX_UP_ENTRIES = 20000;
const MAX_PCM_KEPT = 32 << 20;
const MAX_PCM_TOTAL = 256 << 20;
const MAX_UPLOAD_BODY = 262144000 + (4 << 20);
const MAX_FILE = 26214400;
const MAX_FILES = 20;

function loopbackHostHeader(host) {
  if (typeof host !== 'string') return false;
  try {
    return isLoopbackHost(new URL(`http://${host}`).hostname.replace(/^\[|\]$/g, ''));
  } catch {
    return false;
  }
}

function loopbackOrigin(origin) {
  try {
    return isLoopbackHost(new URL(origin).hostname.replace(/^\[|\]$/g, ''));
  } catch {
    return false;
  }
}

const safeName = (name) => String(name).replace(/[^A-Za-z0-9._ -]/g, '_').replace(/^\.+/, '_').slice(0, 200) || 'file';

export async function startServer({
  host = '127.0.0.1', port = 8080, tls = null, store, speech, verify, log = () => {}, control, state = null,
}) {
  const server = tls ? https.createServer({ key: tls.key, cert: tls.cert }) : http.createServer();
  const wss = new WebSocketServer({
    noServer: true,
    maxPayload: 16 << 20,
    perMessageDeflate: false,
    // The upgrade handler has already checked the offer and left the one name to answer.
    handleProtocols: (protocols) => protocols.values().next().value ?? false,
  });
  const open = new Map(); // connection id -> { ws, ch, conn }
  const watchers = new Set();
  const pcm = new Map(); // connection id -> { parts, size }

  // ---- WebSockets ------------------------------------------------------------------------------

  function refuseUpgrade(socket, status, body, conn) {
    const text = typeof body === 'string' ? body : JSON.stringify(body);
    const type = typeof body === 'string' ? 'text/plain; charset=utf-8' : 'application/json';
    if (conn) conn.refused = { status, body };
    if (!socket.writable) {
      socket.destroy();
      return;
    }
    socket.end(`HTTP/1.1 ${status} ${STATUS_CODES[status] ?? 'Refused'}\r\ncontent-type: ${type}\r\n`
      + `content-length: ${Buffer.byteLength(text)}\r\nconnection: close\r\n\r\n${text}`);
  }

  function parseProtocol(req) {
    const header = req.headers['sec-websocket-protocol'];
    if (typeof header !== 'string') return { error: [401, { error: 'unauthorized', detail: 'no Sec-WebSocket-Protocol "tolvex, {token}"' }] };
    const values = header.split(',').map((s) => s.trim());
    if (values[0] !== 'tolvex') return { error: [400, { error: 'bad_request', detail: 'the first protocol must be "tolvex"' }] };
    const token = values.slice(1).join(',');
    if (!token) return { error: [401, { error: 'unauthorized', detail: 'no access token after "tolvex, "' }] };
    return { token };
  }

  function checkLoopQuery(q) {
    const mode = q.get('mode');
    if (!LINK_MODES.has(mode)) return { error: [400, { error: 'bad_request', detail: 'unknown mode' }] };
    if (mode === 'note' && !q.get('note')) return { error: [400, { error: 'bad_request', detail: 'a note needs its id ("note=")' }] };
    if (q.has('held') && !HELD.has(q.get('held'))) return { error: [400, { error: 'bad_request', detail: 'unknown held mode' }] };
    if (q.has('meeting') && mode !== 'meeting') return { error: [400, { error: 'bad_request', detail: '"meeting=" only in meeting mode' }] };
    if (q.has('meeting') && !store.meetings.has(q.get('meeting'))) return { error: [404, { error: 'not_found', detail: 'no such meeting' }] };
    return { mode };
  }

  server.on('upgrade', async (req, socket, head) => {
    socket.on('error', () => {});
    let url;
    try {
      url = new URL(req.url, 'http://x');
    } catch {
      refuseUpgrade(socket, 400, { error: 'bad_request' });
      return;
    }
    const path = url.pathname;
    const conn = store.add({
      kind: 'ws', id: randomUUID(), path, url: req.url, query: Object.fromEntries(url.searchParams),
      headers: headersForRecord(req.headers), mode: null, meeting: null, sub: null, token: null,
      protocol: null, refused: null, opened: false, closed: null, droppedByServer: false,
      rate: 16000, pcmFrames: 0, pcmBytes: 0, speechBytes: 0, speechSource: null, up: [], down: [],
    });
    try {
      if (path !== '/loop' && path !== '/watch') {
        refuseUpgrade(socket, 404, { error: 'not_found' }, conn);
        return;
      }
      const refusal = store.takeRefusal(path);
      if (refusal && refusal.status) {
        refuseUpgrade(socket, refusal.status, refusal.body ?? { error: 'refused by the control interface' }, conn);
        return;
      }
      const proto = parseProtocol(req);
      if (proto.error) {
        refuseUpgrade(socket, ...proto.error, conn);
        return;
      }
      conn.token = tokenFingerprint(proto.token);
      let mode = null;
      if (path === '/loop') {
        const q = checkLoopQuery(url.searchParams);
        if (q.error) {
          refuseUpgrade(socket, ...q.error, conn);
          return;
        }
        mode = q.mode;
      }
      const who = await verify(proto.token);
      if (!who.ok) {
        refuseUpgrade(socket, who.status ?? 401, { error: who.status === 503 ? 'unavailable' : 'unauthorized', detail: who.reason }, conn);
        return;
      }
      if (socket.destroyed) return;
      conn.sub = who.sub;
      conn.mode = mode;
      // The token has been checked; ws only has to pick the protocol name.
      req.headers['sec-websocket-protocol'] = refusal?.protocol === 'other' ? 'tolvex-other' : 'tolvex';
      if (refusal?.protocol === 'none') delete req.headers['sec-websocket-protocol'];
      wss.handleUpgrade(req, socket, head, (ws) => accepted(ws, conn, url));
    } catch (err) {
      log(`upgrade: ${err.stack ?? err}`);
      refuseUpgrade(socket, 500, { error: 'internal error' }, conn);
    }
  });

  // Received audio is kept for read-back, within a budget per connection and in all; the oldest
  // connections' audio goes first.
  let pcmTotal = 0;
  function keepPcm(id, data) {
    let k = pcm.get(id);
    if (!k) {
      k = { parts: [], size: 0, truncated: false };
      pcm.set(id, k);
    }
    if (k.size + data.length > MAX_PCM_KEPT) {
      k.truncated = true;
      return;
    }
    k.parts.push(Buffer.from(data));
    k.size += data.length;
    pcmTotal += data.length;
    for (const [oldId, old] of pcm) {
      if (pcmTotal <= MAX_PCM_TOTAL || oldId === id) break;
      pcmTotal -= old.size;
      pcm.delete(oldId);
    }
  }

  function recordUp(conn, entry) {
    if (conn.up.length < MAX_UP_ENTRIES) conn.up.push({ seq: conn.up.length + 1, at: Date.now(), ...entry });
    else conn.upTruncated = true;
  }

  // A client that breaks the protocol gets the server's error message and a close code, as a
  // real server would answer; the peer itself carries on.
  function protocolError(ch, conn, detail, code = 1007) {
    conn.protocolError = detail;
    try {
      ch.send({ type: 'error', message: detail });
    } catch { /* already closing */ }
    ch.close(code, detail.slice(0, 120));
  }

  function accepted(ws, conn, url) {
    conn.opened = true;
    conn.protocol = ws.protocol || null;
    const ch = new Channel({ ws, conn, speech, store, log });
    open.set(conn.id, { ws, ch, conn });
    ch.chain = Promise.resolve();

    ws.on('message', (data, isBinary) => {
      try {
        if (isBinary) {
          recordUp(conn, { binary: data.length });
          if (data.length % 2 !== 0) {
            protocolError(ch, conn, 'a PCM frame must hold whole 16-bit samples');
            return;
          }
          conn.pcmFrames += 1;
          conn.pcmBytes += data.length;
          keepPcm(conn.id, data);
          ch.arrived('pcm');
          return;
        }
        const text = data.toString('utf8');
        let msg;
        try {
          msg = JSON.parse(text);
        } catch {
          recordUp(conn, { invalid: 'not JSON', raw: text.slice(0, 500) });
          protocolError(ch, conn, 'a text message must be JSON');
          return;
        }
        if (msg === null || typeof msg !== 'object' || Array.isArray(msg) || typeof msg.type !== 'string') {
          recordUp(conn, { invalid: 'no type', raw: text.slice(0, 500) });
          protocolError(ch, conn, 'a text message must be a JSON object with a string "type"');
          return;
        }
        recordUp(conn, { text: msg });
        if (msg.type === 'audio') {
          if (!Number.isInteger(msg.rate) || msg.rate < 8000 || msg.rate > 384000) {
            protocolError(ch, conn, 'the audio rate must be an integer number of Hz');
            return;
          }
          // Kept for tests: the rate is to be announced before the first audio.
          if (conn.pcmFrames > 0) conn.rateAfterAudio = true;
          conn.rate = msg.rate;
        }
        ch.arrived(msg.type);
      } catch (err) {
        log(`message: ${err.stack ?? err}`);
      }
    });
    ws.on('error', (err) => {
      conn.error = err.message;
    });
    ws.on('close', (code, reason) => {
      // bytesRead: what the server took from the connection (the upgrade request included); what
      // its kernel had acknowledged beyond that was never read.
      conn.closed = { code, reason: reason.toString(), at: new Date().toISOString(), bytesRead: ws._socket?.bytesRead ?? null };
      ch.markClosed();
      open.delete(conn.id);
      watchers.delete(ch);
    });

    const fail = (err) => {
      if (!(err instanceof ClosedError)) log(`script on ${conn.path}: ${err.stack ?? err}`);
    };

    if (conn.path === '/watch') {
      watchers.add(ch);
      for (const steps of store.watchQueue.splice(0)) ch.chain = ch.chain.then(() => runSteps(ch, steps)).catch(fail);
      return;
    }

    const script = store.takeTurn('/loop', conn.mode);
    if (conn.mode === 'meeting') {
      const id = url.searchParams.get('meeting') ?? randomUUID();
      if (!store.meetings.has(id)) store.meetings.set(id, { id, connections: [], lines: 0 });
      const meeting = store.meetings.get(id);
      meeting.connections.push(conn.id);
      conn.meeting = id;
      ch.meetingState = meeting;
      if (script?.autoMeeting !== false) {
        try {
          ch.send({ type: 'meeting', id });
        } catch (err) {
          fail(err);
          return;
        }
      }
    }
    conn.script = script ? 'scripted' : 'default';
    const body = script ? () => runSteps(ch, script.steps) : () => DEFAULT_TURNS[conn.mode](ch);
    ch.chain = ch.chain.then(body).catch(fail);
  }

  // Runs steps on every open watch socket, or keeps them for the next one to open.
  function watchSend(steps) {
    if (watchers.size === 0) {
      store.watchQueue.push(steps);
      return { delivered: 0, queued: true };
    }
    for (const ch of watchers) {
      ch.chain = ch.chain.then(() => runSteps(ch, steps)).catch((err) => {
        if (!(err instanceof ClosedError)) log(`watch script: ${err.stack ?? err}`);
      });
    }
    return { delivered: watchers.size, queued: false };
  }

  // `stall` (ms): a busy server: it stops reading first, so its kernel keeps taking (and
  // acknowledging) data that the server then never reads, until the window is full.
  function drop({ path, id, code, reason, stall } = {}) {
    const dropped = [];
    for (const { ws, conn } of open.values()) {
      if (id !== undefined && conn.id !== id) continue;
      if (path !== undefined && conn.path !== path) continue;
      dropped.push(conn.id);
      if (code) ws.close(code, reason ?? '');
      else {
        conn.droppedByServer = true;
        if (stall > 0) {
          ws._socket.pause();
          setTimeout(() => ws.terminate(), stall);
        } else {
          ws.terminate();
        }
      }
    }
    return dropped;
  }

  // ---- HTTP API --------------------------------------------------------------------------------

  async function authorize(req, rec) {
    const token = bearerToken(req);
    if (!token) {
      rec.auth = { ok: false, reason: 'no bearer token' };
      throw new HttpError(401, 'unauthorized', { error: 'unauthorized', detail: 'no bearer token' });
    }
    const who = await verify(token);
    rec.auth = { ok: who.ok, sub: who.sub ?? null, token: tokenFingerprint(token), reason: who.reason };
    if (!who.ok) {
      const status = who.status ?? 401;
      throw new HttpError(status, who.reason, { error: status === 503 ? 'unavailable' : 'unauthorized', detail: who.reason });
    }
    return who;
  }

  function answerPending(body, rec) {
    if (store.answers.length > 0) {
      const scripted = store.answers.shift();
      rec.scripted = true;
      if (scripted.body !== undefined) return [scripted.status ?? 200, scripted.body];
      if ((scripted.status ?? 200) !== 200) return [scripted.status, { error: STATUS_CODES[scripted.status] ?? 'error' }];
    }
    if (body === null || typeof body !== 'object' || Array.isArray(body)) return [400, { error: 'the body must be a JSON object' }];
    const action = store.pending.action;
    const { answer } = body;
    if (answer === 'send' || answer === 'cancel') {
      if (typeof body.via !== 'string') return [400, { error: '"via" must be a text' }];
      if (body.id !== undefined && typeof body.id !== 'string') return [400, { error: '"id" must be a text' }];
      if (!action) return [409, { error: 'nothing waits at the gate' }];
      if (body.id !== undefined && body.id !== action.id) return [409, { error: 'that action was answered or expired' }];
      const reply = answer === 'send'
        ? (store.pending.replies.send ?? `Done: ${action.line}`)
        : (store.pending.replies.cancel ?? '');
      const next = store.pending.queue.shift() ?? null;
      store.pending.action = next;
      rec.answered = { id: action.id, answer, via: body.via };
      return [200, { reply, next }];
    }
    if (answer === 'edit') {
      if (!Array.isArray(body.edits)) return [400, { error: '"edits" must be an array' }];
      for (const e of body.edits) {
        if (e === null || typeof e !== 'object' || !Number.isInteger(e.index) || e.index < 0 || typeof e.text !== 'string'
          || (e.subject !== undefined && typeof e.subject !== 'string')) {
          return [400, { error: 'each edit needs an "index" and a "text"' }];
        }
        if (e.text.trim() === '') return [400, { error: 'the message cannot be empty' }];
      }
      if (!action) return [409, { error: 'nothing waits at the gate' }];
      const entries = Array.isArray(action.sends) && action.sends.length > 0 ? action.sends : [action];
      for (const e of body.edits) {
        if (e.index >= entries.length || !entries[e.index].editable) return [422, { error: 'this entry cannot be edited' }];
      }
      for (const e of body.edits) {
        entries[e.index].text = e.text;
        if (e.subject) entries[e.index].subject = e.subject;
      }
      rec.edited = body.edits.length;
      return [200, { reply: '', next: action }];
    }
    return [400, { error: '"answer" must be "send", "cancel" or "edit"' }];
  }

  async function upload(req, res, rec) {
    if (store.upload.status !== null) {
      req.resume();
      rec.scripted = true;
      const { status, body } = store.upload;
      if (typeof body === 'string') sendText(res, status, body, 'application/json');
      else if (body !== undefined) sendJson(res, status, body);
      else sendJson(res, status, { error: STATUS_CODES[status] ?? 'error' });
      return;
    }
    const boundary = boundaryOf(req.headers['content-type']);
    if (!boundary) {
      req.resume();
      throw new HttpError(400, 'expected multipart/form-data with a boundary');
    }
    const body = await readBody(req, MAX_UPLOAD_BODY);
    const parts = parseMultipart(body, boundary).filter((p) => p.name === 'file');
    rec.parts = parts.map((p) => ({ name: p.filename ?? null, contentType: p.contentType, bytes: p.data.length }));
    if (parts.length === 0) throw new HttpError(400, 'no "file" part');
    if (parts.some((p) => p.filename === undefined)) throw new HttpError(400, 'a "file" part has no filename');
    if (parts.length > MAX_FILES) throw new HttpError(413, `at most ${MAX_FILES} files at a time`);
    if (parts.some((p) => p.data.length > MAX_FILE)) throw new HttpError(413, 'a file is over 25 MB');
    const files = parts.map((p) => {
      const stored = {
        id: randomUUID(), name: p.filename, path: `/workspace/inbox/${safeName(p.filename)}`, bytes: p.data.length,
      };
      store.workspace.push({ ...stored, contentType: p.contentType, sha256: createHash('sha256').update(p.data).digest('hex') });
      // The development run keeps the workspace's files (and their list) across starts.
      state?.writeBytes(path.join('workspace', stored.path.slice('/workspace/'.length)), p.data);
      return stored;
    });
    state?.write('workspace.json', store.workspace);
    rec.files = files.map((f) => f.name);
    sendJson(res, 201, { files });
  }

  async function api(req, res, url, rec) {
    const route = `${req.method} ${url.pathname}`;
    switch (route) {
      case 'GET /pending': {
        await authorize(req, rec);
        if (store.pending.status !== null) {
          sendJson(res, store.pending.status, { error: STATUS_CODES[store.pending.status] ?? 'error' });
        } else if (store.pending.action) {
          sendJson(res, 200, store.pending.action);
        } else {
          sendEmpty(res, 204);
        }
        return true;
      }
      case 'POST /pending': {
        await authorize(req, rec);
        const raw = await readBody(req, 1 << 20);
        let body;
        try {
          body = JSON.parse(raw.toString('utf8'));
        } catch {
          body = undefined;
        }
        rec.body = body ?? raw.toString('utf8').slice(0, 2000);
        const [status, answer] = body === undefined && store.answers.length === 0
          ? [400, { error: 'the body is not JSON' }]
          : answerPending(body, rec);
        sendJson(res, status, answer);
        return true;
      }
      case 'DELETE /grant': {
        await authorize(req, rec);
        const { status } = store.grant;
        if (status === 204) sendEmpty(res, 204);
        else sendJson(res, status, { error: STATUS_CODES[status] ?? 'error' });
        return true;
      }
      case 'GET /dev': {
        await authorize(req, rec);
        const { status, dev } = store.devFlag;
        if (status === 200) sendJson(res, 200, { dev });
        else sendJson(res, status, { error: STATUS_CODES[status] ?? 'error' });
        return true;
      }
      case 'POST /workspace/files': {
        await authorize(req, rec);
        await upload(req, res, rec);
        return true;
      }
      default:
        return false;
    }
  }

  // Each page's HTML, made at each fetch (the notes page lists what was saved so far).
  const PAGES = new Map([
    ['/', () => INDEX_PAGE], ['/connect', () => CONNECT_PAGE], ['/notes/page', () => notesPage(store.notes)],
    ['/signed-in', () => SIGNED_IN_PAGE],
  ]);
  const API_PATHS = new Set(['/pending', '/grant', '/dev', '/workspace/files']);

  server.on('request', async (req, res) => {
    let url;
    try {
      url = new URL(req.url, 'http://x');
    } catch {
      sendText(res, 400, 'bad request');
      return;
    }
    try {
      if (url.pathname === '/_control' || url.pathname.startsWith('/_control/')) {
        if (!isLoopbackAddress(req.socket.remoteAddress) || !loopbackHostHeader(req.headers.host)
          || (req.headers.origin !== undefined && !loopbackOrigin(req.headers.origin))) {
          // Loopback callers only, and no web page of another site (nor a rebound host name).
          throw new HttpError(403, 'the control interface answers loopback callers only');
        }
        await control.http(req, res, url);
        return;
      }
      if (API_PATHS.has(url.pathname)) {
        const rec = store.add({
          kind: 'http', method: req.method, path: url.pathname, query: Object.fromEntries(url.searchParams),
          headers: headersForRecord(req.headers), auth: null, status: null,
        });
        res.on('finish', () => {
          rec.status = res.statusCode;
        });
        try {
          if (!(await api(req, res, url, rec))) throw new HttpError(405, 'method not allowed');
        } catch (err) {
          if (!(err instanceof HttpError)) log(`api: ${err.stack ?? err}`);
          req.resume();
          sendError(res, err);
        }
        return;
      }
      if (url.pathname === '/loop' || url.pathname === '/watch') {
        throw new HttpError(426, 'this address takes a WebSocket', { error: 'upgrade_required' });
      }
      const page = PAGES.get(url.pathname);
      if (page && (req.method === 'GET' || req.method === 'HEAD')) {
        store.add({ kind: 'page', method: req.method, path: url.pathname, headers: headersForRecord(req.headers) });
        sendText(res, 200, page(), 'text/html; charset=utf-8', { 'cache-control': 'no-store' });
        return;
      }
      throw new HttpError(404, 'not found');
    } catch (err) {
      if (!(err instanceof HttpError)) log(`request: ${err.stack ?? err}`);
      sendError(res, err);
    }
  });
  answerBadRequests(server);

  await listen(server, port, host);
  const actualPort = server.address().port;
  const h = hostForUrl(host);
  return {
    http: `${tls ? 'https' : 'http'}://${h}:${actualPort}`,
    ws: `${tls ? 'wss' : 'ws'}://${h}:${actualPort}`,
    port: actualPort,
    server,
    watchSend,
    drop,
    pcmOf: (id) => {
      const k = pcm.get(id);
      return k ? Buffer.concat(k.parts) : null;
    },
    clearPcm: () => {
      pcm.clear();
      pcmTotal = 0;
    },
    openConnections: () => [...open.values()].map(({ conn }) => conn.id),
    close: () => new Promise((resolve) => {
      for (const { ws } of open.values()) ws.terminate();
      wss.close();
      server.close(() => resolve());
      server.closeAllConnections?.();
    }),
  };
}
