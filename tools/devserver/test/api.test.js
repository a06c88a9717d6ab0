// The server's HTTP API, its pages, the analytics receiver, the release feed and the control
// interface over HTTP.
import { test, before, after, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import { peers, signedIn, bearer } from './helpers.js';

let p;
let token;
before(async () => {
  p = await peers();
  token = (await signedIn(p)).access_token;
});
after(() => p.close());
beforeEach(() => p.control.reset());

const api = (path, { method = 'GET', body, headers = {} } = {}) => fetch(`${p.urls.server}${path}`, {
  method,
  headers: { ...bearer(token), ...(body !== undefined ? { 'content-type': 'application/json' } : {}), ...headers },
  body: body === undefined ? undefined : typeof body === 'string' ? body : JSON.stringify(body),
});
const answer = (body) => api('/pending', { method: 'POST', body });

test('every API call needs a valid bearer token: 401 with a body otherwise', async (t) => {
  for (const [method, path] of [['GET', '/pending'], ['POST', '/pending'], ['DELETE', '/grant'], ['GET', '/dev'], ['POST', '/workspace/files']]) {
    await t.test(`${method} ${path}`, async () => {
      for (const headers of [{ authorization: '' }, { authorization: 'Bearer nope' }, { authorization: `Basic ${token}` }]) {
        const res = await fetch(`${p.urls.server}${path}`, { method, headers });
        assert.equal(res.status, 401);
        assert.equal((await res.json()).error, 'unauthorized');
      }
    });
  }
});

const ACTION = {
  id: 'a1', tool: 'mail', target: 'anna@example.com', lang: 'en', text: 'Hi Anna', subject: 'Lunch',
  editable: true, markdown: false, line: 'Mail to Anna: Lunch',
  sends: [
    { tool: 'mail', target: 'anna@example.com', text: 'Hi Anna', subject: 'Lunch', editable: true },
    { tool: 'chat', target: '#team', text: 'Lunch is at noon', editable: false },
  ],
};

test('the gate: what waits, the answers to yes and no, and the follow-up action', async () => {
  assert.equal((await api('/pending')).status, 204, 'nothing waits');
  p.control.setPending({ action: ACTION, queue: [{ id: 'a2', line: 'Call Bob' }] });
  const res = await api('/pending');
  assert.equal(res.status, 200);
  assert.deepEqual(await res.json(), ACTION);

  assert.equal((await answer({ answer: 'send', id: 'stale', via: 'key' })).status, 409, 'an id that no longer waits');
  const yes = await answer({ answer: 'send', id: 'a1', via: 'key' });
  assert.equal(yes.status, 200);
  const yesBody = await yes.json();
  assert.equal(typeof yesBody.reply, 'string');
  assert.deepEqual(yesBody.next, { id: 'a2', line: 'Call Bob' });

  const no = await answer({ answer: 'cancel', via: '' });
  assert.deepEqual(await no.json(), { reply: 'Cancelled.', next: null });
  assert.equal((await api('/pending')).status, 204);
  assert.equal((await answer({ answer: 'send', via: '' })).status, 409, 'nothing waits any more');

  const posts = p.control.log({ kind: 'http', path: '/pending' }).filter((r) => r.method === 'POST');
  assert.deepEqual(posts.map((r) => r.status), [409, 200, 200, 409]);
  assert.deepEqual(posts[1].body, { answer: 'send', id: 'a1', via: 'key' });
});

test('the gate: edits and their refusals', async (t) => {
  const cases = [
    { name: 'an empty text', edits: [{ index: 0, text: '  ' }], status: 400 },
    { name: 'no edits list', body: { answer: 'edit' }, status: 400 },
    { name: 'a negative index', edits: [{ index: -1, text: 'x' }], status: 400 },
    { name: 'an entry that is not editable', edits: [{ index: 1, text: 'x' }], status: 422 },
    { name: 'an index past the entries', edits: [{ index: 2, text: 'x' }], status: 422 },
    { name: 'an unknown answer', body: { answer: 'maybe', via: '' }, status: 400 },
    { name: 'a body that is not JSON', body: '{nope', status: 400 },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      p.control.setPending({ action: ACTION });
      const res = await answer(c.body ?? { answer: 'edit', edits: c.edits });
      assert.equal(res.status, c.status);
    });
  }
  await t.test('an edit that is taken', async () => {
    p.control.setPending({ action: ACTION });
    const res = await answer({ answer: 'edit', edits: [{ index: 0, text: 'Hello Anna', subject: 'Lunch today' }] });
    assert.equal(res.status, 200);
    const body = await res.json();
    assert.equal(body.next.sends[0].text, 'Hello Anna');
    assert.equal(body.next.sends[0].subject, 'Lunch today');
    assert.equal((await (await api('/pending')).json()).sends[0].text, 'Hello Anna', 'the edit stays');
  });
  await t.test('an edit with nothing waiting', async () => {
    p.control.setPending({ action: null });
    assert.equal((await answer({ answer: 'edit', edits: [{ index: 0, text: 'x' }] })).status, 409);
  });
});

