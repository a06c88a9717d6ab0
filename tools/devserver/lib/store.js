// Everything the peers received, and everything a test has scripted them to answer.
import { randomUUID } from 'node:crypto';
import { HttpError } from './util.js';

const MAX_RECORDS = 50000;
const MAX_NOTES = 1000;

// The link query's mode values, also accepted under the program's own mode names.
export const MODES = new Map([
  ['chat', 'chat'], ['normal', 'chat'],
  ['dictate', 'dictate'],
  ['note', 'note'], ['record', 'note'],
  ['meeting', 'meeting'],
  ['feedback', 'feedback'],
]);

const STEP_KEYS = new Set(['wait', 'sleep', 'speak', 'drop', 'close', 'pending', 'file', 'binary', 'raw', 'meeting']);

// Refuses a script that the engine could not run, so that a typo fails the test that made it at
// once instead of hanging a turn.
export function checkSteps(steps) {
  if (!Array.isArray(steps)) throw new HttpError(400, '"steps" must be an array');
  steps.forEach((step, i) => {
    if (step === null || typeof step !== 'object' || Array.isArray(step)) {
      throw new HttpError(400, `step ${i} is not an object`);
    }
    if (typeof step.type === 'string') return;
    const keys = Object.keys(step).filter((k) => STEP_KEYS.has(k));
    if (keys.length !== 1) throw new HttpError(400, `step ${i} needs a "type" or exactly one of ${[...STEP_KEYS].join(', ')}`);
    if (keys[0] === 'wait' && (typeof step.wait !== 'string' || step.wait === '')) {
      throw new HttpError(400, `step ${i}: "wait" names the awaited messages, e.g. "over|end"`);
    }
    if (keys[0] === 'speak' && typeof step.speak !== 'string') throw new HttpError(400, `step ${i}: "speak" takes a text`);
    if (keys[0] === 'sleep' && !(Number.isFinite(step.sleep) && step.sleep >= 0)) throw new HttpError(400, `step ${i}: "sleep" takes milliseconds`);
  });
  return steps;
}

export function checkAction(action, what = 'action') {
  if (action === null || typeof action !== 'object' || Array.isArray(action)) {
    throw new HttpError(400, `${what} must be an object`);
  }
  if (typeof action.line !== 'string') throw new HttpError(400, `${what} needs a "line" text`);
  if (action.sends !== undefined && !Array.isArray(action.sends)) throw new HttpError(400, `${what}: "sends" must be an array`);
  return { id: randomUUID(), ...structuredClone(action) };
}

export class Store {
  constructor(defaults = {}) {
    this.defaults = { dev: true, ...defaults };
    this.reset();
  }

  reset() {
    this.seq = 0;
    this.records = [];
    this.turnQueue = [];
    this.watchQueue = [];
    this.refusals = [];
    this.pending = { action: null, queue: [], status: null, replies: { send: null, cancel: 'Cancelled.' } };
    this.answers = [];
    this.devFlag = { dev: this.defaults.dev, status: 200 };
    this.grant = { status: 204 };
    this.upload = { status: null, body: undefined };
    this.analytics = { status: 200 };
    this.feed = { status: 204, body: undefined };
    this.packages = new Map();
    this.meetings = new Map();
    this.workspace = [];
    this.notes = [];
  }

  // A note saved at the end of its turn; a note saved again under its id replaces the older text.
  saveNote({ id, sub, text }) {
    const note = { id, sub, text, saved: new Date().toISOString() };
    const i = id === null ? -1 : this.notes.findIndex((n) => n.id === id);
    if (i >= 0) this.notes.splice(i, 1);
    this.notes.push(note);
    if (this.notes.length > MAX_NOTES) this.notes.splice(0, this.notes.length - MAX_NOTES);
    return note;
  }

  add(record) {
    record.seq = ++this.seq;
    record.at = new Date().toISOString();
    this.records.push(record);
    if (this.records.length > MAX_RECORDS) this.records.splice(0, this.records.length - MAX_RECORDS);
    return record;
  }

  log({ kind, since = 0, path } = {}) {
    return this.records.filter((r) => r.seq > since
      && (kind === undefined || r.kind === kind)
      && (path === undefined || r.path === path));
  }

  takeRefusal(path) {
    const i = this.refusals.findIndex((r) => r.path === '*' || r.path === path);
    if (i < 0) return null;
    const r = this.refusals[i];
    r.count -= 1;
    if (r.count <= 0) this.refusals.splice(i, 1);
    return r;
  }

  takeTurn(path, mode) {
    const i = this.turnQueue.findIndex((t) => t.path === path && (t.mode === undefined || t.mode === mode));
    if (i < 0) return null;
    const t = this.turnQueue[i];
    if (!t.sticky) this.turnQueue.splice(i, 1);
    return t;
  }

  setPending(action, queue = []) {
    this.pending.action = action === null || action === undefined ? null : checkAction(action);
    this.pending.queue = queue.map((a, i) => checkAction(a, `queue[${i}]`));
  }
}
