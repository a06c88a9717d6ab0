// The page's words to the native log: console output, uncaught errors and unhandled rejections
// are sent on by js_log, and a command's error is turned into the text the page shows.
import { invoke } from './bridge';

const noop = () => {};

function jsonText(v: unknown): string {
  try {
    const s = JSON.stringify(v);
    return typeof s === 'string' ? s : '';
  } catch {
    return '';
  }
}

/** The text that a console call sends on to the native log. */
export function consoleMessage(args: readonly unknown[]): string {
  return args
    .map((a) => {
      if (a instanceof Error) return `${a.message}\n${a.stack ?? ''}`;
      if (typeof a === 'string') return a;
      return jsonText(a);
    })
    .join(' ');
}

/** Sends one message to the native log. */
export function sendLog(level: 'log' | 'warn' | 'error', args: readonly unknown[]): void {
  // A failing js_log must never be logged again, or the forwarding would feed itself.
  try {
    void invoke('js_log', { level, message: consoleMessage(args) }).catch(noop);
  } catch {
    /* ignored */
  }
}

/** Sends console output, uncaught errors and unhandled rejections to the native log. Returns the undo. */
export function forwardConsole(target: Window = window, con: Console = console): () => void {
  const levels = ['log', 'warn', 'error'] as const;
  const originals = levels.map((level) => con[level]);
  levels.forEach((level, k) => {
    const own = originals[k];
    con[level] = (...args: unknown[]) => {
      own.apply(con, args);
      sendLog(level, args);
    };
  });
  const onError = (e: ErrorEvent) => sendLog('error', [e.message, e.error]);
  const onRejection = (e: PromiseRejectionEvent) => sendLog('error', ['unhandled rejection', e.reason]);
  target.addEventListener('error', onError);
  target.addEventListener('unhandledrejection', onRejection);
  return () => {
    levels.forEach((level, k) => {
      con[level] = originals[k];
    });
    target.removeEventListener('error', onError);
    target.removeEventListener('unhandledrejection', onRejection);
  };
}

export function errorText(err: unknown): string {
  if (typeof err === 'string') return err;
  if (err instanceof Error) return err.message;
  const s = jsonText(err);
  return s !== '' ? s : String(err);
}
