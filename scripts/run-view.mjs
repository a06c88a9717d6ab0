// make run's terminal: the program's output, read from standard input, goes whole to the run's log
// file, and the terminal gets what a person needs of it: warnings, errors, lines that are not the
// program's log lines (a library's complaint on stderr), and one short line for each thing that
// happened: the ulo listens, what it heard, what it works on, its reply, a mode change, a sign-in,
// an update, the start and the end. ULO_RUN_VERBOSE=1 shows every line as it is.
//
//   node scripts/run-view.mjs LOG_FILE      (ULO_RUN_ACCOUNT: the account text printed when the
//                                            program opens a sign-in in the browser)
import fs from 'node:fs';
import { StringDecoder } from 'node:string_decoder';
import { fileURLToPath } from 'node:url';

// "2026-12-18T08:20:03.562 info [ulo_lib] text"
const LOG_LINE = /^\d{4}-\d\d-\d\dT(\d\d:\d\d:\d\d)\.\d+ (\w+) \[([^\]]+)\] (.*)$/;

// The program's info lines shown as they are (without their date and target).
const SHOWN = [
  /^ulo \S+ starting$/, /^ulo ends with status /, /^quit (from|on) /, /^restarting$/,
  /^opening the Drel account sign-in in the browser$/, /^signed in;/, /^signing out$/, /^signed out;/,
  /^key down without a session$/,
  /^mode /, /^feedback done; back to mode /, /^hotkey \S+ is /, /^microphone chosen: /,
  /^update \S+ (available|installed)/, /^a task's file saved: /, /^\d+ file\(s\) dropped on /,
  /^gate answered /, /^something told while the ulo was busy/, /^opening the \S+ window at /,
];

export const SIGN_IN_OPENED = 'opening the Drel account sign-in in the browser';

// What a held text (the words heard, the reply as it grows) waits for before it is shown when
// nothing else moves the turn on.
export const HOLD_MS = 2000;

// A quoted text of the program's log ("..." with its escapes) or its size ("123 chars").
const TEXT = String.raw`("(?:[^"\\]|\\.)*"|\d+ chars)`;
const EFFECT = {
  presence: /^effect Ulo\((\w+)\)$/,
  line: new RegExp(`^effect Line\\(${TEXT}\\)$`),
  insert: new RegExp(`^effect Insert\\(${TEXT}\\)$`),
  draft: new RegExp(`^effect Draft\\(${TEXT}\\)$`),
  panel: new RegExp(`^effect Panel\\((Reply|Acting|Needs)\\(${TEXT}\\)\\)$`),
};

const sized = (text) => (text.startsWith('"') ? text : `(${text.replace('chars', 'characters')})`);

export class RunView {
  constructor({ verbose = false, account = '' } = {}) {
    this.verbose = verbose;
    this.account = account;
    this.presence = 'Idle';
    this.held = null; // { what, text, at }
    this.acting = null;
  }

  // The terminal's lines for one line of the program's output.
  take(line) {
    const out = [];
    const m = LOG_LINE.exec(line);
    if (this.verbose) out.push(line);
    if (!m) {
      if (!this.verbose && line.trim() !== '') out.push(line);
      return out;
    }
    const [, at, level, target, text] = m;
    if (level !== 'info' && level !== 'debug') {
      out.unshift(...this.flush());
      if (!this.verbose) out.push(`${at} ${level} [${target}] ${text}`);
      return out;
    }
    const shown = this.verbose ? [] : this.turnLines(at, text);
    if (!this.verbose && SHOWN.some((re) => re.test(text))) shown.push(...this.flush(), `${at} ${text}`);
    out.push(...shown);
    if (text === SIGN_IN_OPENED && this.account) out.push(`ulo run: sign in as ${this.account}`);
    return out;
  }

