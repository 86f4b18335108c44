// The developer processes running now (editors, runtimes, orvex): name, CPU and memory as ps
// printed them, the busiest first.

import type { RunningProcess } from '../../../lib/api/dashboard';
import { useUi } from '../../../lib/ui';
import { busiestFirst, MAX_PROCESS_ROWS } from '../utils/dashboard';

export function ProcessesCard({ processes }: { processes: RunningProcess[] | null }) {
  const { t } = useUi();
  const list = busiestFirst(processes ?? []);
  const rows = list.slice(0, MAX_PROCESS_ROWS);
  return (
    <section className="dash-card" aria-labelledby="dash-processes">
      <h3 id="dash-processes">{t('dash.processes')}</h3>
      {rows.length === 0 ? (
        <p className="muted">{t('dash.noProcesses')}</p>
      ) : (
        // Focusable, so that the list scrolls from the keyboard too.
        <div className="dash-scroll" tabIndex={0} role="region" aria-labelledby="dash-processes">
          <table className="dash-table">
            <thead>
              <tr>
                <th scope="col">{t('dash.procName')}</th>
                <th scope="col">{t('dash.procCpu')}</th>
                <th scope="col">{t('dash.procMem')}</th>
              </tr>
            </thead>
            <tbody>
              {rows.map((p) => (
                <tr key={p.pid} data-pid={p.pid}>
                  <td title={p.command}>{p.name}</td>
                  <td>{p.cpu} %</td>
                  <td>{p.mem} %</td>
                </tr>
              ))}
            </tbody>
          </table>
          {list.length > rows.length && <p className="muted">{t('dash.moreProcesses', { n: list.length - rows.length })}</p>}
        </div>
      )}
    </section>
  );
}
