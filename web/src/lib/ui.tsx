// Shared interface state: language, keyboard layout, colour theme, the text function and the
// configuration as last loaded.

import { createContext, useCallback, useContext, useEffect, useMemo, useState, type ReactNode } from 'react';
import { getConfig, type ConfigView } from './api/system';
import { applyUiTheme, uiTheme, type UiTheme } from './themes';
import { useApi } from './api/useApi';
import { translate, type Language, type TextKey } from './i18n';
import { isMacPlatform, type KeyboardLayout } from './keyboard';
import { browserStorage, loadStoredPrefs, mergeProfilePrefs, saveStoredPrefs, type UiPrefs } from './prefs';

export interface Ui extends UiPrefs {
  mac: boolean;
  t: (key: TextKey, vars?: Record<string, string | number>) => string;
  setLanguage: (language: Language) => void;
  setKeyboard: (keyboard: KeyboardLayout) => void;
  theme: UiTheme;
  // Shows a theme at once; the profile's preference takes over at the next configuration load.
  setTheme: (theme: UiTheme) => void;
  // The last configuration loaded (null before the first answer).
  config: ConfigView | null;
  reloadConfig: () => void;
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
  const [revision, setRevision] = useState(0);
  const reloadConfig = useCallback(() => setRevision((r) => r + 1), []);
  const config = useApi(getConfig, [revision]);
  const [lastConfig, setLastConfig] = useState<ConfigView | null>(null);
  const [theme, setTheme] = useState<UiTheme>(() => uiTheme(undefined));
  useEffect(() => {
    if (config.status !== 'ok') return;
    setLastConfig(config.data);
    setTheme(uiTheme(config.data?.profile?.preferences?.theme));
    update((p) => mergeProfilePrefs(p, config.data?.profile?.preferences));
  }, [config, update]);

  useEffect(() => {
    applyUiTheme(theme, typeof document === 'undefined' ? undefined : document.documentElement);
  }, [theme]);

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
      theme,
      setTheme,
      config: lastConfig,
      reloadConfig,
    }),
    [prefs, update, theme, lastConfig, reloadConfig],
  );

  return <UiContext.Provider value={value}>{children}</UiContext.Provider>;
}

export function useUi(): Ui {
  const ui = useContext(UiContext);
  if (!ui) throw new Error('useUi outside UiProvider');
  return ui;
}
