// Written by the build (tools/page-maps) from the native command table and event list: edit those,
// not this file. The page's bridge types its calls and listeners with these maps.
import type { DraftEdit, LineRecord, PendingAction } from './records';

export type Page = 'connect' | 'live';
export type HotkeyAction = 'listen' | 'history' | 'dictate' | 'record' | 'meeting' | 'normal';
export interface NativeArea {
  x: number;
  y: number;
  w: number;
  h: number;
}
export interface HotkeyRow {
  action: string;
  label: string;
  text: string;
  default: string;
  custom: boolean;
  error: string | null;
}
export interface MicList {
  chosen: string | null;
  inputs: { id: string; label: string }[];
}

/** Each command's arguments (by key) and answer. */
export interface Commands {
  js_log: { args: { level: string; message: string }; answer: null };
  ulo_at: { args: { x: number; y: number; r: number }; answer: null };
  box_at: { args: { x: number; y: number; w: number; h: number }; answer: null };
  bubbles_at: { args: { areas: NativeArea[] }; answer: null };
  ulo_tap: { args: Record<string, never>; answer: null };
  playback_done: { args: { gen: number }; answer: null };
  mode_now: { args: Record<string, never>; answer: null };
  mode_set: { args: { mode: string }; answer: null };
  dev_now: { args: Record<string, never>; answer: null };
  pending_now: { args: Record<string, never>; answer: null };
  get_token: { args: Record<string, never>; answer: string | null };
  sign_in: { args: Record<string, never>; answer: null };
  show_pages: { args: { page: Page }; answer: null };
  gate_click: { args: { send: boolean }; answer: null };
  gate_edit: { args: { edits: DraftEdit[] }; answer: null };
  gate_editing: { args: { on: boolean }; answer: null };
  feedback_click: { args: Record<string, never>; answer: null };
  hotkeys_get: { args: Record<string, never>; answer: HotkeyRow[] };
  hotkeys_set: { args: { action: HotkeyAction; key: string }; answer: HotkeyRow[] };
  hotkeys_reset: { args: { action: HotkeyAction }; answer: HotkeyRow[] };
  hotkeys_capture: { args: { on: boolean }; answer: null };
  mics_get: { args: Record<string, never>; answer: MicList };
  mic_set: { args: { id?: string | null }; answer: MicList };
  ulo_size_get: { args: Record<string, never>; answer: number };
  ulo_size_set: { args: { size: number }; answer: number };
  compact_get: { args: Record<string, never>; answer: boolean };
  compact_set: { args: { on: boolean }; answer: boolean };
}
export type CommandName = keyof Commands;

/** Each event's payload. */
export interface Events {
  'ulo:state': { state: string };
  'ulo:line': { text: string };
  'ulo:mode': { mode: string };
  'ulo:panel': { kind: string; text: string };
  'ulo:draft': { text: string };
  'ulo:audio': { gen: number; data: string };
  'ulo:audio-stop': { gen: number };
  'ulo:audio-end': { gen: number };
  'ulo:mic': { data: string; rate: number };
  'ulo:mics': null;
  'ulo:task': { running: boolean; line: string | null };
  'ulo:lines': LineRecord[];
  'ulo:cursor': { inside: boolean };
  'ulo:size': { size: number };
  'ulo:compact': { on: boolean };
  'ulo:typed': unknown;
  'ulo:pending': { action?: PendingAction };
  'ulo:dev': { dev: boolean };
}
export type EventName = keyof Events;
