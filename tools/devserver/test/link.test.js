// The conversation link and the watch socket, against the running peers.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import net from 'node:net';
import { execFileSync } from 'node:child_process';
import { peers, signedIn, dial, eventually } from './helpers.js';
import { SPEECH_RATE, TONE_HZ } from '../lib/speech.js';
import { notesPage } from '../lib/pages.js';

let p;
let token;
let refresh;
before(async () => {
  p = await peers({ speech: 'auto' });
  const t = await signedIn(p);
  token = t.access_token;
  refresh = t.refresh_token;
});
after(() => p.close());

const loop = (query) => `${p.urls.ws}/loop?${query}&ver=0.4.45&os=linux`;

test('the handshake takes a valid token and answers the protocol "tolvex"', async () => {
  const link = await dial(loop('mode=chat&endpoint=1'), token);
  assert.equal(link.ws.protocol, 'tolvex');
  link.close();
  const conn = await eventually(() => p.control.connections({ path: '/loop' }).at(-1));
  assert.equal(conn.sub, '300000000000000100');
  assert.deepEqual(conn.query, { mode: 'chat', endpoint: '1', ver: '0.4.45', os: 'linux' });
  assert.equal(JSON.stringify(conn).includes(token), false, 'the token is never recorded');
});

test('refused handshakes answer with a status and a body', async (t) => {
  const cases = [
    { name: 'no protocol header', url: loop('mode=chat'), header: null, status: 401 },
    { name: 'an empty token', url: loop('mode=chat'), header: 'tolvex, ', status: 401 },
    { name: 'a wrong token', url: loop('mode=chat'), header: 'tolvex, not-a-token', status: 401 },
    { name: 'a refresh token', url: loop('mode=chat'), header: () => `tolvex, ${refresh}`, status: 401 },
    { name: 'another protocol name', url: loop('mode=chat'), header: () => `tolvex-x, ${token}`, status: 400 },
    { name: 'an unknown mode', url: loop('mode=shout'), header: () => `tolvex, ${token}`, status: 400 },
    { name: 'a note without its id', url: loop('mode=note'), header: () => `tolvex, ${token}`, status: 400 },
    { name: 'an unknown meeting', url: loop('mode=meeting&meeting=nope'), header: () => `tolvex, ${token}`, status: 404 },
    { name: 'another path', url: `${p.urls.ws}/elsewhere`, header: () => `tolvex, ${token}`, status: 404 },
    { name: 'the watch socket without a token', url: `${p.urls.ws}/watch`, header: 'tolvex, ', status: 401 },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const header = typeof c.header === 'function' ? c.header() : c.header;
      const err = await dial(c.url, null, { header }).then(
        () => assert.fail('the handshake was accepted'),
        (e) => e,
      );
      assert.equal(err.status, c.status);
      assert.ok(JSON.parse(err.body).error, 'the body says why');
    });
  }
});

test('the control interface refuses the next dial, then lets the one after through', async () => {
  p.control.refuse({ path: '/loop', status: 503, body: { error: 'maintenance' } });
  const err = await dial(loop('mode=chat'), token).catch((e) => e);
  assert.equal(err.status, 503);
  assert.deepEqual(JSON.parse(err.body), { error: 'maintenance' });
  const ok = await dial(loop('mode=chat'), token);
  ok.close();

  p.control.refuse({ path: '/loop', protocol: 'none' });
  const noProto = await dial(loop('mode=chat'), token).catch((e) => e);
  assert.match(String(noProto.message), /subprotocol/i, 'a client must reject an answer without its protocol');

  p.control.refuse({ path: '/loop', protocol: 'other' });
  const other = await dial(loop('mode=chat'), token).catch((e) => e);
  assert.match(String(other.message), /invalid subprotocol/i, 'nor one with a protocol it did not offer');
});

// The client's side of a turn in each mode, and the order of what the server says.
const TURNS = [
  {
    mode: 'chat', query: 'mode=chat&endpoint=1',
    up: ['context', 'pcm', 'pcm', 'pause', 'over'],
    down: ['transcript', 'transcript', 'endpoint', 'acting', 'reply', 'reply', 'pcm', 'finished'],
  },
  {
    mode: 'chat ended by the user', query: 'mode=chat&endpoint=1',
    up: ['context', 'pcm', 'end'],
    down: ['transcript', 'transcript', 'acting', 'reply', 'reply', 'pcm', 'finished'],
  },
  {
    mode: 'dictate', query: 'mode=dictate&stream=1',
    up: ['context', 'pcm', 'pause', 'over', 'pcm', 'pause', 'end'],
    down: ['transcript', 'insert', 'transcript', 'insert', 'finished'],
  },
  {
    mode: 'note', query: 'mode=note&note=6f1c2a4e-7d0b-4c1e-9a55-1d2b3c4d5e6f',
    up: ['context', 'pcm', 'pause', 'pcm', 'pause', 'end'],
    down: ['transcript', 'draft', 'transcript', 'draft', 'acting', 'reply', 'pcm', 'finished'],
  },
  {
    mode: 'meeting', query: 'mode=meeting',
    up: ['context', 'pcm', 'pause', 'end'],
    down: ['meeting', 'transcript', 'acting', 'reply', 'finished'],
  },
  {
    mode: 'feedback', query: 'mode=feedback&held=dictate',
    up: ['context', 'pcm', 'pause', 'over'],
    down: ['transcript', 'endpoint', 'reply', 'pcm', 'finished'],
  },
];

