// Per provider: the tokens of the last seven days as bars, the totals of tokens and requests,
// and the quota the provider reports.

import type { ProviderConsumption, ProviderQuota, QuotaData } from '../../../lib/api/usage';
import { localeOf } from '../../../lib/i18n';
import { useUi } from '../../../lib/ui';
import { formatTokens, lastSevenDays } from '../utils/dashboard';

interface Props {
  consumption: Record<string, ProviderConsumption> | null;
  quotas: ProviderQuota[] | null;
}

function QuotaLines({ data }: { data: QuotaData }) {
  const { t } = useUi();
  if ('available' in data) return <p className="muted">{t('dash.quotaModels', { n: data.available })}</p>;
  return (
    <ul className="dash-quota">
      {data.models.map((m, i) => (
        <li key={i}>
          <span>{typeof m.model === 'string' ? m.model : JSON.stringify(m.model)}</span>{' '}
          <span className="muted">{t('dash.quotaUsed', { used: formatTokens(m.used), total: formatTokens(m.total) })}</span>
        </li>
      ))}
    </ul>
  );
}

export function ProvidersCard({ consumption, quotas }: Props) {
  const { t, server, language } = useUi();
  const byName = consumption ?? {};
  // Configured providers first, in configuration order, then any with recorded usage only. A
  // configured one that is not active, has no usage and gives no quota (no key, say) is left
  // out: the default configuration lists six.
  const names = (quotas ?? []).filter((q) => q.active || q.data || byName[q.name]).map((q) => q.name);
  for (const n of Object.keys(byName)) if (!names.includes(n)) names.push(n);
  const today = new Date();
  const weekday = (date: string) => new Date(`${date}T12:00:00`).toLocaleDateString(localeOf(language), { weekday: 'short' });

  return (
    <section className="dash-card dash-wide" aria-labelledby="dash-providers">
      <h3 id="dash-providers">{t('dash.providers')}</h3>
      {names.length === 0 && <p className="muted">{t('dash.noProviders')}</p>}
      <div className="dash-providers">
        {names.map((name) => {
          const c = byName[name];
          const q = (quotas ?? []).find((x) => x.name === name);
          const days = lastSevenDays(c?.daily, today);
          const top = Math.max(1, ...days.map((d) => d.tokens));
          return (
            <article key={name} className="dash-provider" data-usage={name}>
              <h4>
                {name}
                {q?.active && <span className="badge badge-active">{t('dash.active')}</span>}
              </h4>
              <div className="dash-bars" role="list" aria-label={t('dash.lastSevenDays')}>
                {days.map((d) => (
                  <div key={d.date} className="dash-bar" role="listitem" data-date={d.date} data-tokens={d.tokens} title={`${d.date}: ${formatTokens(d.tokens)}`}>
                    <span className="dash-bar-fill" style={{ height: `${(d.tokens / top) * 100}%` }} />
                    <span className="dash-bar-day">{weekday(d.date)}</span>
                  </div>
                ))}
              </div>
              <p className="dash-totals">
                {t('dash.totals', { tokens: formatTokens(c?.total_tokens ?? 0), requests: c?.total_requests ?? 0 })}
              </p>
              {q?.error ? <p className="muted">{t('dash.quotaFailed', { error: server(q.error) })}</p> : q?.data && <QuotaLines data={q.data} />}
            </article>
          );
        })}
      </div>
    </section>
  );
}
