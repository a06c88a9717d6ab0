// Whole turns through the real program: its real page in its real window on a virtual desktop,
// driven only as a user would (keys and pointer through XTest, a file dropped onto the ulo, the
// tray menu over D-Bus), against the local peers. Every scenario is checked at both ends: what
// the peers received, and what the user saw (screenshots, the program's log), heard (the sound
// server's speaker) or got typed. One program start serves the scenarios in order; the update
// scenario restarts it.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { makeWorld, top } from './lib/world.mjs';
import { speech, SINK_RATE } from './lib/desktop.mjs';
import { eventually } from './lib/program.mjs';
import { User, originMark } from './lib/user.mjs';

const LONG = { timeout: 120000 };
// ULO_E2E_REPEAT=N runs the desktop-heavy scenarios (dictation, record and feedback, the gate's
// edit, the file drop) N times in a row, to show that they hold.
const REPEAT = Math.max(1, Number(process.env.ULO_E2E_REPEAT ?? 1) || 1);
const repeated = (name, opts, body) => {
  for (let i = 1; i <= REPEAT; i++) test(REPEAT > 1 ? `${name} (run ${i} of ${REPEAT})` : name, opts, body);
};
let w;
let user;
let ulo;
let control;
let geometry;

const wsLog = () => control.log({ kind: 'ws' });
const httpLog = () => control.log({ kind: 'http' });
const loops = () => wsLog().filter((c) => c.path === '/loop' && c.opened);
const upTypes = (conn) => conn.up.filter((u) => u.text).map((u) => u.text.type);

// Waits for a new conversation link after `count` earlier ones, then for its end.
async function nextLoop(count, what = 'a new link') {
  return eventually(what, () => loops()[count], { timeout: 30000 });
}

