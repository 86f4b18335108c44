// The catalogues of the overview as rows (MCP servers, language servers, skills: name, state,
// issues), with a Probe button on each server, and what orvex itself costs now.

import type { DashboardStatus, SelfCost } from '../../../lib/api/dashboard';
import { localeOf } from '../../../lib/i18n';
import { useUi } from '../../../lib/ui';
import { issuesOf } from '../utils/dashboard';
import { ProbeButton } from './ProbeButton';

export function CataloguesCard({ status }: { status: DashboardStatus | null }) {
  const { t, server } = useUi();
  if (!status) {
    return (
      <section className="dash-card dash-wide" aria-labelledby="dash-catalogues">
        <h3 id="dash-catalogues">{t('dash.catalogues')}</h3>
        <p className="muted">{t('dash.noStatus')}</p>
      </section>
    );
  }
  const { mcp, lsp, skills } = status;
  return (
    <section className="dash-card dash-wide" aria-labelledby="dash-catalogues">
      <h3 id="dash-catalogues">{t('dash.catalogues')}</h3>
      <div className="dash-catalogues">
        <div>
          <h4>{t('dash.mcpCount', { healthy: mcp.healthy, total: mcp.total })}</h4>
          <ul className="dash-rows">
            {(mcp.servers ?? []).map((s) => (
              <li key={s.name} className="dash-row" data-mcp={s.name}>
                <span className="dash-row-name">{s.name}</span>
                <span className={`dash-state dash-state-${s.healthy ? 'ok' : s.installed ? 'warn' : 'off'}`}>
                  {t(s.healthy ? 'dash.healthy' : s.installed ? 'dash.unhealthy' : 'dash.notInstalled')}
                  {s.version && ` · ${s.version}`}
                </span>
                <span className="dash-row-issue">{s.error ? server(s.error) : ''}</span>
                <ProbeButton kind="mcp" name={s.name} />
              </li>
            ))}
          </ul>
        </div>
        <div>
          <h4>{t('dash.lspCount', { installed: lsp.installed, total: lsp.total })}</h4>
          <ul className="dash-rows">
            {(lsp.servers ?? []).map((s) => (
              <li key={s.name} className="dash-row" data-lsp={s.name}>
                <span className="dash-row-name">{s.name}</span>
                <span className={`dash-state dash-state-${s.installed ? 'ok' : 'off'}`}>
                  {t(s.installed ? 'dash.installed' : 'dash.notInstalled')}
                  {s.version && ` · ${s.version}`}
                  <span className="muted"> · {s.language}</span>
                </span>
                <ProbeButton kind="lsp" name={s.name} />
              </li>
            ))}
          </ul>
        </div>
        <div>
          <h4>{t('dash.skillsCount', { total: skills.total })}</h4>
          {skills.total === 0 ? (
            <p className="muted">{t('dash.noSkills')}</p>
          ) : (
            <ul className="dash-rows">
              {(skills.deployed ?? []).map((s) => {
                const issues = issuesOf(skills.issues, s.name);
                return (
                  <li key={s.name} className="dash-row" data-skill={s.name}>
                    <span className="dash-row-name">{s.name}</span>
                    <span className={`dash-state dash-state-${s.deployed ? 'ok' : 'off'}`}>{t(s.deployed ? 'dash.deployed' : 'dash.notDeployed')}</span>
                    <span className="dash-row-issue">{issues.join(' · ')}</span>
                  </li>
                );
              })}
            </ul>
          )}
        </div>
      </div>
    </section>
  );
}

export function OrvexCard({ cost }: { cost: SelfCost | null }) {
  const { t, language } = useUi();
  const num = new Intl.NumberFormat(localeOf(language), { maximumFractionDigits: 1 });
  return (
    <section className="dash-card" aria-labelledby="dash-orvex">
      <h3 id="dash-orvex">{t('dash.orvex')}</h3>
      {!cost ? (
        <p className="muted">{t('dash.noStatus')}</p>
      ) : (
        <dl className="dash-cost">
          <dt>{t('dash.rss')}</dt>
          <dd data-cost="rss">{t('dash.mb', { n: num.format(cost.rss_mb) })}</dd>
          <dt>{t('dash.ownCpu')}</dt>
          <dd data-cost="cpu">{num.format(cost.cpu_percent)} %</dd>
          <dt>{t('dash.threads')}</dt>
          <dd data-cost="threads">{cost.threads}</dd>
          <dt>{t('dash.terminals')}</dt>
          <dd data-cost="terminals">{cost.terminals}</dd>
          <dt>{t('dash.connections')}</dt>
          <dd data-cost="connections">{cost.connections}</dd>
        </dl>
      )}
    </section>
  );
}
