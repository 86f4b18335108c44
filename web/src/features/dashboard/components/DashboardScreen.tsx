// The Dashboard: the machine's load as graphs, the developer processes, the recent shell
// commands, the providers' consumption and quotas, the catalogues with their probes and what
// orvex itself costs. Every card shows what its own load gave; a failed load shows as empty.

import { useQuery, type UseQueryResult } from '@tanstack/react-query';
import { useEffect, useState } from 'react';
import { configQuery } from '../../../lib/api/system';
import { localeOf } from '../../../lib/i18n';
import type { ScreenProps } from '../../../lib/screen';
import { useUi } from '../../../lib/ui';
import { commandsQuery, consumptionQuery, metricsQuery, processesQuery, quotaQuery, statusQuery } from '../api/queries';
import { useRefresh } from '../hooks/useRefresh';
import { pushSample } from '../utils/dashboard';
import { CataloguesCard, OrvexCard } from './CataloguesCard';
import { CommandsCard } from './CommandsCard';
import { Graph } from './Graph';
import { ProcessesCard } from './ProcessesCard';
import { ProvidersCard } from './ProvidersCard';
import './DashboardScreen.css';

// What a load gave, or nothing when it failed (also after an earlier success).
function shown<T>(q: UseQueryResult<T>): T | undefined {
  return q.isError ? undefined : q.data;
}

interface Samples {
  cpu: number[];
  ram: number[];
  rx: number[];
  tx: number[];
}

const NO_SAMPLES: Samples = { cpu: [], ram: [], rx: [], tx: [] };

export function DashboardScreen({ active }: ScreenProps) {
  const { t, language } = useUi();
  const refresh = useRefresh(active);
  // The console draws its screens before the first configuration answer says whether the
  // first-visit sequence replaces them: nothing is loaded (the status scan starts dozens of
  // programs) until that answer (or its failure) is in. Read from the cache, not again.
  const enabled = useQuery({ ...configQuery, refetchOnMount: false }).status !== 'pending';
  const quota = useQuery({ ...quotaQuery, enabled });
  const consumption = useQuery({ ...consumptionQuery, enabled });
  const commands = useQuery({ ...commandsQuery, enabled });
  const processes = useQuery({ ...processesQuery, enabled });
  const metrics = useQuery({ ...metricsQuery, enabled });
  const status = useQuery({ ...statusQuery, enabled });

  // One sample per answer of the metrics route.
  const [samples, setSamples] = useState<Samples>(NO_SAMPLES);
  const { data: m, dataUpdatedAt, isSuccess } = metrics;
  useEffect(() => {
    if (!isSuccess || !m) return;
    setSamples((s) => ({
      cpu: pushSample(s.cpu, m.cpu_percent),
      ram: pushSample(s.ram, m.mem_percent),
      rx: pushSample(s.rx, m.net_rx_kbs),
      tx: pushSample(s.tx, m.net_tx_kbs),
    }));
  }, [dataUpdatedAt, isSuccess, m]);

  const num = new Intl.NumberFormat(localeOf(language), { maximumFractionDigits: 1 });
  const pct = (v: number) => `${num.format(v)} %`;
  const rate = (v: number) => t('dash.kbs', { n: num.format(v) });
  const mem = shown(metrics);

  return (
    <div className="dash">
      <div className="dash-title-row">
        <h2>{t('screen.dash.title')}</h2>
        <button type="button" className="btn btn-small" onClick={refresh}>
          {t('dash.refresh')}
        </button>
      </div>
      <section className="dash-card dash-graphs" aria-label={t('dash.system')}>
        <Graph id="cpu" label={t('dash.cpu')} samples={samples.cpu} top={100} format={pct} />
        <Graph id="ram" label={t('dash.ram')} samples={samples.ram} top={100} format={pct} />
        <Graph id="rx" label={t('dash.rx')} samples={samples.rx} format={rate} />
        <Graph id="tx" label={t('dash.tx')} samples={samples.tx} format={rate} />
        {mem && mem.mem_total_mb > 0 && (
          <p className="dash-mem muted">
            {t('dash.memUsed', { used: num.format(mem.mem_used_mb / 1024), total: num.format(mem.mem_total_mb / 1024) })}
          </p>
        )}
      </section>
      <div className="dash-grid">
        <ProcessesCard processes={shown(processes)?.processes ?? null} />
        <CommandsCard commands={shown(commands)?.commands ?? null} loaded={commands.dataUpdatedAt} />
        <OrvexCard cost={shown(status)?.orvex ?? null} />
        <ProvidersCard consumption={shown(consumption)?.providers ?? null} quotas={shown(quota)?.providers ?? null} />
        <CataloguesCard status={shown(status) ?? null} />
      </div>
    </div>
  );
}