test('scripted gate answers and statuses', async () => {
  p.control.setPending({ action: ACTION });
  p.control.queueAnswer({ status: 500 });
  p.control.queueAnswer({ status: 200, body: '{"reply": 5}' });
  assert.equal((await answer({ answer: 'send', via: '' })).status, 500);
  const odd = await answer({ answer: 'send', via: '' });
  assert.equal(await odd.json(), '{"reply": 5}', 'a scripted body is sent as given');
  p.control.setPending({ status: 503 });
  assert.equal((await api('/pending')).status, 503);
});

test('/dev and /grant answer as set', async () => {
  assert.deepEqual(await (await api('/dev')).json(), { dev: true });
  p.control.setDev({ dev: false });
  assert.deepEqual(await (await api('/dev')).json(), { dev: false });
  p.control.setDev({ status: 500 });
  assert.equal((await api('/dev')).status, 500);

  assert.equal((await api('/grant', { method: 'DELETE' })).status, 204);
  p.control.setGrant({ status: 404 });
  assert.equal((await api('/grant', { method: 'DELETE' })).status, 404);
});

function multipart(files, boundary = 'ulo-boundary-7d2f') {
  const parts = files.map((f) => Buffer.concat([
    Buffer.from(`--${boundary}\r\nContent-Disposition: form-data; name="file"; filename="${f.name}"\r\n`
      + `Content-Type: ${f.type ?? 'application/octet-stream'}\r\n\r\n`),
    Buffer.from(f.data),
    Buffer.from('\r\n'),
  ]));
  return { body: Buffer.concat([...parts, Buffer.from(`--${boundary}--\r\n`)]), type: `multipart/form-data; boundary=${boundary}` };
}

const upload = (files, headers = {}) => {
  const { body, type } = multipart(files);
  return fetch(`${p.urls.server}/workspace/files`, { method: 'POST', headers: { ...bearer(token), 'content-type': type, ...headers }, body });
};