async function turnEnds(since) {
  await ulo.waitFor(/effect Ulo\(Idle\)/, { since, timeout: 60000, what: 'back to idle' });
  // Idle for good: the last state the page was told is idle.
  await eventually('idle for good', () => /Ulo\(Idle\)/.test(ulo.all(/effect Ulo\(/).at(-1)?.text ?? ''), { timeout: 60000 });
  await sleep(300);
}

// Where the page drew the ulo (the cursor loop logs the sphere it was told of).
async function findUlo() {
  if (geometry) return geometry;
  for (const [x, y] of [[1180, 620], [1200, 640], [640, 360], [1220, 600]]) {
    const since = ulo.mark();
    await user.move(x, y);
    await sleep(300);
    const hit = ulo.find(/sphere ([\d.]+),([\d.]+) r ([\d.]+)/, since) ?? ulo.find(/sphere ([\d.]+),([\d.]+) r ([\d.]+)/);
    if (hit) {
      const m = /sphere ([\d.-]+),([\d.-]+) r ([\d.]+)/.exec(hit.text);
      if (Number(m[3]) > 0) {
        geometry = { x: Number(m[1]), y: Number(m[2]), r: Number(m[3]) };
        return geometry;
      }
    }
  }
  throw new Error('the ulo was not found on the screen');
}

async function offTheUlo() {
  await user.move(300, 200);
}

// A click on the ulo or its box. The window lets clicks through everywhere else, and the cursor
// loop changes that a moment after the pointer arrives: click once the X server has the
// program's window under the pointer.
async function clickOnUlo(x, y) {
  await user.move(x, y);
  await eventually('the pointer on the program\'s window', () => user.pointerOn(ulo.child.pid), { timeout: 5000 });
  await user.xdotool('click', '1');
}

// The listen key (ULO_E2E_LISTEN=tap: a tap on the ulo instead).
async function listen() {
  if (process.env.ULO_E2E_LISTEN === 'tap') {
    const g = await findUlo();
    await clickOnUlo(g.x, g.y);
    await offTheUlo();
  } else {
    await user.key('alt+space');
  }
}

// The box as the page last reported it ("confirmation box at x,y wxh"), once that report is a
// moment old (the box has settled) and `ok` takes it; reports before line `since` do not count.
const BOX = /confirmation box at (-?[\d.]+),(-?[\d.]+) ([\d.]+)x([\d.]+)/;
async function findBox({ since = 0, ok = (b) => b.w > 0, what = 'the box on the page' } = {}) {
  return eventually(what, () => {
    const l = ulo.all(BOX, since).at(-1);
    if (!l || Date.now() - l.at < 250) return null;
    const m = BOX.exec(l.text);
    const b = { x: +m[1], y: +m[2], w: +m[3], h: +m[4] };
    return ok(b) ? b : null;
  }, { timeout: 20000 });
}

// The box's buttons: Yes (or Save), No (or Cancel), Edit, along its bottom row.
const boxButton = (box, which) => ({ x: box.x + { yes: 65, no: 169, edit: 255 }[which], y: box.y + box.h - 33 });

// Answers the gate: Alt+Y / Alt+C (ULO_E2E_LISTEN=tap: a click on Yes / No). Gives the "via".
async function answerGate(yes) {
  if (process.env.ULO_E2E_LISTEN === 'tap') {
    const b = boxButton(await findBox(), yes ? 'yes' : 'no');
    await clickOnUlo(b.x, b.y);
    await offTheUlo();
    return ''; // a click in the box answers with an empty "via"
  }
  await user.key(yes ? 'alt+y' : 'alt+c');
  return 'key';
}

const MODE_KEYS = { normal: 'alt+n', dictate: 'alt+d', record: 'alt+r', meeting: 'alt+m' };
const BALLS = ['normal', 'dictate', 'record', 'meeting', 'feedback'];

// Where the page draws ball `i` of the five: the fan faces the screen's centre, 40° between balls,
// at r + 44 from the ulo; near the screen's edge the page turns the whole fan by the smallest
// number of 2° steps that keeps every ball 17 px inside the 1280 x 720 screen.
function ballAt(g, i) {
  const dist = 27 + 44;
  const step = (40 * Math.PI) / 180;
  const fan = (facing) => [0, 1, 2, 3, 4].map((k) => {
    const a = facing + (k - 2) * step;
    return { x: g.x + Math.cos(a) * dist, y: g.y + Math.sin(a) * dist };
  });
  const fits = (balls) => balls.every((b) => b.x >= 17 && b.x <= 1280 - 17 && b.y >= 17 && b.y <= 720 - 17);
  const facing = Math.atan2(720 / 2 - g.y, 1280 / 2 - g.x);
  for (let turn = 0; turn <= 90; turn += 2) {
    for (const side of turn ? [1, -1] : [1]) {
      const balls = fan(facing + (side * turn * Math.PI) / 180);
      if (fits(balls)) return balls[i];
    }
  }
  return fan(facing)[i];
}

// A click on one of the balls that open round the ulo when the pointer rests on it: rest on the
// ulo (the page opens the balls after 400 ms of stillness and the ulo's hit circle grows over
// them), then straight onto the ball; a miss (the balls were not open yet, the click went
// through) is seen by its effect not showing and the rest is tried again.
async function clickBall(name, effect) {
  const g = await findUlo();
  const { x: bx, y: by } = ballAt(g, BALLS.indexOf(name));
  for (let attempt = 1; ; attempt++) {
    await offTheUlo();
    await user.move(g.x, g.y);
    await eventually('the pointer on the ulo', () => user.pointerOn(ulo.child.pid), { timeout: 5000 });
    const since = ulo.mark();
    // A move the page sees (the window takes the pointer now), then the rest.
    await user.move(g.x + 2, g.y + 1);
    await sleep(900);
    await user.move(bx, by);
    await sleep(150);
    const left = ulo.find(/cursor over the ulo or the box: false/, since);
    if (!left && (await user.pointerOn(ulo.child.pid))) {
      if (attempt === 1) w.shot(`balls-${name}`);
      await user.xdotool('click', '1');
      const seen = await ulo.waitFor(effect, { since, timeout: 3000 }).catch(() => null);
      if (seen) {
        await offTheUlo();
        return seen;
      }
    }
    if (attempt === 4) throw new Error(`the ${name} ball: no ${effect} after ${attempt} tries`);
  }
}

async function chooseMode(name) {
  const shown = { normal: 'Normal', dictate: 'Dictate', record: 'Record', meeting: 'Meeting' }[name];
  if (process.env.ULO_E2E_LISTEN === 'tap') await clickBall(name, new RegExp(`mode ${shown}`));
  else await user.key(MODE_KEYS[name]);
}

// Normal mode, whatever an earlier scenario left (choosing the mode in force logs nothing).
async function inNormalMode() {
  const last = ulo.all(/\] mode [A-Z]/).at(-1)?.text ?? '';
  if (last === '' || /\] mode Normal/.test(last)) return;
  const since = ulo.mark();
  await chooseMode('normal');
  await ulo.waitFor(/\] mode Normal/, { since, what: 'normal mode' });
}

