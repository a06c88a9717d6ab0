// The analytics receiver ("/i/v0/e/", which records every event) and the release feed
// ("/releases/latest.json" and the packages it names), on an address of their own as the real
// services have.
import http from 'node:http';
import https from 'node:https';
import { STATUS_CODES } from 'node:http';
import { HttpError, readBody, sendJson, sendText, sendEmpty, sendError, headersForRecord, hostForUrl, answerBadRequests, listen } from './util.js';

export async function startService({ host = '127.0.0.1', port = 8082, tls = null, store, log = () => {} }) {
  const server = tls ? https.createServer({ key: tls.key, cert: tls.cert }) : http.createServer();

  async function analytics(req, res) {
    const rec = store.add({
      kind: 'analytics', headers: headersForRecord(req.headers), event: null, body: null, status: null,
    });
    res.on('finish', () => {
      rec.status = res.statusCode;
    });
    const raw = await readBody(req, 1 << 20);
    try {
      rec.body = JSON.parse(raw.toString('utf8'));
    } catch {
      rec.invalid = raw.toString('utf8').slice(0, 2000);
      throw new HttpError(400, 'the event is not JSON');
    }
    rec.event = rec.body?.event ?? null;
    const { status } = store.analytics;
    if (status >= 200 && status < 300) sendJson(res, status, { status: 1 });
    else sendJson(res, status, { error: STATUS_CODES[status] ?? 'error' });
  }

  function feed(req, res, url) {
    const rec = store.add({ kind: 'feed', path: url.pathname, headers: headersForRecord(req.headers), status: null });
    res.on('finish', () => {
      rec.status = res.statusCode;
    });
    if (url.pathname === '/releases/latest.json') {
      const { status, body, count } = store.feed;
      if (count) {
        store.feed.count = count - 1;
        if (store.feed.count === 0) store.feed = { status: 204, body: undefined, count: null };
      }
      if (status === 204 || body === undefined) sendEmpty(res, status);
      else if (typeof body === 'string') sendText(res, status, body, 'application/json');
      else sendJson(res, status, body);
      return;
    }
    const name = decodeURIComponent(url.pathname.slice('/releases/files/'.length));
    const pkg = url.pathname.startsWith('/releases/files/') ? store.packages.get(name) : undefined;
    if (!pkg) throw new HttpError(404, 'no such package');
    res.writeHead(200, { 'content-type': 'application/octet-stream', 'content-length': pkg.length });
    res.end(req.method === 'HEAD' ? undefined : pkg);
  }

  server.on('request', async (req, res) => {
    let url;
    try {
      url = new URL(req.url, 'http://x');
    } catch {
      sendText(res, 400, 'bad request');
      return;
    }
    try {
      if (url.pathname === '/i/v0/e/' || url.pathname === '/i/v0/e') {
        if (req.method !== 'POST') throw new HttpError(405, 'method not allowed');
        await analytics(req, res);
      } else if (url.pathname.startsWith('/releases/')) {
        if (req.method !== 'GET' && req.method !== 'HEAD') throw new HttpError(405, 'method not allowed');
        feed(req, res, url);
      } else {
        throw new HttpError(404, 'not found');
      }
    } catch (err) {
      if (!(err instanceof HttpError)) log(`service: ${err.stack ?? err}`);
      req.resume();
      sendError(res, err);
    }
  });
  answerBadRequests(server);

  await listen(server, port, host);
  const base = `${tls ? 'https' : 'http'}://${hostForUrl(host)}:${server.address().port}`;
  return {
    url: base,
    feedUrl: `${base}/releases/latest.json`,
    packageUrl: (name) => `${base}/releases/files/${encodeURIComponent(name)}`,
    server,
    close: () => new Promise((resolve) => {
      server.close(() => resolve());
      server.closeAllConnections?.();
    }),
  };
}
