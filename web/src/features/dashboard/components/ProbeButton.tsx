// The Probe button of an MCP or language server's row, and what the probe found: the tools
// or capabilities the server offers, or why it could not be asked.

import { useState } from 'react';
import { probeLSP, probeMCP } from '../../../lib/api/dashboard';
import { useUi } from '../../../lib/ui';

type Outcome = { ok: true; found: string[]; version: string } | { ok: false; error: string; text?: string };

async function probe(kind: 'mcp' | 'lsp', name: string): Promise<Outcome> {
  if (kind === 'mcp') {
    const r = await probeMCP(name);
    if (!r.ok) return { ok: false, error: r.error };
    return { ok: true, found: (r.tools ?? []).map((x) => x.name), version: [r.server_name, r.server_version].filter(Boolean).join(' ') };
  }
  const r = await probeLSP(name);
  if (!r.ok) return { ok: false, error: r.error };
  return { ok: true, found: r.capabilities ?? [], version: [r.server_name, r.server_version].filter(Boolean).join(' ') };
}

export function ProbeButton({ kind, name }: { kind: 'mcp' | 'lsp'; name: string }) {
  const { t, server, fail } = useUi();
  const [running, setRunning] = useState(false);
  const [outcome, setOutcome] = useState<Outcome | null>(null);

  const run = async () => {
    setRunning(true);
    try {
      setOutcome(await probe(kind, name));
    } catch (err) {
      // The request itself failed (unknown name, too many probes): the sentence says so.
      setOutcome({ ok: false, error: '', text: fail(err) });
    } finally {
      setRunning(false);
    }
  };

  return (
    <>
      <button type="button" className="btn btn-small" disabled={running} onClick={() => void run()} aria-label={t('dash.probeName', { name })}>
        {running ? t('dash.probing') : t('dash.probe')}
      </button>
      {outcome && (
        <div className="dash-probe" data-probe={outcome.ok ? 'ok' : 'failed'} role="status">
          {outcome.ok ? (
            <>
              <p>
                {t(kind === 'mcp' ? 'dash.probeTools' : 'dash.probeCaps', { n: outcome.found.length })}
                {outcome.version && <span className="muted"> · {outcome.version}</span>}
              </p>
              {outcome.found.length > 0 && (
                <ul className="dash-probe-list">
                  {outcome.found.map((f) => (
                    <li key={f}>
                      <code>{f}</code>
                    </li>
                  ))}
                </ul>
              )}
            </>
          ) : (
            <p className="form-error">{outcome.text ?? t('dash.probeFailed', { error: server(outcome.error) })}</p>
          )}
        </div>
      )}
    </>
  );
}
