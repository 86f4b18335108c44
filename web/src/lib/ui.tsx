// Shared interface state: language, keyboard layout, colour theme, the text function and the
// configuration as last loaded.

import { useQuery, useQueryClient } from '@tanstack/react-query';
import { createContext, useCallback, useContext, useEffect, useMemo, useState, type ReactNode } from 'react';
import { configQuery, type ConfigView } from './api/system';
import { applyUiTheme, uiTheme, type UiTheme } from './themes';
import { translate, type Language, type TextKey } from './i18n';
import { isMacPlatform, type KeyboardLayout } from './keyboard';
import { browserStorage, loadStoredPrefs, mergeProfilePrefs, saveStoredPrefs, type UiPrefs } from './prefs';
import { failureText, serverText } from './serverText';

export interface Ui extends UiPrefs {
  mac: boolean;
  t: (key: TextKey, vars?: Record<string, string | number>) => string;
  // One of the server's texts as this interface shows it (serverText.ts).
  server: (text: string) => string;
  // A failure as a short sentence in the interface's language, the server's text as detail.
  fail: (error: unknown) => string;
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
  const client = useQueryClient();
  const reloadConfig = useCallback(() => void client.invalidateQueries({ queryKey: configQuery.queryKey }), [client]);
  const { data: config } = useQuery(configQuery);
  const [theme, setTheme] = useState<UiTheme>(() => uiTheme(undefined));
  useEffect(() => {
    if (!config) return;
    setTheme(uiTheme(config.profile?.preferences?.theme));
    update((p) => mergeProfilePrefs(p, config.profile?.preferences));
  }, [config, update]);

  useEffect(() => {
    applyUiTheme(theme, typeof document === 'undefined' ? undefined : document.documentElement);
  }, [theme]);

  useEffect(() => {
    document.documentElement.lang = prefs.language;
  }, [prefs.language]);

  const value = useMemo<Ui>(() => {
    const t = (key: TextKey, vars?: Record<string, string | number>) => translate(prefs.language, key, vars);
    return {
      ...prefs,
      mac: isMacPlatform(typeof navigator === 'undefined' ? undefined : navigator),
      t,
      server: (text: string) => serverText(text, prefs.language, t),
      fail: (error: unknown) => failureText(error, prefs.language, t),
      setLanguage: (language) => update((p) => ({ ...p, language })),
      setKeyboard: (keyboard) => update((p) => ({ ...p, keyboard })),
      theme,
      setTheme,
      config: config ?? null,
      reloadConfig,
    };
  }, [prefs, update, theme, config, reloadConfig]);

  return <UiContext.Provider value={value}>{children}</UiContext.Provider>;
}

export function useUi(): Ui {
  const ui = useContext(UiContext);
  if (!ui) throw new Error('useUi outside UiProvider');
  return ui;
}
