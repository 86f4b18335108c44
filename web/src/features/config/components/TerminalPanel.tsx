// The terminal's font and colour theme, with a preview that follows the choices as they change.

import { useQuery, useQueryClient } from '@tanstack/react-query';
import type { FormEvent } from 'react';
import { saveTerminalSettings, type TerminalThemeEntry } from '../../../lib/api/settings';
import { configQuery } from '../../../lib/api/system';
import { DEFAULT_FONT_SIZE, FONT_FAMILY, TERMINAL_THEMES, terminalTheme } from '../../../lib/terminalThemes';
import { useUi } from '../../../lib/ui';
import { terminalThemesQuery } from '../api/queries';
import { useConfigForm } from '../hooks/useConfigForm';
import { SaveRow, useSaveState } from './SaveState';
import './TerminalPanel.css';

// The themes this console knows, for when the server's list cannot be had.
const LOCAL_THEMES: TerminalThemeEntry[] = Object.keys(TERMINAL_THEMES).map((id) => ({ id, name: id }));

export function TerminalPanel() {
  const { t } = useUi();
  const { form, setForm, error } = useConfigForm(({ terminal }) => ({
    font_family: terminal.font_family ?? '',
    font_size: String(terminal.font_size > 0 ? terminal.font_size : DEFAULT_FONT_SIZE),
    theme: terminal.theme || 'default',
  }));
  const themes = useQuery(terminalThemesQuery).data ?? LOCAL_THEMES;
  const client = useQueryClient();
  const [save, run] = useSaveState();

  if (error) return <p className="form-error">{t('config.loadFailed', { error })}</p>;
  if (!form) return <p className="muted">{t('config.loading')}</p>;

  const size = Number(form.font_size);
  const sizeOk = Number.isInteger(size) && size >= 1 && size <= 72;
  const theme = terminalTheme(form.theme);

  const submit = (e: FormEvent) => {
    e.preventDefault();
    if (!sizeOk) return;
    // The Shell's terminals follow the saved settings.
    void run(async () => {
      await saveTerminalSettings({ font_size: size, font_family: form.font_family.trim(), theme: form.theme });
      await client.invalidateQueries({ queryKey: configQuery.queryKey });
    });
  };

  return (
    <form className="form-grid" onSubmit={submit}>
      <label>
        {t('terminal.fontFamily')}
        <input
          name="font_family"
          value={form.font_family}
          placeholder="JetBrains Mono"
          onChange={(e) => setForm({ ...form, font_family: e.target.value })}
        />
      </label>
      <label>
        {t('terminal.fontSize')}
        <input
          name="font_size"
          inputMode="numeric"
          value={form.font_size}
          aria-invalid={!sizeOk}
          onChange={(e) => setForm({ ...form, font_size: e.target.value })}
        />
      </label>
      <label>
        {t('terminal.theme')}
        <select name="theme" value={form.theme} onChange={(e) => setForm({ ...form, theme: e.target.value })}>
          {themes.map((th) => (
            <option key={th.id} value={th.id}>
              {th.name}
            </option>
          ))}
        </select>
      </label>
      {!sizeOk && (
        <p className="form-error wide" role="alert">
          {t('terminal.badSize')}
        </p>
      )}
      <div
        className="term-preview wide"
        data-preview-theme={form.theme}
        aria-label={t('terminal.preview')}
        style={{
          background: theme.background,
          color: theme.foreground,
          fontFamily: form.font_family.trim() ? `'${form.font_family.trim()}', ${FONT_FAMILY}` : FONT_FAMILY,
          fontSize: sizeOk ? size : DEFAULT_FONT_SIZE,
        }}
      >
        <div>
          <span style={{ color: theme.green }}>ada@orvex</span>:<span style={{ color: theme.blue }}>~/projets</span>$ git status
        </div>
        <div>
          <span style={{ color: theme.red }}>modified: src/main.ts</span> <span style={{ color: theme.yellow }}>2 ahead</span>{' '}
          <span style={{ color: theme.magenta }}>v1.4.0</span> <span style={{ color: theme.cyan }}>ok</span>
        </div>
        <div>
          $ <span className="term-preview-cursor" style={{ background: theme.cursor }} />
        </div>
      </div>
      <SaveRow state={save} wide disabled={!sizeOk} />
    </form>
  );
}
