// The profile: identity, editor and shell, and the console's colour theme (shown at once,
// kept when saved).

import type { FormEvent } from 'react';
import { saveProfile } from '../../../lib/api/settings';
import type { Profile } from '../../../lib/api/system';
import { isUiTheme, uiTheme, UI_THEMES } from '../../../lib/themes';
import { useUi } from '../../../lib/ui';
import { useConfigForm } from '../hooks/useConfigForm';
import type { PanelProps } from './ConfigScreen';
import { SaveRow, useSaveState } from './SaveState';

interface Form {
  name: string;
  pseudo: string;
  email: string;
  languages: string;
  editor: string;
  shell: string;
  default_ai: string;
  theme: string;
  auto_update: boolean;
  check_on_start: boolean;
  // A stored theme that is not one of the console's (the default "charm") is kept unless the
  // user picks one.
  keepTheme: boolean;
}

function formOf(p: Profile): Form {
  return {
    name: p.name ?? '',
    pseudo: p.pseudo ?? '',
    email: p.email ?? '',
    languages: (p.languages ?? []).join(', '),
    editor: p.preferences?.editor ?? '',
    shell: p.preferences?.shell ?? '',
    default_ai: p.preferences?.default_ai ?? '',
    theme: uiTheme(p.preferences?.theme),
    auto_update: p.preferences?.auto_update ?? true,
    check_on_start: p.preferences?.check_on_start ?? true,
    keepTheme: !isUiTheme(p.preferences?.theme),
  };
}

export function ProfilePanel({ focusFirst = false }: PanelProps) {
  const ui = useUi();
  const { t } = ui;
  const { form, setForm, error } = useConfigForm((c) => formOf(c.profile));
  const [save, run] = useSaveState();

  if (error) return <p className="form-error">{t('config.loadFailed', { error })}</p>;
  if (!form) return <p className="muted">{t('config.loading')}</p>;

  const set = (patch: Partial<Form>) => setForm((f) => (f ? { ...f, ...patch } : f));
  const text = (k: 'name' | 'pseudo' | 'email' | 'languages' | 'editor' | 'shell' | 'default_ai') => ({
    value: form[k],
    name: k,
    onChange: (e: { target: { value: string } }) => set({ [k]: e.target.value }),
  });

  const submit = (e: FormEvent) => {
    e.preventDefault();
    void run(async () => {
      await saveProfile({
        name: form.name.trim(),
        pseudo: form.pseudo.trim(),
        email: form.email.trim(),
        languages: form.languages
          .split(',')
          .map((l) => l.trim())
          .filter((l) => l !== ''),
        preferences: {
          editor: form.editor.trim(),
          shell: form.shell.trim(),
          default_ai: form.default_ai.trim(),
          ...(form.keepTheme ? {} : { theme: form.theme }),
          auto_update: form.auto_update,
          check_on_start: form.check_on_start,
        },
      });
      ui.reloadConfig();
    });
  };

  return (
    <form className="form-grid" onSubmit={submit}>
      <label>
        {t('profile.name')}
        <input {...text('name')} autoComplete="name" autoFocus={focusFirst} required aria-required="true" />
      </label>
      <label>
        {t('profile.pseudo')}
        <input {...text('pseudo')} />
      </label>
      <label>
        {t('profile.email')}
        <input {...text('email')} type="email" autoComplete="email" />
      </label>
      <label>
        {t('profile.languages')}
        <input {...text('languages')} placeholder="go, typescript" />
      </label>
      <label>
        {t('profile.editor')}
        <input {...text('editor')} />
      </label>
      <label>
        {t('profile.shell')}
        <input {...text('shell')} />
      </label>
      <label>
        {t('profile.defaultAi')}
        <input {...text('default_ai')} />
      </label>
      <label>
        {t('profile.theme')}
        <select
          name="theme"
          value={form.theme}
          onChange={(e) => {
            set({ theme: e.target.value, keepTheme: false });
            if (isUiTheme(e.target.value)) ui.setTheme(e.target.value);
          }}
        >
          {UI_THEMES.map((id) => (
            <option key={id} value={id}>
              {t(`theme.${id}`)}
            </option>
          ))}
        </select>
      </label>
      <label className="check">
        <input type="checkbox" name="auto_update" checked={form.auto_update} onChange={(e) => set({ auto_update: e.target.checked })} />
        {t('profile.autoUpdate')}
      </label>
      <label className="check">
        <input type="checkbox" name="check_on_start" checked={form.check_on_start} onChange={(e) => set({ check_on_start: e.target.checked })} />
        {t('profile.checkOnStart')}
      </label>
      <SaveRow state={save} wide />
    </form>
  );
}