test('the workspace upload answers 201 with what it stored', async () => {
  const res = await upload([
    { name: 'report.pdf', type: 'application/pdf', data: 'pdf-bytes' },
    { name: 'photo.JPG', type: 'image/jpeg', data: Buffer.alloc(1000, 7) },
  ]);
  assert.equal(res.status, 201);
  const { files } = await res.json();
  assert.deepEqual(files.map((f) => [f.name, f.bytes]), [['report.pdf', 9], ['photo.JPG', 1000]]);
  for (const f of files) {
    assert.equal(typeof f.id, 'string');
    assert.match(f.path, /^\/workspace\//);
  }
  const rec = p.control.log({ kind: 'http', path: '/workspace/files' }).at(-1);
  assert.deepEqual(rec.parts, [
    { name: 'report.pdf', contentType: 'application/pdf', bytes: 9 },
    { name: 'photo.JPG', contentType: 'image/jpeg', bytes: 1000 },
  ]);
});

test('the workspace upload refuses what it cannot take', async (t) => {
  await t.test('not multipart', async () => {
    const res = await fetch(`${p.urls.server}/workspace/files`, { method: 'POST', headers: { ...bearer(token), 'content-type': 'application/json' }, body: '{}' });
    assert.equal(res.status, 400);
  });
  await t.test('a broken multipart body', async () => {
    const res = await fetch(`${p.urls.server}/workspace/files`, {
      method: 'POST', headers: { ...bearer(token), 'content-type': 'multipart/form-data; boundary=xyz' }, body: '--xyz\r\nno headers end',
    });
    assert.equal(res.status, 400);
  });
  await t.test('more than 20 files', async () => {
    const res = await upload(Array.from({ length: 21 }, (_, i) => ({ name: `f${i}.txt`, data: 'x' })));
    assert.equal(res.status, 413);
  });
  await t.test('a file over 25 MB', async () => {
    const res = await upload([{ name: 'big.bin', data: Buffer.alloc(26214401) }]);
    assert.equal(res.status, 413);
  });
  await t.test('a forced status and body', async () => {
    p.control.setUpload({ status: 409 });
    assert.equal((await upload([{ name: 'a.txt', data: 'a' }])).status, 409);
    p.control.setUpload({ status: 201, body: 'not json' });
    const res = await upload([{ name: 'a.txt', data: 'a' }]);
    assert.equal(res.status, 201);
    assert.equal(await res.text(), 'not json');
  });
});

test('the pages the program opens are served', async () => {
  for (const path of ['/connect', '/notes/page', '/signed-in']) {
    const res = await fetch(`${p.urls.server}${path}`);
    assert.equal(res.status, 200, path);
    assert.match(res.headers.get('content-type'), /text\/html/);
  }
  assert.match(await (await fetch(`${p.urls.server}/connect`)).text(), /id="connections"[\s\S]*id="live"/);
});

test('the analytics receiver records every event', async () => {
  const event = {
    api_key: 'phc_test', distinct_id: 'install-1', event: 'app launched',
    properties: { $app_version: '0.4.45', $lib: 'tolvex-ulo', $os: 'Linux', signed_in: true },
  };
  const post = (body) => fetch(`${p.urls.analytics}/i/v0/e/`, { method: 'POST', headers: { 'content-type': 'application/json' }, body });
  assert.equal((await post(JSON.stringify(event))).status, 200);
  assert.equal((await post('{broken')).status, 400);
  p.control.setAnalytics({ status: 503 });
  assert.equal((await post(JSON.stringify({ ...event, event: 'signed out' }))).status, 503);
  const got = p.control.log({ kind: 'analytics' });
  assert.deepEqual(got.map((r) => [r.event, r.status]), [['app launched', 200], [null, 400], ['signed out', 503]]);
  assert.deepEqual(got[0].body, event);
  assert.equal(got[0].headers.authorization, undefined);
});

test('the release feed answers 204 until a test fills it, and serves its packages', async () => {
  const feedRes = await fetch(p.urls.feed, { headers: { accept: 'application/json' } });
  assert.equal(feedRes.status, 204);
  const { url } = p.control.putPackage('ulo_0.5.0_x64-setup.exe', Buffer.from('MZ-installer'));
  const feed = {
    version: '0.5.0', notes: 'new', pub_date: '2026-01-02T03:04:05Z',
    platforms: { 'windows-x86_64-nsis': { url, signature: 'c2ln' } },
  };
  p.control.setFeed({ status: 200, body: feed });
  assert.deepEqual(await (await fetch(p.urls.feed)).json(), feed);
  const pkg = await fetch(url);
  assert.equal(pkg.status, 200);
  assert.equal(Buffer.from(await pkg.arrayBuffer()).toString(), 'MZ-installer');
  assert.equal((await fetch(`${p.urls.analytics}/releases/files/none.exe`)).status, 404);
  assert.deepEqual(p.control.log({ kind: 'feed' }).map((r) => r.status), [204, 200, 200, 404]);
  assert.equal(p.control.log({ kind: 'feed' })[0].headers.accept, 'application/json');
});

test('the control interface over HTTP: script, read back, and refuse bad scripts', async () => {
  const c = (path, method = 'GET', body) => fetch(`${p.urls.control}${path}`, {
    method, headers: { 'content-type': 'application/json' }, body: body === undefined ? undefined : JSON.stringify(body),
  });
  const info = await (await c('/info')).json();
  assert.equal(info.env.TOLVEX_SERVER, p.urls.ws);
  assert.equal((await c('/pending', 'PUT', { action: { line: 'Call Bob' } })).status, 200);
  const waiting = await (await api('/pending')).json();
  assert.equal(waiting.line, 'Call Bob');
  assert.equal(typeof waiting.id, 'string', 'the server gives every action an id');
  assert.equal((await c('/turn', 'POST', { steps: [{ wiat: 'over' }] })).status, 400);
  assert.equal((await c('/turn', 'POST', { mode: 'shout', steps: [] })).status, 400);
  assert.equal((await c('/pending', 'PUT', { action: { text: 'no line' } })).status, 400);
  assert.equal((await c('/refuse', 'POST', { status: 99 })).status, 400);
  assert.equal((await c('/nothing', 'POST', {})).status, 404);
  const log = await (await c('/log?kind=http')).json();
  assert.ok(log.length >= 1 && log.every((r) => r.kind === 'http'));
  const foreign = await fetch(`${p.urls.control}/turn`, {
    method: 'POST', headers: { origin: 'http://evil.example', 'content-type': 'text/plain' }, body: JSON.stringify({ steps: [] }),
  });
  assert.equal(foreign.status, 403, 'a page of another site cannot script the peers');
  assert.equal((await c('/reset', 'POST')).status, 204);
  assert.deepEqual(await (await c('/log')).json(), []);
});
