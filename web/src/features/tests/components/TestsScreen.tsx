// The browser tests: the snippet to paste in a page under test, the pages connected through it,
// the console of the page shown, a few actions sent to it by hand and the screenshots taken.

import { useQuery } from '@tanstack/react-query';
import { useState } from 'react';
import { REFRESH_MS, sessionsQuery, type BrowserSession } from '../../../lib/api/browsertest';
import { localeOf } from '../../../lib/i18n';
import type { ScreenProps } from '../../../lib/screen';
import { useUi } from '../../../lib/ui';
import { pickSession } from '../utils/sessions';
import { ActionPanel } from './ActionPanel';
import { ConsolePane } from './ConsolePane';
import { ScreenshotsPanel } from './ScreenshotsPanel';
import { SnippetPanel } from './SnippetPanel';
import './TestsScreen.css';

export function TestsScreen({ active }: ScreenProps) {
  const { t, fail } = useUi();
  const sessions = useQuery({ ...sessionsQuery, refetchInterval: active ? REFRESH_MS : false });
  const [chosen, setChosen] = useState<string | null>(null);
  const list = sessions.data ?? [];
  const shown = pickSession(list, chosen);

  return (
    <div className="tests">
      <h2 className="tests-title">{t('screen.tests.title')}</h2>
      <SnippetPanel active={active} />
      <section className="tests-panel" aria-labelledby="tests-pages-title">
        <h3 id="tests-pages-title">{t('tests.pages')}</h3>
        {sessions.isError && <p className="notice notice-error">{fail(sessions.error)}</p>}
        {sessions.isSuccess && list.length === 0 && <p className="tests-empty">{t('tests.noPages')}</p>}
        {list.length > 0 && (
          <ul className="tests-sessions">
            {list.map((s) => (
              <SessionRow key={s.id} session={s} shown={s.id === shown?.id} onShow={() => setChosen(s.id)} />
            ))}
          </ul>
        )}
      </section>
      {shown && (
        <>
          <ConsolePane key={shown.id} session={shown} active={active} />
          <ActionPanel key={`actions-${shown.id}`} session={shown} />
        </>
      )}
      <ScreenshotsPanel active={active} />
    </div>
  );
}

function SessionRow({ session, shown, onShow }: { session: BrowserSession; shown: boolean; onShow: () => void }) {
  const { t, language } = useUi();
  const since = new Date(session.connected_at);
  const time = Number.isNaN(since.getTime()) ? session.connected_at : since.toLocaleTimeString(localeOf(language));
  return (
    <li className={shown ? 'tests-session tests-session-shown' : 'tests-session'} data-session={session.id}>
      <button type="button" className="tests-session-pick" aria-pressed={shown} onClick={onShow}>
        <span className="tests-session-title">{session.title || t('tests.untitled')}</span>
        <span className="tests-session-url">{session.url}</span>
        <span className="tests-session-state">{t('tests.connectedSince', { time })}</span>
      </button>
    </li>
  );
}
