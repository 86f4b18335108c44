// The global screen shortcut and the shortcut lists shown in the status bar.

import type { TextKey } from '../lib/i18n';

// Input types that take no text: screen shortcuts still work while one of them has the focus.
const NON_TEXT_INPUTS = new Set([
  'button',
  'checkbox',
  'color',
  'file',
  'image',
  'radio',
  'range',
  'reset',
  'submit',
]);

// The parts of a focused element that decide whether it takes text.
export interface FocusTarget {
  tagName?: string;
  type?: string;
  isContentEditable?: boolean;
}

export function isTextField(target: FocusTarget | EventTarget | null | undefined): boolean {
  if (!target || typeof target !== 'object') return false;
  const el = target as FocusTarget;
  if (el.isContentEditable) return true;
  const tag = (el.tagName ?? '').toUpperCase();
  if (tag === 'TEXTAREA' || tag === 'SELECT') return true;
  if (tag === 'INPUT') return !NON_TEXT_INPUTS.has((el.type ?? 'text').toLowerCase());
  return false;
}

// The parts of a keydown event that the screen shortcut reads.
export interface ShortcutEvent {
  key: string;
  code?: string;
  ctrlKey: boolean;
  metaKey: boolean;
  altKey: boolean;
  target: FocusTarget | EventTarget | null;
}

// The digit of Ctrl (or Cmd) plus 1-9, unless the focus is in a text field. The digit is read
// from the physical key (code), so AZERTY's "&é\"'(" row works unshifted; Alt is refused
// because Ctrl+Alt is AltGr on Windows, which types characters.
export function shortcutDigit(e: ShortcutEvent): number | null {
  if (!(e.ctrlKey || e.metaKey) || e.altKey) return null;
  if (isTextField(e.target)) return null;
  const m = /^(?:Digit|Numpad)([1-9])$/.exec(e.code ?? '');
  if (m) return Number(m[1]);
  if (/^[1-9]$/.test(e.key)) return Number(e.key);
  return null;
}

export interface Shortcut {
  keys: readonly string[];
  label: TextKey;
}

// "Mod + 1…n" for screens numbered 1 to n.
export function switchShortcut(count: number): Shortcut {
  return { keys: ['Mod', count > 1 ? `1…${count}` : '1'], label: 'shortcut.switchTab' };
}
