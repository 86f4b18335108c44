// Keyboard layouts and the key names shown to the user for each of them.

export type KeyboardLayout = 'azerty' | 'qwerty' | 'qwertz';

export const KEYBOARD_LAYOUTS: readonly KeyboardLayout[] = ['azerty', 'qwerty', 'qwertz'];
export const DEFAULT_KEYBOARD: KeyboardLayout = 'azerty';

// Keys whose printed name depends on the layout; any other key is shown as written.
export type NamedKey =
  | 'Mod'
  | 'Shift'
  | 'Alt'
  | 'Enter'
  | 'Tab'
  | 'Escape'
  | 'Backspace'
  | 'Delete'
  | 'Space';

export interface LayoutInfo {
  label: string;
  locale: string;
  names: Record<NamedKey, string>;
}

export const LAYOUTS: Record<KeyboardLayout, LayoutInfo> = {
  qwerty: {
    label: 'QWERTY',
    locale: 'en-US',
    names: {
      Mod: 'Ctrl',
      Shift: 'Shift',
      Alt: 'Alt',
      Enter: 'Enter',
      Tab: 'Tab',
      Escape: 'Esc',
      Backspace: 'Backspace',
      Delete: 'Del',
      Space: 'Space',
    },
  },
  azerty: {
    label: 'AZERTY',
    locale: 'fr-FR',
    names: {
      Mod: 'Ctrl',
      Shift: 'Maj',
      Alt: 'Alt',
      Enter: 'Entrée',
      Tab: 'Tab',
      Escape: 'Échap',
      Backspace: 'Retour',
      Delete: 'Suppr',
      Space: 'Espace',
    },
  },
  qwertz: {
    label: 'QWERTZ',
    locale: 'de-DE',
    names: {
      Mod: 'Strg',
      Shift: 'Umschalt',
      Alt: 'Alt',
      Enter: 'Eingabe',
      Tab: 'Tab',
      Escape: 'Esc',
      Backspace: 'Rück',
      Delete: 'Entf',
      Space: 'Leertaste',
    },
  },
};

// On macOS the modifier keys carry symbols, whatever the layout.
const MAC_NAMES: Partial<Record<NamedKey, string>> = { Mod: '⌘', Shift: '⇧', Alt: '⌥' };

export function isKeyboardLayout(value: unknown): value is KeyboardLayout {
  return value === 'azerty' || value === 'qwerty' || value === 'qwertz';
}

function isNamedKey(key: string): key is NamedKey {
  return key in LAYOUTS.qwerty.names;
}

// The name of one key on the given layout: a NamedKey is translated, a letter is upper-cased,
// anything else (digits, punctuation) is shown as given.
export function keyName(layout: KeyboardLayout, key: string, mac = false): string {
  if (isNamedKey(key)) {
    return (mac ? MAC_NAMES[key] : undefined) ?? LAYOUTS[layout].names[key];
  }
  return key.length === 1 ? key.toUpperCase() : key;
}

// The names of a key combination, one per key, e.g. ['Strg', 'Umschalt', 'C'].
export function comboNames(layout: KeyboardLayout, keys: readonly string[], mac = false): string[] {
  return keys.map((k) => keyName(layout, k, mac));
}

export function isMacPlatform(nav: { platform?: string; userAgent?: string } | undefined): boolean {
  if (!nav) return false;
  return /Mac|iPhone|iPad/.test(nav.platform ?? '') || /Mac OS X/.test(nav.userAgent ?? '');
}
