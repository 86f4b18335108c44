// Tabs, the global tab shortcut and the shortcut list shown in the status bar.

import type { TextKey } from '../lib/i18n';

export const TABS = ['dash', 'studio', 'shell', 'tests', 'config'] as const;
export type TabId = (typeof TABS)[number];

// Input types that take no text: tab shortcuts still work while one of them has the focus.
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

// The parts of a keydown event that the tab shortcut reads.
export interface ShortcutEvent {
  key: string;
  code?: string;
  ctrlKey: boolean;
  metaKey: boolean;
  altKey: boolean;
  target: FocusTarget | EventTarget | null;
}

// Ctrl (or Cmd) with a digit 1-5 selects a tab, unless the focus is in a text field.
// The digit is read from the physical key (code), so AZERTY's "&é\"'(" row works unshifted;
// Alt is refused because Ctrl+Alt is AltGr on Windows, which types characters.
export function tabForShortcut(e: ShortcutEvent): TabId | null {
  if (!(e.ctrlKey || e.metaKey) || e.altKey) return null;
  if (isTextField(e.target)) return null;
  let digit: number | null = null;
  const m = /^(?:Digit|Numpad)([1-9])$/.exec(e.code ?? '');
  if (m) digit = Number(m[1]);
  else if (/^[1-9]$/.test(e.key)) digit = Number(e.key);
  if (digit === null || digit > TABS.length) return null;
  return TABS[digit - 1] ?? null;
}

export interface Shortcut {
  keys: readonly string[];
  label: TextKey;
}

const SWITCH_TAB: Shortcut = { keys: ['Mod', '1…5'], label: 'shortcut.switchTab' };

// What the status bar lists on each tab.
export const TAB_SHORTCUTS: Record<TabId, readonly Shortcut[]> = {
  dash: [SWITCH_TAB, { keys: ['Mod', 'R'], label: 'shortcut.refresh' }],
  studio: [
    SWITCH_TAB,
    { keys: ['Enter'], label: 'shortcut.send' },
    { keys: ['Shift', 'Enter'], label: 'shortcut.newline' },
    { keys: ['Tab'], label: 'shortcut.complete' },
  ],
  shell: [
    SWITCH_TAB,
    { keys: ['Mod', 'Shift', 'C'], label: 'shortcut.copy' },
    { keys: ['Mod', 'Shift', 'V'], label: 'shortcut.paste' },
    { keys: ['Mod', 'Shift', 'F'], label: 'shortcut.search' },
    { keys: ['Mod', '+ / -'], label: 'shortcut.zoom' },
    { keys: ['Mod', '0'], label: 'shortcut.zoomReset' },
  ],
  tests: [SWITCH_TAB],
  config: [SWITCH_TAB],
};