async function playUp(link, up) {
  for (const u of up) {
    if (u === 'pcm') link.pcm();
    else if (u === 'context') link.send({ type: 'context', clipboard: '', app: 'gedit', title: 'notes', field: '', style: '', gate: '', zone: 'Europe/Helsinki' });
    else link.send({ type: u });
    await new Promise((r) => setTimeout(r, 15));
  }
}

test('the built-in turn of each mode says its messages in the order the client expects', async (t) => {
  for (const c of TURNS) {
    await t.test(c.mode, async () => {
      const link = await dial(loop(c.query), token);
      await playUp(link, c.up);
      await link.until('finished');
      assert.deepEqual(link.kinds(), c.down);
      link.close();
    });
  }
});

// Two utterances as the program's voice gate sends them: a pause when the gate shuts, and a pause
// and an over when the speaker has finished. A pause with nothing heard since the last line adds
// no line, whether the client's frames come one by one or all at once.
test('two utterances make two lines in dictation, in a note and in a meeting', async (t) => {
  const utterance = ['pcm', 'pcm', 'pause', 'pause', 'over'];
  const up = ['context', ...utterance, ...utterance, 'pause', 'end'];
  const cases = [
    { mode: 'dictate', query: 'mode=dictate&stream=1', lines: (l) => l.texts('insert').map((m) => m.text), want: ['Dictated sentence 1. ', 'Dictated sentence 2. '] },
    { mode: 'note', query: 'mode=note&note=two-utterances', lines: (l) => l.texts('draft').map((m) => m.text), want: ['Note line 1.', 'Note line 1.\nNote line 2.'] },
    { mode: 'meeting', query: 'mode=meeting', lines: (l) => l.texts('transcript').map((m) => m.final), want: ['Meeting line 1. ', 'Meeting line 2. '] },
  ];
  for (const c of cases) {
    for (const spacing of ['one by one', 'all at once']) {
      await t.test(`${c.mode}, ${spacing}`, async () => {
        const link = await dial(loop(c.query), token);
        if (spacing === 'one by one') await playUp(link, up);
        else for (const u of up) if (u === 'pcm') link.pcm(); else link.send({ type: u });
        await link.until('finished');
        const got = c.lines(link);
        link.close();
        assert.deepEqual(got, c.want);
      });
    }
  }
  await t.test('words after the last pause still make a line at the end', async () => {
    const link = await dial(loop('mode=dictate&stream=1'), token);
    await playUp(link, ['pcm', 'pause', 'pause', 'over', 'pcm', 'end']);
    await link.until('finished');
    assert.deepEqual(link.texts('insert').map((m) => m.text), ['Dictated sentence 1. ', 'Dictated sentence 2. ']);
    link.close();
  });
});

test('the notes page lists the notes saved since the peers started, newest first', async () => {
  const page = async () => {
    const res = await fetch(`${p.urls.server}/notes/page`);
    assert.equal(res.headers.get('cache-control'), 'no-store', 'the notes window shows the list as it is now');
    return res.text();
  };
  const q = await peers();
  try {
    const tk = (await signedIn(q)).access_token;
    const empty = await (await fetch(`${q.urls.server}/notes/page`)).text();
    assert.match(empty, /Notes recorded with the ulo show here\./);
    assert.doesNotMatch(empty, /class="note"/);
  } finally {
    await q.close();
  }
  const record = async (id, utterances) => {
    const link = await dial(loop(`mode=note&note=${id}`), token);
    await playUp(link, [...Array(utterances)].flatMap(() => ['pcm', 'pause', 'pause', 'over']).concat('end'));
    await link.until('finished');
    link.close();
  };
  await record('note-a', 1);
  await record('note-b', 2);
  await record('note-c', 0);
  const html = await page();
  const notes = [...html.matchAll(/<li class="note" data-id="([^"]*)">[\s\S]*?<p>([\s\S]*?)<\/p><\/li>/g)].map((m) => [m[1], m[2]]);
  const ours = notes.filter(([id]) => id.startsWith('note-'));
  assert.deepEqual(ours, [
    ['note-c', '<span class="muted">(no words)</span>'],
    ['note-b', 'Note line 1.<br>Note line 2.'],
    ['note-a', 'Note line 1.'],
  ]);
});

