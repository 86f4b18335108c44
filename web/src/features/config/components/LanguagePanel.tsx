// Interface language and keyboard layout: shown at once, saved to the profile half a second
// after the last change.

import { useEffect, useRef } from 'react';
import { KeyboardChoices, LanguageChoices } from '../../../components/PreferenceChoices';
import { savePreferences, type PreferencesUpdate } from '../../../lib/api/settings';
import type { Language } from '../../../lib/i18n';
import type { KeyboardLayout } from '../../../lib/keyboard';
import { useUi } from '../../../lib/ui';
import { debounce, type Debounced } from '../utils/debounce';
import { SaveState, useSaveState } from './SaveState';

export const PREFERENCES_DELAY_MS = 500;

export function LanguagePanel() {
  const ui = useUi();
  const [save, run] = useSaveState();
  const saver = useRef<Debounced<PreferencesUpdate> | null>(null);
  if (!saver.current) saver.current = debounce((prefs) => void run(() => savePreferences(prefs)), PREFERENCES_DELAY_MS);

  // A change still waiting is saved when the panel closes.
  useEffect(() => () => saver.current?.flush(), []);

  const change = (language: Language, keyboard: KeyboardLayout) => {
    if (language !== ui.language) ui.setLanguage(language);
    if (keyboard !== ui.keyboard) ui.setKeyboard(keyboard);
    saver.current!.call({ language, keyboard_layout: keyboard });
  };

  return (
    <div className="form-grid">
      <LanguageChoices value={ui.language} onChange={(lang) => change(lang, ui.keyboard)} />
      <KeyboardChoices value={ui.keyboard} onChange={(layout) => change(ui.language, layout)} />
      <div className="row-end wide">
        <SaveState state={save} />
      </div>
    </div>
  );
}
