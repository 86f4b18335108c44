// The profile: identity, editor and shell, and the console's colour theme (shown at once,
// kept when saved).

import { useQueryClient } from '@tanstack/react-query';
import { useState, type FormEvent } from 'react';
import { ApiError } from '../../../lib/api/client';
import { saveProfile } from '../../../lib/api/settings';
import { configQuery } from '../../../lib/api/system';
import type { TextKey } from '../../../lib/i18n';
import { isUiTheme, UI_THEMES } from '../../../lib/themes';
import { useUi } from '../../../lib/ui';
import { useConfigForm } from '../hooks/useConfigForm';
import type { PanelProps } from './ConfigScreen';
import { profileForm, profilePatch, rebaseProfile, type ProfileField, type ProfileForm } from '../utils/profileForm';
import { SaveRow, useSaveState } from './SaveState';

const LABELS: Record<ProfileField, TextKey> = {
  name: 'profile.name',
  pseudo: 'profile.pseudo',
  email: 'profile.email',
  languages: 'profile.languages',
  editor: 'profile.editor',
  shell: 'profile.shell',
  default_ai: 'profile.defaultAi',
  theme: 'profile.theme',
  auto_update: 'profile.autoUpdate',
  check_on_start: 'profile.checkOnStart',
};

// The form, the profile it is based on and that profile's version.
interface State {
  form: ProfileForm;
  base: ProfileForm;
  version: string | undefined;
}

interface Conflict {
  elsewhere: ProfileField[];
  clashes: ProfileField[];
}

export function ProfilePanel({ focusFirst = false }: PanelProps) {
  const ui = useUi();
  const { t } = ui;
  const client = useQueryClient();
  const { form: state, setForm: setState, error } = useConfigForm<State>((c) => {
    const base = profileForm(c.profile);
    return { form: base, base, version: c.version };
  });
  const [save, run] = useSaveState();
  const [conflict, setConflict] = useState<Conflict | null>(null);

  if (error) return <p className="form-error">{t('config.loadFailed', { error })}</p>;
  if (!state) return <p className="muted">{t('config.loading')}</p>;
  const form = state.form;

  const set = (patch: Partial<ProfileForm>) => setState((s) => (s ? { ...s, form: { ...s.form, ...patch } } : s));
  const text = (k: 'name' | 'pseudo' | 'email' | 'languages' | 'editor' | 'shell' | 'default_ai') => ({
    value: form[k],
    name: k,
    onChange: (e: { target: { value: string } }) => set({ [k]: e.target.value }),
  });
  const labels = (fields: ProfileField[]) => fields.map((f) => t(LABELS[f])).join(', ');

  const submit = (e: FormEvent) => {
    e.preventDefault();
    const current = state;
    const patch = profilePatch(current.base, current.form);
    setConflict(null);
    void run(async () => {
      if (patch === null) return;
      let version = current.version;
      for (let attempt = 0; ; attempt++) {
        try {
          const saved = await saveProfile(patch, undefined, version);
          setState((s) => (s ? { ...s, base: current.form, version: saved.version ?? undefined } : s));
          break;
        } catch (err) {
          if (!(err instanceof ApiError && err.status === 409)) throw err;
          // The configuration changed since the form was read (another window, the assistant).
          const fresh = await client.fetchQuery({ ...configQuery, staleTime: 0 });
          const freshForm = profileForm(fresh.profile);
          const next = rebaseProfile(current.base, current.form, freshForm);
          // Nothing of the profile changed (another panel saved): the same fields go again.
          if (next.elsewhere.length === 0 && attempt === 0) {
            version = fresh.version;
            continue;
          }
          // The form moves onto the profile as it now stands, keeping the user's own changes,
          // and says what changed; the user saves again to confirm.
          setState({ form: next.form, base: freshForm, version: fresh.version });
          setConflict({ elsewhere: next.elsewhere, clashes: next.clashes });
          throw err;
        }
      }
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
      {conflict && (
        <p className="notice notice-warn wide" role="alert" data-conflict>
          {conflict.elsewhere.length > 0
            ? t('profile.changedElsewhere', { fields: labels(conflict.elsewhere) })
            : t('profile.changedElsewhereOther')}
          {conflict.clashes.length > 0 && ' ' + t('profile.clashes', { fields: labels(conflict.clashes) })}
        </p>
      )}
      <SaveRow state={save} wide />
    </form>
  );
}