test('the built-in chat turn answers the announced rate and records what came up', async () => {
  const link = await dial(loop('mode=chat&endpoint=1'), token);
  link.send({ type: 'context', clipboard: 'x', app: 'a', title: 't', field: '', style: '', gate: '', zone: 'UTC' });
  link.send({ type: 'audio', rate: 48000 });
  link.pcm(1536);
  link.send({ type: 'end' });
  await link.until('finished');
  link.close();
  const conn = await eventually(() => p.control.connections({ path: '/loop' }).find((c) => c.rate === 48000 && c.closed));
  assert.deepEqual(conn.up.map((u) => u.text?.type ?? 'pcm'), ['context', 'audio', 'pcm', 'end']);
  assert.equal(conn.pcmBytes, 3072);
  assert.equal(p.control.pcm(conn.id).length, 3072);
});

test('a scripted turn says exactly its steps, waiting where told', async () => {
  p.control.queueTurn({
    mode: 'normal',
    steps: [
      { wait: 'context' },
      { type: 'transcript', final: '', interim: 'send anna' },
      { wait: 'over|end' },
      { type: 'needs', text: 'Send the message to Anna?' },
      { pending: { id: 'act-1', line: 'Message to Anna', text: 'Hi Anna', editable: true } },
      { type: 'task', state: 'waiting', text: 'waiting for your yes' },
      { type: 'lines', lines: [{ worker: 'mail', text: 'drafting' }, 3, null] },
      { file: { name: 'summary.txt', text: 'hello' } },
      { type: 'finished' },
    ],
  });
  const link = await dial(loop('mode=chat&endpoint=1'), token);
  await new Promise((r) => setTimeout(r, 50));
  assert.deepEqual(link.kinds(), [], 'nothing before the context');
  link.send({ type: 'context' });
  await link.until('transcript');
  link.send({ type: 'over' });
  await link.until('finished');
  assert.deepEqual(link.kinds(), ['transcript', 'needs', 'task', 'lines', 'file', 'finished']);
  assert.deepEqual(link.texts('file')[0], { type: 'file', name: 'summary.txt', bytes: 5, data: Buffer.from('hello').toString('base64') });
  assert.equal(p.store.pending.action.id, 'act-1');
  link.close();
  p.control.setPending({ action: null });
});

test('speech comes as 16-bit mono PCM at 24,000 Hz', async (t) => {
  await t.test('espeak-ng, resampled from its 22,050 Hz', async (tt) => {
    let wav;
    try {
      wav = execFileSync('espeak-ng', ['--stdin', '--stdout'], { input: 'Hello from the Tolvex development server.' });
    } catch {
      tt.skip('espeak-ng is not installed here');
      return;
    }
    const link = await dial(loop('mode=chat&endpoint=1'), token);
    link.send({ type: 'end' });
    await link.until('finished');
    link.close();
    const frames = link.messages.filter((m) => m.binary).map((m) => m.binary);
    assert.ok(frames.length > 1, 'the speech is streamed in several frames');
    assert.ok(frames.every((f) => f.length % 2 === 0), 'every frame holds whole 16-bit samples');
    const rate = wav.readUInt32LE(24);
    assert.equal(rate, 22050);
    const dataAt = wav.indexOf('data') + 8;
    const seconds = (wav.length - dataAt) / 2 / rate;
    const got = link.speech().length / 2 / SPEECH_RATE;
    assert.ok(Math.abs(got - seconds) < 0.02 * seconds + 0.01, `${got} s of speech at 24 kHz for ${seconds} s of WAV`);
    const conn = p.control.connections({ path: '/loop' }).at(-1);
    assert.equal(conn.speechSource, 'espeak-ng');
  });

  await t.test('the stand-in tone is 440 Hz when read at 24,000 Hz', async () => {
    const q = await peers({ speech: 'tone' });
    try {
      const tk = (await signedIn(q)).access_token;
      const link = await dial(`${q.urls.ws}/loop?mode=chat&endpoint=1&ver=1&os=linux`, tk);
      link.send({ type: 'end' });
      await link.until('finished');
      link.close();
      const pcm = link.speech();
      const n = pcm.length / 2;
      let crossings = 0;
      for (let i = 1; i < n; i++) if ((pcm.readInt16LE((i - 1) * 2) < 0) !== (pcm.readInt16LE(i * 2) < 0)) crossings++;
      const hz = crossings / 2 / (n / SPEECH_RATE);
      assert.ok(Math.abs(hz - TONE_HZ) < 5, `${hz} Hz`);
    } finally {
      await q.close();
    }
  });
});

