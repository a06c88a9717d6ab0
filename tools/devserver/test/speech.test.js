// Speech without espeak-ng: the tone stands in, and the log says so.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { Speech, tonePcm, pcmChunks } from '../lib/speech.js';

test('a missing synthesiser falls back to the tone, logged once, and the text is cached', async () => {
  const lines = [];
  const saved = process.env.PATH;
  process.env.PATH = '/nonexistent';
  try {
    const s = new Speech({ mode: 'auto', log: (l) => lines.push(l) });
    const a = await s.pcm('Hello there');
    const b = await s.pcm('Something else entirely');
    assert.equal(s.lastSource, 'tone');
    assert.deepEqual(a, tonePcm('Hello there'));
    assert.ok(b.length > a.length, 'a longer text gives a longer tone');
    assert.equal(lines.length, 1);
    assert.match(lines[0], /espeak-ng\/sox unavailable/);
    assert.equal(await s.pcm('Hello there'), a, 'cached');
  } finally {
    process.env.PATH = saved;
  }
});

test('speech frames never split a sample', () => {
  const pcm = Buffer.alloc(20001 * 2);
  for (const size of [9600, 9601, 3]) {
    const chunks = pcmChunks(pcm, size);
    assert.ok(chunks.every((c) => c.length % 2 === 0 && c.length <= size));
    assert.equal(Buffer.concat(chunks).length, pcm.length);
  }
});
