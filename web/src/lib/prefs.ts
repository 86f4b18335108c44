// Interface language and keyboard layout: browser storage first, then the profile's preferences.

import { DEFAULT_LANGUAGE, isLanguage, type Language } from './i18n';
import { DEFAULT_KEYBOARD, isKeyboardLayout, type KeyboardLayout } from './keyboard';

export const LANGUAGE_KEY = 'orvex-language';
export const KEYBOARD_KEY = 'orvex-keyboard';

export interface UiPrefs {
  language: Language;
  keyboard: KeyboardLayout;
}

export interface KeyValueStore {
  getItem(key: string): string | null;
  setItem(key: string, value: string): void;
}

// The preferences kept in browser storage, with defaults for missing or unknown values.
export function loadStoredPrefs(store: KeyValueStore | undefined): UiPrefs {
  const read = (key: string): string | null => {
    try {
      return store?.getItem(key) ?? null;
    } catch {
      return null; // storage disabled
    }
  };
  const language = read(LANGUAGE_KEY);
  const keyboard = read(KEYBOARD_KEY);
  return {
    language: isLanguage(language) ? language : DEFAULT_LANGUAGE,
    keyboard: isKeyboardLayout(keyboard) ? keyboard : DEFAULT_KEYBOARD,
  };
}

export function saveStoredPrefs(store: KeyValueStore | undefined, prefs: UiPrefs): void {
  try {
    store?.setItem(LANGUAGE_KEY, prefs.language);
    store?.setItem(KEYBOARD_KEY, prefs.keyboard);
  } catch {
    // storage full or disabled: the choice lasts for this page only
  }
}

// The profile's `language` and `keyboard_layout` replace the stored values when they are valid.
export function mergeProfilePrefs(
  current: UiPrefs,
  profile: { language?: unknown; keyboard_layout?: unknown } | undefined,
): UiPrefs {
  return {
    language: isLanguage(profile?.language) ? profile.language : current.language,
    keyboard: isKeyboardLayout(profile?.keyboard_layout) ? profile.keyboard_layout : current.keyboard,
  };
}

export function browserStorage(): KeyValueStore | undefined {
  try {
    return typeof localStorage === 'undefined' ? undefined : localStorage;
  } catch {
    return undefined;
  }
}

// One browser-storage value; null when absent or when storage is unavailable.
export function readStored(key: string): string | null {
  try {
    return browserStorage()?.getItem(key) ?? null;
  } catch {
    return null;
  }
}

// Stores a value (null removes it); false when storage refused it (full or disabled).
export function writeStored(key: string, value: string | null): boolean {
  try {
    if (typeof localStorage === 'undefined') return false;
    if (value === null) localStorage.removeItem(key);
    else localStorage.setItem(key, value);
    return true;
  } catch {
    return false;
  }
}