test('a meeting that drops is dialled again with "&meeting=" and goes on', async () => {
  p.control.queueTurn({ mode: 'meeting', steps: [{ wait: 'pcm' }, { drop: true }] });
  const first = await dial(loop('mode=meeting'), token);
  const { id } = await first.until('meeting');
  assert.match(id, /^[0-9a-f-]{36}$/);
  first.pcm();
  const closed = await first.untilClosed();
  assert.equal(closed.code, 1006, 'dropped without a close frame');

  const again = await dial(`${loop('mode=meeting')}&meeting=${id}`, token);
  assert.deepEqual(await again.until('meeting'), { type: 'meeting', id });
  again.send({ type: 'audio', rate: 48000 });
  again.pcm();
  again.send({ type: 'pause' });
  again.send({ type: 'end' });
  await again.until('finished');
  assert.deepEqual(again.kinds(), ['meeting', 'transcript', 'acting', 'reply', 'finished']);
  again.close();

  const meeting = p.store.meetings.get(id);
  assert.equal(meeting.connections.length, 2);
  const [a, b] = meeting.connections.map((cid) => p.control.connections().find((c) => c.id === cid));
  assert.equal(a.droppedByServer, true);
  assert.equal(b.query.meeting, id);
  assert.deepEqual(b.up.map((u) => u.text?.type ?? 'pcm'), ['audio', 'pcm', 'pause', 'end']);
});

test('the watch socket carries told replies with speech, task states, lines and files', async () => {
  p.control.told({ text: 'Your report is ready.' }); // queued: no watch socket yet
  const watch = await dial(`${p.urls.ws}/watch`, token);
  await watch.until('finished');
  assert.deepEqual(watch.kinds(), ['reply', 'pcm', 'finished']);
  assert.equal(watch.texts('reply')[0].text, 'Your report is ready.');

  const sent = p.control.told({
    steps: [
      { type: 'task', state: 'working', text: 'writing' },
      { type: 'lines', lines: [{ text: 'one' }] },
      { file: { name: 'r.txt', base64: Buffer.from([1, 2, 3]).toString('base64') } },
      { type: 'task', state: 'done' },
    ],
  });
  assert.deepEqual(sent, { delivered: 1, queued: false });
  await watch.until('task');
  await eventually(() => watch.texts('task').length === 2);
  assert.deepEqual(watch.kinds().slice(3), ['task', 'lines', 'file', 'task']);
  assert.equal(watch.closed, null, 'the watch socket stays open after "finished"');
  assert.equal(p.control.drop({ path: '/watch' }).dropped.length, 1);
  assert.equal((await watch.untilClosed()).code, 1006);
});

test('bad client input gets a close code, and the peer goes on', async (t) => {
  const cases = [
    { name: 'text that is not JSON', send: (l) => l.ws.send('hello'), code: 1007 },
    { name: 'JSON without a type', send: (l) => l.ws.send('{"kind":"x"}'), code: 1007 },
    { name: 'PCM with half a sample', send: (l) => l.ws.send(Buffer.alloc(3), { binary: true }), code: 1007 },
    { name: 'a rate that is no number', send: (l) => l.send({ type: 'audio', rate: 'fast' }), code: 1007 },
    { name: 'a frame over 16 MiB', send: (l) => l.ws.send(Buffer.alloc((16 << 20) + 2), { binary: true }), code: 1009 },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const link = await dial(loop('mode=chat&endpoint=1'), token);
      c.send(link);
      const closed = await link.untilClosed();
      assert.equal(closed.code, c.code);
      if (c.code === 1007) assert.equal(link.texts('error').length, 1, 'the server says what was wrong');
    });
  }
  await t.test('raw garbage on the socket', async () => {
    const answer = await new Promise((resolve) => {
      const s = net.connect(new URL(p.urls.server).port, '127.0.0.1', () => s.write('\x00\x01garbage\r\n\r\n'));
      let got = '';
      s.on('data', (d) => {
        got += d;
      });
      s.on('close', () => resolve(got));
      s.on('error', () => resolve(got));
    });
    assert.match(answer, /^HTTP\/1\.1 400/);
  });
  const link = await dial(loop('mode=chat&endpoint=1'), token);
  link.send({ type: 'end' });
  assert.ok(await link.until('finished'), 'a new turn still runs');
  link.close();
});

test('a note\'s text is shown as text on the notes page', () => {
  const html = notesPage([{ id: '"><script>x</script>', text: '<b>bold</b> & "quoted"\nsecond', saved: '2026-12-18T08:00:00.000Z' }]);
  assert.doesNotMatch(html, /<b>|<script>x/);
  assert.match(html, /&#60;b&#62;bold&#60;\/b&#62; &#38; &#34;quoted&#34;<br>second/);
  assert.match(html, /2026-12-18 08:00 UTC/);
});
