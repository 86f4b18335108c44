// The recent shell commands, newest first per shell, each with a copy button and one that
// opens it in a new Shell tab, typed but not run; and the programs used most among them.

import { useEffect, useRef, useState } from 'react';
import { useToast } from '../../../components/Toast';
import type { RecentCommand } from '../../../lib/api/dashboard';
import { localeOf } from '../../../lib/i18n';
import { typeInNewShell } from '../../../lib/shellHandoff';
import { useUi } from '../../../lib/ui';
import { cutCommand, firstSeen, mostUsed, relativeParts } from '../utils/dashboard';

interface Props {
  commands: RecentCommand[] | null;
  // When the list was last loaded (0 before the first answer).
  loaded: number;
}

export function CommandsCard({ commands, loaded }: Props) {
  const { t, language } = useUi();
  const toast = useToast();
  const list = commands ?? [];
  const [seen, setSeen] = useState<ReadonlyMap<string, number | null>>(new Map());
  const opened = useRef(Date.now());
  const first = useRef(true);
  useEffect(() => {
    if (!loaded || !commands) return;
    setSeen((known) => firstSeen(known, commands, loaded, first.current));
    first.current = false;
  }, [loaded, commands]);

  const locale = localeOf(language);
  const rtf = new Intl.RelativeTimeFormat(locale, { numeric: 'auto' });
  const clock = (ms: number) => new Date(ms).toLocaleTimeString(locale, { hour: '2-digit', minute: '2-digit' });
  const when = (cmd: string) => {
    const at = seen.get(cmd);
    if (at === undefined || at === null) return t('dash.cmdBefore', { time: clock(opened.current) });
    const { value, unit } = relativeParts(Date.now() - at);
    return rtf.format(-value, unit);
  };

  const copy = async (cmd: string) => {
    try {
      await navigator.clipboard.writeText(cmd);
      toast(t('dash.copied'));
    } catch {
      toast(t('dash.copyFailed'), 'error');
    }
  };

  const top = mostUsed(list);
  return (
    <section className="dash-card" aria-labelledby="dash-commands">
      <h3 id="dash-commands">{t('dash.commands')}</h3>
      {list.length === 0 ? (
        <p className="muted">{t('dash.noCommands')}</p>
      ) : (
        <>
          <ul className="dash-commands">
            {list.map((c, i) => (
              <li key={`${i}-${c.cmd}`} className="dash-command" data-command={c.cmd}>
                <code title={c.cmd}>{cutCommand(c.cmd)}</code>
                <span className="dash-command-meta muted">
                  {c.shell} · {when(c.cmd)}
                </span>
                <button type="button" className="btn btn-small" aria-label={t('dash.copyCommand', { cmd: c.cmd })} onClick={() => void copy(c.cmd)}>
                  {t('dash.copy')}
                </button>
                <button type="button" className="btn btn-small" aria-label={t('dash.openInShell', { cmd: c.cmd })} title={t('dash.openInShell', { cmd: c.cmd })} onClick={() => typeInNewShell(c.cmd)}>
                  {t('dash.openInShellShort')}
                </button>
              </li>
            ))}
          </ul>
          <h4>{t('dash.mostUsed')}</h4>
          <ol className="dash-most-used">
            {top.map((w) => (
              <li key={w.word} data-word={w.word}>
                <code>{w.word}</code> <span className="muted">×{w.count}</span>
              </li>
            ))}
          </ol>
        </>
      )}
    </section>
  );
}
