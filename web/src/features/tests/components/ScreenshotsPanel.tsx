// The screenshots the `browser_test` tool saved in ~/.orvex/screenshots, newest first. The files
// do not say which page they came from (a page that reloads is a new session), so all are shown.

import { useQuery } from '@tanstack/react-query';
import { REFRESH_MS, screenshotURL, screenshotsQuery } from '../../../lib/api/browsertest';
import { localeOf } from '../../../lib/i18n';
import { useUi } from '../../../lib/ui';

const SHOWN = 24;

export function ScreenshotsPanel({ active }: { active: boolean }) {
  const { t, fail, language } = useUi();
  const shots = useQuery({ ...screenshotsQuery, refetchInterval: active ? REFRESH_MS : false });
  const list = shots.data ?? [];
  const when = (s: string) => {
    const d = new Date(s);
    return Number.isNaN(d.getTime()) ? s : d.toLocaleString(localeOf(language), { dateStyle: 'short', timeStyle: 'medium' });
  };

  return (
    <section className="tests-panel" aria-labelledby="tests-shots-title">
      <h3 id="tests-shots-title">{t('tests.screenshots')}</h3>
      {shots.isError && <p className="notice notice-error">{fail(shots.error)}</p>}
      {shots.isSuccess && list.length === 0 && <p className="tests-empty">{t('tests.noScreenshots')}</p>}
      {list.length > 0 && (
        <ul className="tests-shots">
          {list.slice(0, SHOWN).map((s) => (
            <li key={s.name} data-name={s.name}>
              <a href={screenshotURL(s)} target="_blank" rel="noopener noreferrer">
                <img src={screenshotURL(s)} alt={s.name} loading="lazy" />
              </a>
              <span className="tests-shot-name">{s.name}</span>
              <time dateTime={s.modified}>{when(s.modified)}</time>
            </li>
          ))}
        </ul>
      )}
      {list.length > SHOWN && <p className="tests-hint">{t('tests.moreScreenshots', { n: list.length - SHOWN })}</p>}
    </section>
  );
}
