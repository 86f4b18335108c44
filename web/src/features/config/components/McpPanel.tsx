// The MCP servers whose tools orvex's own assistants may call: each one's switch, state,
// tools and Restart; a server picked from the catalogue or added by hand.

import { useQuery } from '@tanstack/react-query';
import { useState, type FormEvent } from 'react';
import {
  enableMcpServer,
  getMcpCatalogue,
  getMcpChat,
  removeMcpServer,
  restartMcpServer,
  saveMcpServer,
  type McpChatServer,
} from '../../../lib/api/mcp';
import { useUi } from '../../../lib/ui';
import './McpPanel.css';

// "KEY=value" lines; lines without "=" are ignored.
export function parseEnvLines(text: string): Record<string, string> {
  const out: Record<string, string> = {};
  for (const line of text.split('\n')) {
    const at = line.indexOf('=');
    if (at <= 0) continue;
    out[line.slice(0, at).trim()] = line.slice(at + 1);
  }
  return out;
}

function ServerRow({ s, busy, act }: { s: McpChatServer; busy: boolean; act: (f: () => Promise<unknown>) => void }) {
  const { t } = useUi();
  const tools = s.tools ?? [];
  const leftOut = s.left_out ?? [];
  const status =
    s.status === 'running' ? t('mcp.running', { n: tools.length }) : t(`mcp.status.${s.status}`);
  return (
    <li className="mcp-server" data-server={s.name} data-status={s.status}>
      <div className="mcp-server-head">
        <label className="mcp-toggle">
          <input
            type="checkbox"
            checked={s.enabled}
            disabled={busy}
            onChange={(e) => act(() => enableMcpServer(s.name, e.target.checked))}
          />
          <span className="mcp-name">{s.name}</span>
        </label>
        <span className={`badge mcp-status mcp-status-${s.status}`}>{s.enabled ? status : t('mcp.off')}</span>
        {s.running_calls > 0 && <span className="badge">{t('mcp.calls', { n: s.running_calls })}</span>}
        <button type="button" className="btn btn-small" disabled={busy || !s.enabled} onClick={() => act(() => restartMcpServer(s.name))}>
          {t('mcp.restart')}
        </button>
        <button type="button" className="btn btn-small btn-danger" disabled={busy} onClick={() => act(() => removeMcpServer(s.name))}>
          {t('mcp.remove')}
        </button>
      </div>
      <code className="muted mcp-command">{[s.command, ...(s.args ?? [])].join(' ')}</code>
      {s.error && <p className="form-error">{s.error}</p>}
      {s.status === 'failed' && s.stderr && <pre className="mcp-stderr">{s.stderr}</pre>}
      {tools.length > 0 && (
        <details className="mcp-tools">
          <summary>{t('mcp.tools', { n: tools.length })}</summary>
          <ul>
            {tools.map((tl) => (
              <li key={tl.name} data-tool={tl.name}>
                <code>{tl.name}</code> <span className="muted">{tl.description}</span>
                {tl.note && <span className="badge badge-warn">{tl.note}</span>}
              </li>
            ))}
          </ul>
        </details>
      )}
      {leftOut.length > 0 && (
        <details className="mcp-left-out">
          <summary>{t('mcp.leftOut', { n: leftOut.length })}</summary>
          <ul>
            {leftOut.slice(0, 200).map((l, i) => (
              <li key={`${l.tool}-${i}`}>
                <code>{l.tool || '?'}</code> <span className="muted">{l.reason}</span>
              </li>
            ))}
          </ul>
        </details>
      )}
    </li>
  );
}

export function McpPanel() {
  const { t, fail } = useUi();
  const query = useQuery({ queryKey: ['mcp', 'chat'], queryFn: ({ signal }) => getMcpChat(signal) });
  const catalogue = useQuery({ queryKey: ['mcp', 'catalogue'], queryFn: ({ signal }) => getMcpCatalogue(signal) });
  const [failure, setFailure] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const [pick, setPick] = useState('');
  const [name, setName] = useState('');
  const [command, setCommand] = useState('');
  const [args, setArgs] = useState('');
  const [env, setEnv] = useState('');
  const [secretEnv, setSecretEnv] = useState('');

  const act = async (f: () => Promise<unknown>) => {
    setBusy(true);
    let failed: string | null = null;
    try {
      await f();
    } catch (err) {
      failed = fail(err);
    }
    await query.refetch();
    setFailure(failed);
    setBusy(false);
  };

  const addByHand = (e: FormEvent) => {
    e.preventDefault();
    void act(async () => {
      await saveMcpServer({
        name: name.trim(),
        command: command.trim(),
        args: args.split('\n').filter((a) => a !== ''),
        env: parseEnvLines(env),
        secret_env: parseEnvLines(secretEnv),
        enabled: true,
      });
      setName('');
      setCommand('');
      setArgs('');
      setEnv('');
      setSecretEnv('');
    });
  };

  const servers = query.data?.servers ?? null;
  const known = new Set((servers ?? []).map((s) => s.name));
  const choices = (catalogue.data?.servers ?? []).filter((c) => !known.has(c.name));
  const error = failure ?? (query.isError ? fail(query.error) : null);
  return (
    <div className="mcp">
      <p className="muted">{t('mcp.intro')}</p>
      {error && (
        <p className="form-error" role="alert">
          {t('config.actionFailed', { error })}
        </p>
      )}
      {servers === null ? (
        !error && <p className="muted">{t('config.loading')}</p>
      ) : servers.length === 0 ? (
        <p className="muted">{t('mcp.none')}</p>
      ) : (
        <ul className="mcp-list card-list">
          {servers.map((s) => (
            <ServerRow key={s.name} s={s} busy={busy} act={(f) => void act(f)} />
          ))}
        </ul>
      )}
      <div className="mcp-add">
        <label>
          {t('mcp.pick')}{' '}
          <select value={pick} onChange={(e) => setPick(e.target.value)} disabled={busy}>
            <option value="">—</option>
            {choices.map((c) => (
              <option key={c.name} value={c.name}>
                {c.name}
              </option>
            ))}
          </select>
        </label>{' '}
        <button
          type="button"
          className="btn btn-small"
          disabled={busy || pick === ''}
          onClick={() => void act(() => saveMcpServer({ name: pick, enabled: true }).then(() => setPick('')))}
        >
          {t('mcp.add')}
        </button>
      </div>
      <form className="mcp-form" onSubmit={addByHand}>
        <h3>{t('mcp.byHand')}</h3>
        <label>
          {t('mcp.name')}
          <input value={name} onChange={(e) => setName(e.target.value)} required />
        </label>
        <label>
          {t('mcp.command')}
          <input value={command} onChange={(e) => setCommand(e.target.value)} required />
        </label>
        <label>
          {t('mcp.args')}
          <textarea value={args} onChange={(e) => setArgs(e.target.value)} rows={2} />
        </label>
        <label>
          {t('mcp.env')}
          <textarea value={env} onChange={(e) => setEnv(e.target.value)} rows={2} />
        </label>
        <label>
          {t('mcp.secretEnv')}
          <textarea value={secretEnv} onChange={(e) => setSecretEnv(e.target.value)} rows={2} />
        </label>
        <button type="submit" className="btn" disabled={busy}>
          {t('mcp.add')}
        </button>
      </form>
    </div>
  );
}