before(async () => {
  w = await makeWorld();
  control = w.peers.control;
  user = new User(w);
  ulo = w.program;
  await user.startTrayHost();
  ulo.start();
  await ulo.waitFor(/ulo .* starting/, { timeout: 30000, what: 'the program starts' });
  await ulo.waitFor(/start-up: .*|page loaded|\[webview\]/, { timeout: 60000, what: 'the page is up' });
  await sleep(1500);
  w.shot('started');
});

after(async () => {
  if (w) {
    w.shot('end');
    await user?.stop();
    if (process.env.ULO_E2E_SHOW_LOG === '1') console.log(ulo.lines.map((l) => l.text).join('\n'));
    await w.close();
  }
});

test('with no stored sign-in the program signs in through the browser at the local identity provider', LONG, async () => {
  await ulo.waitFor(/opening the Drel account sign-in in the browser/, { what: 'the browser opened' });
  await ulo.waitFor(/signed in/, { timeout: 60000, what: 'signed in' });
  const visit = await eventually('the browser reached the callback', () => w.browserVisits().find((v) => v.kind === 'sign-in'));
  assert.equal(visit.status < 400, true, `the program's listener answered ${visit.status}`);
  const provider = control.log({ kind: 'provider' });
  assert.ok(provider.some((r) => r.token?.grant_type === 'authorization_code' || r.grant_type === 'authorization_code' || JSON.stringify(r).includes('authorization_code')),
    'the provider saw the code exchange');
  // The watch socket opens with the new token.
  await eventually('the watch socket', () => wsLog().find((c) => c.path === '/watch' && c.opened));
  await eventually('the tray offers sign-out', async () => (await user.trayMenu()).includes('Sign out'));
  w.shot('signed-in');
});

