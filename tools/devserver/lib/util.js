// Small helpers shared by the peers: bodies with limits, JSON answers, loopback checks, logging.
import { createHash, randomBytes } from 'node:crypto';
import { isIP } from 'node:net';

export class HttpError extends Error {
  constructor(status, message, body) {
    super(message);
    this.status = status;
    this.body = body;
  }
}

// Reads a whole request body, refusing one larger than `limit` bytes with 413 so that a client
// cannot make a peer hold unbounded memory.
export function readBody(req, limit = 1 << 20) {
  return new Promise((resolve, reject) => {
    const declared = Number(req.headers['content-length']);
    if (Number.isFinite(declared) && declared > limit) {
      reject(new HttpError(413, 'request body too large'));
      req.resume();
      return;
    }
    const chunks = [];
    let size = 0;
    let done = false;
    req.on('data', (chunk) => {
      if (done) return;
      size += chunk.length;
      if (size > limit) {
        done = true;
        reject(new HttpError(413, 'request body too large'));
        req.resume();
        return;
      }
      chunks.push(chunk);
    });
    req.on('end', () => {
      if (!done) {
        done = true;
        resolve(Buffer.concat(chunks));
      }
    });
    req.on('error', (err) => {
      if (!done) {
        done = true;
        reject(err);
      }
    });
  });
}

export function parseJsonBody(buf) {
  const text = buf.toString('utf8');
  try {
    return JSON.parse(text);
  } catch (err) {
    throw new HttpError(400, `the body is not JSON: ${err.message}`);
  }
}

export function sendJson(res, status, value, headers = {}) {
  const body = Buffer.from(JSON.stringify(value));
  res.writeHead(status, {
    'content-type': 'application/json',
    'content-length': body.length,
    'cache-control': 'no-store',
    ...headers,
  });
  res.end(body);
}

export function sendText(res, status, text, type = 'text/plain; charset=utf-8', headers = {}) {
  const body = Buffer.from(text);
  res.writeHead(status, { 'content-type': type, 'content-length': body.length, ...headers });
  res.end(body);
}

export function sendEmpty(res, status, headers = {}) {
  res.writeHead(status, headers);
  res.end();
}

export function sendError(res, err) {
  if (res.headersSent) {
    res.destroy();
    return;
  }
  const status = err instanceof HttpError ? err.status : 500;
  const body = err instanceof HttpError && err.body !== undefined
    ? err.body
    : { error: status === 500 ? 'internal error' : err.message };
  sendJson(res, status, body);
}

export function isLoopbackAddress(address) {
  if (!address) return false;
  const a = address.startsWith('::ffff:') ? address.slice(7) : address;
  if (a === '::1') return true;
  return isIP(a) === 4 && a.startsWith('127.');
}

export function isLoopbackHost(host) {
  return host === 'localhost' || isLoopbackAddress(host);
}

export function hostForUrl(host) {
  return isIP(host) === 6 ? `[${host}]` : host;
}

// A short, stable name for a token that can be logged and recorded without revealing it.
export function tokenFingerprint(token) {
  return createHash('sha256').update(token).digest('hex').slice(0, 12);
}

export function randomSecret(bytes = 18) {
  return randomBytes(bytes).toString('base64url');
}

export function makeLogger(name, quiet) {
  return (...parts) => {
    if (quiet) return;
    process.stderr.write(`[devserver ${name}] ${parts.join(' ')}\n`);
  };
}

export function sleep(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

// The bearer token of an Authorization header, or null when there is none.
export function bearerToken(req) {
  const header = req.headers.authorization;
  if (typeof header !== 'string') return null;
  const m = /^Bearer[ ]+(.*)$/i.exec(header.trim());
  return m ? m[1].trim() : null;
}

export function headersForRecord(headers) {
  const out = {};
  for (const [k, v] of Object.entries(headers)) {
    if (k === 'authorization' || k === 'cookie' || k === 'sec-websocket-protocol') continue;
    out[k] = v;
  }
  return out;
}

// Answers a request that cannot be parsed with 400, as a real server would, instead of dropping it.
export function answerBadRequests(server) {
  server.on('clientError', (err, socket) => {
    if (socket.writable) socket.end('HTTP/1.1 400 Bad Request\r\nconnection: close\r\ncontent-length: 0\r\n\r\n');
  });
}

// Starts listening; resolves once bound, rejects when the address cannot be taken.
export function listen(server, port, host) {
  return new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(port, host, () => {
      server.off('error', reject);
      resolve();
    });
  });
}
