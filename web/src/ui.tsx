// Shared interface state: language, keyboard layout and the text function.

import { createContext, useCallback, useContext, useEffect, useMemo, useState, type ReactNode } from 'react';
import { getConfig } from './api/system';
import { useApi } from './api/useApi';
import { translate, type Language, type TextKey } from './i18n';
import { isMacPlatform, type KeyboardLayout } from './keyboard';
import { browserStorage, loadStoredPrefs, mergeProfilePrefs, saveStoredPrefs, type UiPrefs } from './prefs';

export interface Ui extends UiPrefs {
  mac: boolean;
  t: (key: TextKey, vars?: Record<string, string | number>) => string;
  setLanguage: (language: Language) => void;
  setKeyboard: (keyboard: KeyboardLayout) => void;
}

const UiContext = createContext<Ui | null>(null);

export function UiProvider({ children }: { children: ReactNode }) {
  const [prefs, setPrefs] = useState<UiPrefs>(() => loadStoredPrefs(browserStorage()));

  const update = useCallback((next: (p: UiPrefs) => UiPrefs) => {
    setPrefs((p) => {
      const n = next(p);
      saveStoredPrefs(browserStorage(), n);
      return n;
    });
  }, []);

  // The profile's preferences win over what this browser remembers.
  const config = useApi(getConfig);
  useEffect(() => {
    if (config.status === 'ok') update((p) => mergeProfilePrefs(p, config.data?.profile?.preferences));
  }, [config, update]);

  useEffect(() => {
    document.documentElement.lang = prefs.language;
  }, [prefs.language]);

  const value = useMemo<Ui>(
    () => ({
      ...prefs,
      mac: isMacPlatform(typeof navigator === 'undefined' ? undefined : navigator),
      t: (key, vars) => translate(prefs.language, key, vars),
      setLanguage: (language) => update((p) => ({ ...p, language })),
      setKeyboard: (keyboard) => update((p) => ({ ...p, keyboard })),
    }),
    [prefs, update],
  );

  return <UiContext.Provider value={value}>{children}</UiContext.Provider>;
}

export function useUi(): Ui {
  const ui = useContext(UiContext);
  if (!ui) throw new Error('useUi outside UiProvider');
  return ui;
}
