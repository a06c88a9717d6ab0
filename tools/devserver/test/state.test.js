// The development run's state folder (the account, what the provider issued, the workspace kept
// across starts) and the https signed-in page that a browser sign-in ends on.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import https from 'node:https';
import os from 'node:os';
import path from 'node:path';
import { peers, bearer } from './helpers.js';

const tmp = () => fs.mkdtempSync(path.join(os.tmpdir(), 'devserver-state-test-'));

const form = (url, pairs) => fetch(url, {
  method: 'POST',
  headers: { 'content-type': 'application/x-www-form-urlencoded' },
  body: new URLSearchParams(pairs).toString(),
});

async function refresh(p, refreshToken) {
  const discovery = await (await fetch(`${p.urls.issuer}/.well-known/openid-configuration`)).json();
  const res = await form(discovery.token_endpoint, [['grant_type', 'refresh_token'], ['client_id', p.clientId], ['refresh_token', refreshToken]]);
  return { status: res.status, body: await res.json() };
}

async function upload(p, token, name, text) {
  const fd = new FormData();
  fd.append('file', new Blob([text]), name);
  return fetch(`${p.urls.server}/workspace/files`, { method: 'POST', headers: bearer(token), body: fd });
}

function get(url, ca) {
  return new Promise((resolve, reject) => {
    https.get(url, { ca }, (res) => {
      let body = '';
      res.on('data', (d) => {
        body += d;
      });
      res.on('end', () => resolve({ status: res.statusCode, body }));
    }).on('error', reject);
  });
}

test('with a state folder a second start keeps the password, honours the refresh token and keeps the workspace', async () => {
  const dir = tmp();
  try {
    const first = await peers({ state: dir });
    const tokens = await first.control.mintTokens();
    assert.equal((await upload(first, tokens.access_token, 'report.txt', 'Quarterly numbers')).status, 201);
    const password = first.password;
    await first.close();
    for (const f of fs.readdirSync(dir)) assert.equal(fs.statSync(path.join(dir, f)).mode & 0o077, 0, `${f} is the owner's only`);
    assert.equal(fs.statSync(dir).mode & 0o777, 0o700);

    const second = await peers({ state: dir });
    try {
      assert.equal(second.password, password, 'the same password');
      const again = await refresh(second, tokens.refresh_token);
      assert.equal(again.status, 200, JSON.stringify(again.body));
      assert.equal(typeof again.body.refresh_token, 'string');
      // The new access token is one the server takes.
      assert.equal((await fetch(`${second.urls.server}/dev`, { headers: bearer(again.body.access_token) })).status, 200);
      // Rotation holds across the restart: the old refresh token is used up.
      assert.equal((await refresh(second, tokens.refresh_token)).status, 400);
      assert.deepEqual(second.store.workspace.map((f) => f.name), ['report.txt']);
      assert.equal(fs.readFileSync(path.join(dir, 'workspace/inbox/report.txt'), 'utf8'), 'Quarterly numbers');
    } finally {
      await second.close();
    }
    // A password given at start wins over the stored one and is kept from then on.
    const third = await peers({ state: dir, password: 'another-password' });
    await third.close();
    const fourth = await peers({ state: dir });
    try {
      assert.equal(fourth.password, 'another-password');
    } finally {
      await fourth.close();
    }
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

test('without a state folder a restart forgets the account and what it was issued', async () => {
  const first = await peers();
  const tokens = await first.control.mintTokens();
  const password = first.password;
  await first.close();
  const second = await peers();
  try {
    assert.notEqual(second.password, password);
    const again = await refresh(second, tokens.refresh_token);
    assert.equal(again.status, 400);
    assert.equal(again.body.error, 'invalid_grant');
  } finally {
    await second.close();
  }
});

test('a broken state file is set aside and the peers start afresh', async () => {
  const dir = tmp();
  try {
    fs.writeFileSync(path.join(dir, 'account.json'), '{"login": "dev@tol');
    fs.writeFileSync(path.join(dir, 'provider-store.json'), 'not json');
    const p = await peers({ state: dir });
    try {
      assert.ok(p.password.length >= 12);
      assert.ok(fs.existsSync(path.join(dir, 'account.json.broken')));
      assert.equal(JSON.parse(fs.readFileSync(path.join(dir, 'account.json'), 'utf8')).password, p.password);
      assert.equal((await p.control.mintTokens()).token_type, 'Bearer');
    } finally {
      await p.close();
    }
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

test('the signed-in page is served over https with its own certificate, which the state folder keeps', async () => {
  const dir = tmp();
  try {
    const p = await peers({ state: dir, signedInPort: 0 });
    let spki;
    try {
      const info = p.info();
      assert.match(info.signed_in, /^https:\/\/127\.0\.0\.1:\d+\/signed-in$/);
      assert.equal(info.signed_in, p.urls.signedIn);
      const page = await get(`${info.signed_in}#sub=300000000000000100`, p.signedInCert);
      assert.equal(page.status, 200);
      assert.match(page.body, /You are signed in to Tolvex/);
      assert.equal((await get(info.signed_in.replace('/signed-in', '/other'), p.signedInCert)).status, 404);
      await assert.rejects(get(info.signed_in, undefined), /self[- ]signed|unable to verify|certificate/i);
      assert.ok(p.control.log({ kind: 'page' }).some((r) => r.path === '/signed-in' && r.secure));
      spki = info.signed_in_spki;
      assert.match(spki, /^[A-Za-z0-9+/]{43}=$/);
    } finally {
      await p.close();
    }
    const again = await peers({ state: dir, signedInPort: 0 });
    try {
      assert.equal(again.info().signed_in_spki, spki, 'the same key after a restart');
    } finally {
      await again.close();
    }
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

test('without a state folder the signed-in page\'s certificate leaves no file behind', async () => {
  const before = new Set(fs.readdirSync(os.tmpdir()).filter((n) => n.startsWith('tolvex-devserver-page-')));
  const p = await peers({ signedInPort: 0 });
  await p.close();
  const left = fs.readdirSync(os.tmpdir()).filter((n) => n.startsWith('tolvex-devserver-page-') && !before.has(n));
  assert.deepEqual(left, []);
});
