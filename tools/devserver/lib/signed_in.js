// The page a browser sign-in ends on: the development build sends the browser to
// https://127.0.0.1:8083/signed-in, served here over https with a certificate of its own for
// loopback (self-signed, EC P-256, made with openssl; kept in the state folder when there is one
// and made anew when it has less than a day left). `spki` is the base64 SHA-256 of its public key,
// what a browser started for the development run is told to accept for this certificate alone.
import { execFile } from 'node:child_process';
import { createHash, X509Certificate } from 'node:crypto';
import fs from 'node:fs';
import https from 'node:https';
import os from 'node:os';
import path from 'node:path';
import { promisify } from 'node:util';
import { SIGNED_IN_PAGE } from './pages.js';
import { answerBadRequests, hostForUrl, listen, sendText } from './util.js';

const run = promisify(execFile);
const DAY = 24 * 3600 * 1000;

async function makeCertificate() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tolvex-devserver-page-'));
  try {
    const key = path.join(dir, 'key.pem');
    const cert = path.join(dir, 'cert.pem');
    await run('openssl', ['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes',
      '-keyout', key, '-out', cert, '-days', '30', '-subj', '/CN=127.0.0.1',
      '-addext', 'subjectAltName=IP:127.0.0.1,IP:::1,DNS:localhost',
      '-addext', 'basicConstraints=critical,CA:FALSE', '-addext', 'extendedKeyUsage=serverAuth']);
    return { key: fs.readFileSync(key, 'utf8'), cert: fs.readFileSync(cert, 'utf8') };
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

function usable(pair) {
  try {
    const x = new X509Certificate(pair.cert);
    return Date.parse(x.validTo) - Date.now() > DAY;
  } catch {
    return false;
  }
}

export async function pageCertificate(state = null) {
  const stored = state?.read('signed-in-page.json');
  if (stored && typeof stored.key === 'string' && typeof stored.cert === 'string' && usable(stored)) return stored;
  const pair = await makeCertificate();
  state?.write('signed-in-page.json', pair);
  return pair;
}

export function spkiOf(certPem) {
  const der = new X509Certificate(certPem).publicKey.export({ type: 'spki', format: 'der' });
  return createHash('sha256').update(der).digest('base64');
}

export async function startSignedInPage({ host = '127.0.0.1', port = 8083, state = null, store }) {
  const pair = await pageCertificate(state);
  const server = https.createServer({ key: pair.key, cert: pair.cert });
  server.on('request', (req, res) => {
    const pathname = (req.url ?? '').split(/[?#]/)[0];
    if (pathname === '/signed-in' && (req.method === 'GET' || req.method === 'HEAD')) {
      store.add({ kind: 'page', method: req.method, path: pathname, secure: true });
      sendText(res, 200, SIGNED_IN_PAGE, 'text/html; charset=utf-8');
      return;
    }
    sendText(res, 404, 'not found');
  });
  answerBadRequests(server);
  await listen(server, port, host);
  const url = `https://${hostForUrl(host)}:${server.address().port}/signed-in`;
  return {
    url,
    cert: pair.cert,
    spki: spkiOf(pair.cert),
    close: () => new Promise((resolve) => {
      server.close(() => resolve());
      server.closeAllConnections?.();
    }),
  };
}
