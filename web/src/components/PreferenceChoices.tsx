// The choices of the interface language and of the keyboard layout, as the first visit and the
// Config screen offer them.

import { LANGUAGES, type Language } from '../lib/i18n';
import { KEYBOARD_LAYOUTS, LAYOUTS, type KeyboardLayout } from '../lib/keyboard';
import { useUi } from '../lib/ui';
import { RadioChoices } from './RadioChoices';

interface ChoiceProps<T> {
  value: T;
  onChange: (value: T) => void;
  autofocus?: boolean;
}

export function LanguageChoices({ value, onChange, autofocus }: ChoiceProps<Language>) {
  const { t } = useUi();
  return (
    <RadioChoices
      legend={t('first.languageLabel')}
      name="language"
      options={LANGUAGES}
      label={(lang) => t(`language.${lang}`)}
      value={value}
      autofocus={autofocus}
      onChange={onChange}
    />
  );
}

export function KeyboardChoices({ value, onChange, autofocus }: ChoiceProps<KeyboardLayout>) {
  const { t } = useUi();
  return (
    <RadioChoices
      legend={t('first.keyboardLabel')}
      name="keyboard"
      options={KEYBOARD_LAYOUTS}
      label={(layout) => LAYOUTS[layout].label}
      value={value}
      autofocus={autofocus}
      onChange={onChange}
    />
  );
}