  // The turn's effects, told in a few words: the ulo's state when it listens or goes idle, the
  // words heard and the reply once they stop growing, what it works on, what it types.
  turnLines(at, text) {
    let m;
    if ((m = EFFECT.presence.exec(text))) {
      const was = this.presence;
      this.presence = m[1];
      if (m[1] === was) return [];
      if (m[1] === 'Listening') {
        this.acting = null;
        return [...this.flush(), `${at} listening`];
      }
      if (m[1] === 'Idle') {
        this.acting = null;
        return [...this.flush(), `${at} idle`];
      }
      // Leaving the listening: the words heard are complete.
      return was === 'Listening' ? this.flush() : [];
    }
    if ((m = EFFECT.line.exec(text))) {
      if (this.presence !== 'Listening' || m[1] === '""') return [];
      return this.hold('heard', m[1], at);
    }
    if ((m = EFFECT.draft.exec(text))) return this.hold('note', m[1], at);
    if ((m = EFFECT.insert.exec(text))) {
      const typed = m[1].startsWith('"') ? `typed ${m[1]}` : `typed ${m[1].replace('chars', 'characters')}`;
      return [...this.flush(), `${at} ${typed}`];
    }
    if ((m = EFFECT.panel.exec(text))) {
      const [, kind, body] = m;
      if (kind === 'Reply') return this.hold('reply', body, at);
      if (kind === 'Acting') {
        if (body === this.acting) return [];
        this.acting = body;
        return [...this.flush(), `${at} working: ${sized(body)}`];
      }
      return [...this.flush(), `${at} needs you: ${sized(body)}`];
    }
    return [];
  }

  // A text that grows (the words heard, the reply, the note) is shown once it is complete: when
  // something else happens, or after a quiet spell (the caller's timer, `flush`).
  hold(what, text, at) {
    const out = this.held && this.held.what !== what ? this.flush() : [];
    this.held = { what, text, at };
    return out;
  }

  holding() {
    return this.held !== null;
  }

  flush() {
    if (!this.held) return [];
    const { what, text, at } = this.held;
    this.held = null;
    return [`${at} ${what}: ${sized(text)}`];
  }
}

// Whether the last sign-in the program opened in the browser is still to be done, from its log.
export function signInPending(text) {
  let pending = false;
  for (const line of text.split('\n')) {
    const m = LOG_LINE.exec(line);
    if (!m) continue;
    if (m[4] === SIGN_IN_OPENED) pending = true;
    else if (/^signed in;/.test(m[4])) pending = false;
  }
  return pending;
}

function main() {
  const [, , logPath, ...args] = process.argv;
  if (args[0] === '--sign-in-pending') {
    let text = '';
    try {
      text = fs.readFileSync(logPath, 'utf8');
    } catch {
      // no log: nothing was opened
    }
    process.exit(signInPending(text) ? 0 : 1);
  }
  const log = fs.openSync(logPath, 'a', 0o600);
  const view = new RunView({ verbose: process.env.ULO_RUN_VERBOSE === '1', account: process.env.ULO_RUN_ACCOUNT ?? '' });
  // The run ends the view by closing its input, after the program's last line: a signal to the
  // run's group must not take the terminal's last lines away, nor the program's output.
  for (const sig of ['SIGINT', 'SIGTERM', 'SIGHUP']) process.on(sig, () => {});
  let terminal = true;
  process.stdout.on('error', () => {
    terminal = false;
  });
  const show = (lines) => {
    if (terminal && lines.length > 0) process.stdout.write(`${lines.join('\n')}\n`);
  };
  // A line the view cannot read is shown as it is: the view must never stop reading the
  // program's output.
  const safely = (line) => {
    try {
      return view.take(line);
    } catch {
      return [line];
    }
  };
  let timer = null;
  const rearm = () => {
    clearTimeout(timer);
    timer = view.holding() ? setTimeout(() => show(view.flush()), HOLD_MS) : null;
  };
  let rest = '';
  const decoder = new StringDecoder('utf8');
  process.stdin.on('data', (chunk) => {
    try {
      fs.writeSync(log, chunk);
    } catch {
      // a full disk costs the log's lines, not the terminal's
    }
    rest += decoder.write(chunk);
    const lines = rest.split('\n');
    rest = lines.pop();
    for (const line of lines) show(safely(line));
    rearm();
  });
  process.stdin.on('end', () => {
    rest += decoder.end();
    if (rest !== '') show(safely(rest));
    show(view.flush());
    clearTimeout(timer);
    fs.closeSync(log);
  });
}

if (process.argv[1] && fs.realpathSync(process.argv[1]) === fileURLToPath(import.meta.url)) main();
