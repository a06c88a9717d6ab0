// The program's speed and memory goals, in one place for every measuring script (the tests time
// nothing). Each is held against what the measuring run prints beside it; none fails a run.

// Key press (its last key down) to the capture running, as the program logs it.
export const KEY_TO_CAPTURE_MS = 50;
// Key press to the turn's first audio frame at the server, the median over the timed turns.
export const KEY_TO_FIRST_FRAME_MEDIAN_MS = 160;
// Idle CPU of all the program's processes at most this many times the floor's.
export const IDLE_CPU_RATIO = 1.15;
// Proportional set size of all the program's processes at most the floor's plus this many MB, at
// every point measured: before any turn, 5 s after a turn and at the end of each idle stretch.
export const PSS_MARGIN_MB = 30;
// The page's script time per idle frame.
export const PAGE_FRAME_SCRIPT_MS = 0.2;
// Start to the ulo's first pixels at most this much later than the floor's.
export const FIRST_PIXELS_MARGIN_MS = 150;

// The goal column's text for an upper bound.
export const atMost = (value, unit) => `<= ${value}${unit}`;
