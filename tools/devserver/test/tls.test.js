// wss and https with the test CA made at start.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import https from 'node:https';
import { readFileSync, existsSync } from 'node:fs';
import WebSocket from 'ws';
import { peers, signedIn } from './helpers.js';

function get(url, ca) {
  return new Promise((resolve, reject) => {
    https.get(url, { ca }, (res) => {
      res.resume();
      res.on('end', () => resolve(res.statusCode));
    }).on('error', reject);
  });
}

test('with --tls the server and the service speak wss/https under a CA that is made at start', async () => {
  const p = await peers({ tls: true });
  try {
    assert.match(p.env.TOLVEX_SERVER, /^wss:\/\/127\.0\.0\.1:\d+$/);
    assert.match(p.env.TOLVEX_UPDATE_FEED, /^https:\/\//);
    const ca = readFileSync(p.env.TOLVEX_DEV_CA_FILE);
    assert.equal(await get(`${p.urls.server}/connect`, ca), 200);
    assert.equal(await get(p.urls.feed, ca), 204);
    await assert.rejects(get(`${p.urls.server}/connect`, undefined), /self[- ]signed|unable to verify|certificate/i,
      'a client without the CA refuses the certificate');

    const token = (await signedIn(p)).access_token;
    const ws = new WebSocket(`${p.urls.ws}/loop?mode=chat&endpoint=1&ver=1&os=linux`, ['tolvex', token], { ca });
    await new Promise((resolve, reject) => {
      ws.once('open', resolve);
      ws.once('error', reject);
    });
    assert.equal(ws.protocol, 'tolvex');
    ws.terminate();
  } finally {
    const caFile = p.env.TOLVEX_DEV_CA_FILE;
    await p.close();
    assert.equal(existsSync(caFile), false, 'the CA folder is removed at the end');
  }
});
