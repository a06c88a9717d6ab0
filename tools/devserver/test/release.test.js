// Signed releases of the release feed: a tar.gz of the program folder, signed with minisign by
// the key given at start (or one made at start), checked here with `minisign -V`.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { promisify } from 'node:util';
import fs from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { peers } from './helpers.js';

const run = promisify(execFile);
const dir = await fs.mkdtemp(path.join(os.tmpdir(), 'release-test-'));
after(() => fs.rm(dir, { recursive: true, force: true }));

async function verify(pubkeyB64, bytes, sigB64) {
  await fs.writeFile(path.join(dir, 'k.pub'), Buffer.from(pubkeyB64, 'base64'));
  await fs.writeFile(path.join(dir, 'p.tar.gz'), bytes);
  await fs.writeFile(path.join(dir, 'p.sig'), Buffer.from(sigB64, 'base64'));
  try {
    await run('minisign', ['-V', '-q', '-p', path.join(dir, 'k.pub'), '-m', path.join(dir, 'p.tar.gz'), '-x', path.join(dir, 'p.sig')]);
    return true;
  } catch {
    return false;
  }
}

test('a release is packed, signed with the given key, served and offered by the feed', async () => {
  const sec = path.join(dir, 'given.sec');
  await run('minisign', ['-G', '-W', '-p', path.join(dir, 'given.pub'), '-s', sec]);
  const p = await peers({ releaseKey: sec });
  try {
    const pub = (await fs.readFile(path.join(dir, 'given.pub'))).toString('base64');
    assert.equal(p.info().release_pubkey, pub);
    const r = await p.control.release({ version: '0.2.0', files: { ulo: { text: '#!/bin/sh\n', mode: 0o755 }, 'share/a.txt': { text: 'a' } } });
    const feed = await (await fetch(p.urls.feed)).json();
    assert.equal(feed.version, '0.2.0');
    assert.equal(feed.platforms['linux-x86_64'].url, r.url);
    const bytes = Buffer.from(await (await fetch(r.url)).arrayBuffer());
    assert.equal(bytes[0], 0x1f);
    assert.equal(bytes[1], 0x8b);
    assert.ok(await verify(pub, bytes, feed.platforms['linux-x86_64'].signature));
    await fs.writeFile(path.join(dir, 'p.tar.gz'), bytes);
    const { stdout } = await run('tar', ['-tzf', path.join(dir, 'p.tar.gz')]);
    assert.deepEqual(stdout.trim().split('\n').sort(), ['./', './share/', './share/a.txt', './ulo']);

    const legacy = await p.control.release({ version: '0.3.0', legacy: true, form: 'flat' });
    assert.ok(Buffer.from(Buffer.from(legacy.signature, 'base64').toString().split('\n')[1], 'base64').subarray(0, 2).equals(Buffer.from('Ed')));
    const flat = await (await fetch(p.urls.feed)).json();
    assert.equal(flat.url, legacy.url);
    assert.ok(await verify(pub, Buffer.from(await (await fetch(legacy.url)).arrayBuffer()), flat.signature));
    await assert.rejects(p.control.release({ version: 'latest' }), /version/);
    await assert.rejects(p.control.release({ version: '1.0.0', files: { '../x': { text: 'x' } } }), /relative path/);
  } finally {
    await p.close();
  }
});

test('without a key one is made at start', async () => {
  const p = await peers();
  try {
    const r = await p.control.release({ version: '1.0.0' });
    const bytes = Buffer.from(await (await fetch(r.url)).arrayBuffer());
    assert.ok(await verify(p.info().release_pubkey, bytes, r.signature));
    assert.ok(!(await verify(p.info().release_pubkey, Buffer.concat([bytes, Buffer.from('x')]), r.signature)));
  } finally {
    await p.close();
  }
});

test('an offer with a count is answered that many times, then the feed has nothing again', async () => {
  const p = await peers();
  try {
    await p.control.release({ version: '2.0.0', count: 2 });
    const statuses = [];
    for (let i = 0; i < 3; i++) statuses.push((await fetch(p.urls.feed)).status);
    assert.deepEqual(statuses, [200, 200, 204]);
    await p.control.setFeed({ status: 503, count: 1 });
    assert.equal((await fetch(p.urls.feed)).status, 503);
    assert.equal((await fetch(p.urls.feed)).status, 204);
    assert.throws(() => p.control.setFeed({ status: 200, body: {}, count: 0 }), /count/);
  } finally {
    await p.close();
  }
});