test('a normal turn: the listen key, speech, the caption, the spoken reply, idle, the box, Alt+Y', LONG, async () => {
  const action = { id: 'a1', tool: 'mail', target: 'anna@example.com', text: 'Lunch is at noon', editable: true, line: 'Mail to Anna' };
  control.queueTurn({
    mode: 'normal',
    steps: [
      { wait: 'pcm' },
      { type: 'transcript', final: '', interim: 'Tell Anna' },
      { wait: 'over|end' },
      { type: 'transcript', final: 'Tell Anna lunch is at noon.', interim: '' },
      { type: 'endpoint' },
      { type: 'acting', what: 'Writing the mail' },
      { type: 'reply', text: 'I will tell Anna.' },
      { speak: 'I will tell Anna.' },
      { pending: action },
      { type: 'needs', text: 'Send the mail to Anna?' },
      { type: 'finished' },
    ],
  });
  const n = loops().length;
  const since = ulo.mark();
  const sinkFrom = w.desktop.sinkBytes();
  await listen();
  const link = await nextLoop(n, 'the listen key opens the link');
  await ulo.waitFor(/effect StartCapture|capture started|StartCapture/, { since, what: 'capture runs' });
  w.shot('normal-listening');
  await w.desktop.say(speech('Tell Anna lunch is at noon.', w.dir));
  await ulo.waitFor(/effect Line\("Tell Anna/, { since, what: 'the transcript as the caption' });
  w.shot('normal-caption');
  await ulo.waitFor(/effect Ulo\(NeedsYou\)/, { since, timeout: 60000, what: 'the turn needs the user' });
  const conn = loops()[n];
  assert.match(conn.url, /mode=chat/);
  assert.match(conn.url, /endpoint=1/);
  // The seam context, when the program gathers one, goes before anything else.
  if (upTypes(conn).includes('context')) assert.equal(upTypes(conn)[0], 'context', 'the context goes first');
  assert.ok(conn.pcmFrames > 10, `audio reached the server (${conn.pcmFrames} frames)`);
  assert.ok(upTypes(conn).includes('over'), 'the voice gate said "over" at the silence');
  // The reply was played to the speaker.
  await eventually('the reply played', () => w.desktop.soundAfter(sinkFrom) > SINK_RATE * 0.2, { timeout: 30000 });
  await ulo.waitFor(/gate keys on/, { since, what: 'the gate keys' });
  const box = await findBox();
  assert.ok(box.w > 200 && box.h > 60, `the box is up (${JSON.stringify(box)})`);
  w.shot('normal-box');
  const posts = httpLog().length;
  const sinceKey = ulo.mark();
  const via = await answerGate(true);
  const post = await eventually('the answer POSTed', () => httpLog().slice(posts).find((r) => r.method === 'POST' && r.path === '/pending' && r.status));
  assert.deepEqual(post.body, { answer: 'send', id: 'a1', via });
  assert.equal(post.status, 200);
  await ulo.waitFor(new RegExp(`gate answered \\(send=true, via=${via}\\)`), { since: sinceKey, what: 'the gate answered' });
  await turnEnds(sinceKey);
  w.shot('normal-answered');
  // The program's own picture of its window, beside the screen's: where the box was, stale
  // pixels of it may still show in both (the transparent view does not always repaint the place
  // of a box that went away), so this is for the eye only.
  w.windowShot('normal-answered-window', ulo.child.pid);
  void link;
});

repeated('dictation: the text lands in the focused field and the clipboard is given back', LONG, async () => {
  const field = await user.textField('kept on the clipboard');
  try {
    await eventually('the field has the focus', () => field.read()?.focus);
    const since = ulo.mark();
    await chooseMode('dictate');
    await ulo.waitFor(/mode Dictate/, { since, what: 'dictation mode' });
    const n = loops().length;
    await listen();
    await nextLoop(n, 'the dictation link');
    await w.desktop.say(speech('Dear Anna, lunch is at noon.', w.dir));
    await ulo.waitFor(/effect Insert\(\d+ chars\)/, { since, timeout: 30000, what: 'text to insert' });
    await listen();
    const conn = loops()[n];
    assert.match(conn.url, /mode=dictate/);
    assert.match(conn.url, /stream=1/);
    // Every text the server sent to insert, in order, typed once.
    const inserted = () => loops()[n].down.map((d) => d.text).filter((t) => t?.type === 'insert').map((t) => t.text).join('');
    try {
      await eventually('the text typed into the field', () => inserted().startsWith('Dictated sentence 1. ') && field.read()?.text === inserted(), { timeout: 30000 });
    } catch (e) {
      throw new Error(`${e.message}; the field holds ${JSON.stringify(field.read()?.text)}, the server sent ${JSON.stringify(inserted())}`);
    }
    await eventually('the clipboard given back', () => field.read()?.clipboard === 'kept on the clipboard', { timeout: 15000 });
    w.shot('dictation-typed');
    await eventually('the end of the stream', () => upTypes(loops()[n]).includes('end'));
    await turnEnds(since);
  } finally {
    field.close();
    const since = ulo.mark();
    await chooseMode('normal');
    await ulo.waitFor(/mode Normal/, { since, what: 'back to normal mode' }).catch(() => {});
  }
});


repeated('record and feedback: each mode its query on the link, then back to the held mode', LONG, async () => {
  let since = ulo.mark();
  await chooseMode('record');
  await ulo.waitFor(/mode Record/, { since, what: 'record mode' });
  let n = loops().length;
  await listen();
  const rec = await nextLoop(n, 'the note link');
  assert.match(rec.url, /mode=note/);
  assert.match(rec.url, /note=[^&]+/);
  await w.desktop.say(speech('Buy milk and bread.', w.dir), { silence: 2 });
  await ulo.waitFor(/effect (ShowDraft|Draft)/, { since, timeout: 30000, what: 'the draft shown' });
  w.shot('record-draft');
  const ending = ulo.mark();
  await listen();
  await eventually('the note ended', () => upTypes(loops()[n]).includes('end'));
  // The saved note's reply takes the draft's place beside the ulo.
  await ulo.waitFor(/effect Panel\(Reply\("The note is saved\./, { since: ending, timeout: 30000, what: 'the reply' });
  await sleep(500);
  w.shot('record-saved');
  await turnEnds(ending);

  // Feedback: the fifth ball beside the ulo (developer mode), held mode record.
  since = ulo.mark();
  n = loops().length;
  await clickBall('feedback', /mode feedback \(held Record/);
  const fb = await nextLoop(n, 'the feedback link');
  w.shot('feedback-listening');
  assert.match(fb.url, /mode=feedback/);
  assert.match(fb.url, /held=record/);
  await w.desktop.say(speech('The caption was too small.', w.dir));
  await ulo.waitFor(/feedback done; back to mode Record/, { since, timeout: 60000, what: 'back to the held mode' });
  w.shot('feedback-done');
  since = ulo.mark();
  await chooseMode('normal');
  await ulo.waitFor(/mode Normal/, { since, what: 'normal mode again' });
});

test('meeting: three dropped links, every audio frame reaches the peer once and in order', { timeout: 240000 }, async () => {
  let since = ulo.mark();
  await chooseMode('meeting');
  await ulo.waitFor(/mode Meeting/, { since, what: 'meeting mode' });
  const n = loops().length;
  await listen();
  await nextLoop(n, 'the meeting link');
  const said = [];
  const text = 'We agreed to ship the release on Friday. Anna writes the notes and Ben checks the numbers.';
  for (let drop = 0; drop < 3; drop++) {
    const before = loops().length;
    const s = speech(text, w.dir);
    said.push(s);
    await w.desktop.say(s, { silence: 0.6 });
    control.drop({ path: '/loop' });
    await eventually(`redial ${drop + 1}`, () => loops().length > before, { timeout: 30000 });
  }
  const s = speech(text, w.dir);
  said.push(s);
  await w.desktop.say(s, { silence: 1.5 });
  since = ulo.mark();
  await listen();
  await turnEnds(since);
  const conns = loops().slice(n);
  assert.ok(conns.length >= 4, `${conns.length} meeting links`);
  const id = conns[0].meeting;
  for (const c of conns.slice(1)) assert.match(c.url, new RegExp(`meeting=${id}`));
  // Every frame, in the order of the links, cut at the frame sizes the peer saw.
  const frames = [];
  for (const c of conns) {
    const pcm = control.pcm(c.id) ?? Buffer.alloc(0);
    let off = 0;
    for (const u of c.up) {
      if (u.binary === undefined) continue;
      frames.push(pcm.subarray(off, off + u.binary));
      off += u.binary;
    }
  }
  const fed = Buffer.concat(said);
  let at = -1;
  let loud = 0;
  const seen = new Set();
  for (const f of frames) {
    if (f.every((b) => b === 0)) continue;
    const key = f.toString('base64');
    assert.ok(!seen.has(key), 'a frame arrived twice');
    seen.add(key);
    loud += f.length;
    const pos = fed.indexOf(f, at + 1);
    if (pos >= 0) {
      assert.ok(pos > at, 'frames in order');
      at = pos;
    }
  }
  const speechBytes = said.reduce((a, b) => a + b.length, 0);
  assert.ok(loud > speechBytes * 0.6, `most of the speech reached the peer (${loud} of ${speechBytes} bytes)`);
  w.shot('meeting-done');
  since = ulo.mark();
  await chooseMode('normal');
  await ulo.waitFor(/mode Normal/, { since, what: 'normal mode again' });
});

repeated('the gate: a draft edited in the box and sent; a refused edit shows its text', LONG, async () => {
  const action = { id: 'e1', tool: 'mail', target: 'ben@example.com', text: 'See you at five', editable: true, line: 'Mail to Ben' };
  await inNormalMode();
  control.queueTurn({ mode: 'normal', steps: [{ wait: 'over|end' }, { type: 'transcript', final: 'Mail Ben.', interim: '' }, { pending: action }, { type: 'needs', text: 'Send it?' }, { type: 'finished' }] });
  let since = ulo.mark();
  await listen();
  await w.desktop.say(speech('Mail Ben.', w.dir));
  await ulo.waitFor(/gate keys on/, { since, timeout: 60000, what: 'the box' });
  const shown = await findBox({ since });
  // Edit: the gate keys step aside and the box grows (the draft in a field); its buttons move
  // down with its bottom.
  let mark = ulo.mark();
  await clickOnUlo(...Object.values(boxButton(shown, 'edit')));
  await ulo.waitFor(/gate keys off/, { since: mark, what: 'editing (the gate keys step aside)' });
  const editing = await findBox({ since: mark, ok: (b) => b.w > 0 && b.h > shown.h, what: 'the box grown for editing' });
  w.shot('gate-editing');
  // The draft's field: below the address line at the box's top.
  const field = (b) => [b.x + 210, b.y + 70];
  // A refused edit: the server answers 400 (as it does to an empty message, which the page does
  // not even send), and the box shows the refusal's text (it grows by that line) and stays open
  // for another try.
  control.queueAnswer({ status: 400, body: { error: 'the message cannot be empty' } });
  await clickOnUlo(...field(editing));
  await user.key('ctrl+a');
  await user.type('See you at seven');
  let posts = httpLog().length;
  mark = ulo.mark();
  // Saved with the field's own key (Ctrl+Enter): keys reach the page in order, while a click
  // may overtake the last typed keys on their way through the view.
  await user.key('ctrl+Return');
  const refused = await eventually('the refused edit', () => httpLog().slice(posts).find((r) => r.method === 'POST' && r.path === '/pending' && r.status));
  assert.equal(refused.status, 400);
  assert.deepEqual(refused.body.edits, [{ index: 0, text: 'See you at seven' }]);
  const told = await findBox({ since: mark, ok: (b) => b.w > 0 && b.h > editing.h, what: "the refusal's text in the box" });
  w.shot('gate-edit-refused');
  // The same box, the draft written anew and saved.
  await clickOnUlo(...field(told));
  await user.key('ctrl+a');
  await user.type('See you at six');
  posts = httpLog().length;
  mark = ulo.mark();
  await user.key('ctrl+Return');
  const edit = await eventually('the edit POSTed', () => httpLog().slice(posts).find((r) => r.method === 'POST' && r.path === '/pending' && r.status));
  assert.equal(edit.status, 200);
  assert.deepEqual(edit.body.edits, [{ index: 0, text: 'See you at six' }]);
  await ulo.waitFor(/gate keys on/, { since: mark, timeout: 20000, what: 'the edited action at the gate' });
  await findBox({ since: mark, ok: (b) => b.w > 0 && b.h < told.h, what: 'the box back from editing' });
  w.shot('gate-edited');
  posts = httpLog().length;
  since = ulo.mark();
  const via = await answerGate(true);
  const sent = await eventually('the edited action sent', () => httpLog().slice(posts).find((r) => r.method === 'POST' && r.path === '/pending' && r.status && r.body?.answer === 'send'));
  assert.deepEqual(sent.body, { answer: 'send', id: 'e1', via });
  assert.equal(sent.status, 200);
  await turnEnds(since);
});

repeated('a file dropped onto the ulo reaches the workspace and its line shows', LONG, async () => {
  const file = path.join(w.dir, 'report.txt');
  fs.writeFileSync(file, 'Quarterly numbers\n');
  const g = await findUlo();
  const onUlo = () => eventually('the pointer on the ulo', () => user.pointerOn(ulo.child.pid), { timeout: 5000 });
  // A drag that only passes over the ulo is offered a copy but takes nothing.
  const passing = ulo.mark();
  const passed = await user.dropFile(file, g.x, g.y, { pass: true, waitOver: onUlo });
  assert.ok(passed.some((s) => s.step === 'status' && s.accept), `a copy offered: ${JSON.stringify(passed)}`);
  assert.ok(!passed.some((s) => s.step === 'request' || s.step.startsWith('finished')), `nothing taken in passing: ${JSON.stringify(passed)}`);
  assert.equal(ulo.find(/dropped on main/, passing), null, 'no file dropped in passing');
  await offTheUlo();
  const before = httpLog().length;
  const steps = await user.dropFile(file, g.x, g.y, { waitOver: onUlo });
  assert.ok(steps.some((s) => s.step === 'finished' && s.taken), `the drop taken: ${JSON.stringify(steps)}`);
  const up = await eventually('the upload', () => httpLog().slice(before).find((r) => r.path === '/workspace/files' && r.status), { timeout: 30000 });
  assert.equal(up.status, 201);
  assert.match(JSON.stringify(up), /report\.txt/);
  await offTheUlo();
  w.shot('file-dropped');
});

test('a task file from the watch socket lands in Downloads with its mark', LONG, async () => {
  control.told({ steps: [{ file: { name: 'minutes.txt', text: 'Minutes of Friday' } }] });
  const saved = path.join(w.downloads, 'minutes.txt');
  await eventually('the file in Downloads', () => fs.existsSync(saved) && fs.readFileSync(saved, 'utf8') === 'Minutes of Friday', { timeout: 30000 });
  const mark = originMark(saved);
  assert.ok(mark === null || /^https?:\/\/127\.0\.0\.1/.test(mark), `mark: ${mark}`);
  if (mark === null) {
    // Some file systems have no user attributes (tmpfs without user_xattr): then no mark is kept.
    const probe = path.join(w.downloads, '.probe');
    fs.writeFileSync(probe, '');
    assert.equal(originMark(probe), null);
  }
});

test('sign out from the tray; the listen key then asks to sign in', LONG, async () => {
  let since = ulo.mark();
  await user.trayChoose('Sign out');
  await ulo.waitFor(/signing out/, { since, what: 'signing out' });
  await ulo.waitFor(/watch socket closed at sign-out/, { since, timeout: 30000, what: 'the watch socket ends' });
  const grant = await eventually('the grant dropped', () => httpLog().find((r) => r.method === 'DELETE' && r.path === '/grant'));
  assert.ok(grant);
  await eventually('the refresh token revoked', () => control.log({ kind: 'provider' }).some((r) => JSON.stringify(r).includes('revoc')));
  await eventually('the tray offers sign-in', async () => (await user.trayMenu()).includes('Sign in'));
  w.shot('signed-out');
  since = ulo.mark();
  const visits = w.browserVisits().length;
  await listen();
  await ulo.waitFor(/key down without a session/, { since, what: 'the key asks to sign in' });
  await sleep(600);
  w.shot('asks-to-sign-in');
  await eventually('the browser opened for sign-in', () => w.browserVisits().length > visits, { timeout: 30000 });
});

test('an update offered by the local feed installs and the program restarts into it at idle', { timeout: 180000, skip: process.env.ULO_E2E_FIXED_PORTS !== '1' && 'the feed must sit at the address built into the program (needs a network namespace)' }, async () => {
  await ulo.stop();
  const marker = path.join(w.dir, 'updated-program-ran');
  const real = path.resolve(w.build, 'ulo');
  const wrapper = `#!/bin/sh\necho "$0 $*" >> '${marker}'\nexec '${real}' "$@"\n`;
  await control.release({ version: '99.0.0', files: { ulo: { text: wrapper, mode: 0o755 } }, count: 1 });
  const since = ulo.mark();
  ulo.start();
  await ulo.waitFor(/update 99\.0\.0 available, downloading/, { since, timeout: 60000, what: 'the offer seen' });
  const installed = await ulo.waitFor(/update 99\.0\.0 installed/, { since, timeout: 60000, what: 'installed' });
  // The line "Tolvex 99.0.0 installed, restarting" stands beside the ulo before the restart:
  // pictures a quarter of a second apart show it until the program goes.
  for (let i = 1; i <= 16 && !ulo.find(/\] restarting$/, since); i++) {
    w.shot(`update-line-${i}`);
    await sleep(250);
  }
  const restarting = await ulo.waitFor(/\] restarting$/, { since, timeout: 60000, what: 'restarting at idle' });
  assert.ok(restarting.at - installed.at >= 1400, `the line stood ${restarting.at - installed.at} ms before the restart`);
  await eventually('the installed program ran', () => fs.existsSync(marker), { timeout: 30000 });
  const again = await ulo.waitFor(/ulo .* starting/, { since: ulo.find(/restarting/, since).index, timeout: 60000, what: 'the program back' });
  assert.ok(again);
  assert.match(fs.readFileSync(marker, 'utf8'), /app\.tolvex\.ulo/);
  await sleep(3000);
  w.shot('restarted');
  assert.equal(ulo.find(/update 99\.0\.0 available/, again.index), null, 'the new program does not install it again');
});

void top;
