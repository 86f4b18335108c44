// The console lines the page shown has sent, as the server keeps them (the last 200).

import { useQuery } from '@tanstack/react-query';
import { REFRESH_MS, consoleQuery, type BrowserSession } from '../../../lib/api/browsertest';
import { localeOf } from '../../../lib/i18n';
import { useUi } from '../../../lib/ui';

export function ConsolePane({ session, active }: { session: BrowserSession; active: boolean }) {
  const { t, fail, language } = useUi();
  const log = useQuery({ ...consoleQuery(session.id), refetchInterval: active ? REFRESH_MS : false });
  const lines = log.data?.console ?? [];
  const time = (s: string) => {
    const d = new Date(s);
    return Number.isNaN(d.getTime()) ? s : d.toLocaleTimeString(localeOf(language));
  };

  return (
    <section className="tests-panel" aria-labelledby="tests-console-title">
      <h3 id="tests-console-title">{t('tests.console', { title: session.title || session.url })}</h3>
      {log.isError && <p className="notice notice-error">{fail(log.error)}</p>}
      {log.isSuccess && lines.length === 0 && <p className="tests-empty">{t('tests.noConsole')}</p>}
      {lines.length > 0 && (
        <ol className="tests-console" aria-label={t('tests.consoleLines')}>
          {lines.map((l, i) => (
            <li key={i} className={`tests-line tests-line-${/^[a-z]+$/.test(l.level) ? l.level : 'log'}`}>
              <time dateTime={l.time}>{time(l.time)}</time>
              <span className="tests-level">{l.level}</span>
              <span className="tests-message">{l.message}</span>
            </li>
          ))}
        </ol>
      )}
    </section>
  );
}
