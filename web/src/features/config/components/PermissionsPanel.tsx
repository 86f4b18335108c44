// The tools' approval policy: the rules of the permissions section (listed, added, edited,
// removed, saved together) and the check of one command against the saved rules, which
// says the decision and the rule that makes it.

import { useQuery, useQueryClient } from '@tanstack/react-query';
import { useEffect, useRef, useState, type FormEvent } from 'react';
import { useUi } from '../../../lib/ui';
import type { PanelProps } from './ConfigScreen';
import { checkCommand, permissionsQuery, savePermissions, type Decision, type PermissionRule, type Verdict } from '../api/permissions';
import './PermissionsPanel.css';

const DECISIONS: readonly Decision[] = ['allow', 'ask', 'deny'];

export function PermissionsPanel({ focusFirst }: PanelProps) {
  const { t, fail } = useUi();
  const client = useQueryClient();
  const query = useQuery(permissionsQuery);
  const [rules, setRules] = useState<PermissionRule[] | null>(null);
  const [status, setStatus] = useState<{ ok: boolean; text: string } | null>(null);
  const [saving, setSaving] = useState(false);
  const first = useRef<HTMLButtonElement>(null);

  useEffect(() => {
    if (query.data && rules === null) setRules(query.data.rules.map((r) => ({ ...r })));
  }, [query.data, rules]);
  useEffect(() => {
    if (focusFirst) first.current?.focus();
  }, [focusFirst]);

  const edit = (i: number, change: Partial<PermissionRule>) =>
    setRules((rs) => (rs ?? []).map((r, n) => (n === i ? { ...r, ...change } : r)));

  const save = async () => {
    if (!rules || !query.data) return;
    setSaving(true);
    setStatus(null);
    try {
      const saved = await savePermissions({ ...query.data, rules });
      client.setQueryData(permissionsQuery.queryKey, saved);
      setRules(saved.rules.map((r) => ({ ...r })));
      setStatus({ ok: true, text: t('permissions.saved') });
    } catch (e) {
      setStatus({ ok: false, text: fail(e) });
    } finally {
      setSaving(false);
    }
  };

  return (
    <div className="permissions">
      <p className="muted">{t('permissions.intro')}</p>
      {query.error && (
        <p className="form-error" role="alert">
          {fail(query.error)}
        </p>
      )}
      {rules === null ? (
        !query.error && <p className="muted">{t('config.loading')}</p>
      ) : (
        <>
          {rules.length === 0 ? (
            <p className="muted" data-rules="none">
              {t('permissions.none')}
            </p>
          ) : (
            <table className="permissions-rules">
              <thead>
                <tr>
                  <th scope="col">{t('permissions.tool')}</th>
                  <th scope="col">{t('permissions.pattern')}</th>
                  <th scope="col">{t('permissions.decision')}</th>
                  <th scope="col">
                    <span className="sr-only">{t('permissions.remove')}</span>
                  </th>
                </tr>
              </thead>
              <tbody>
                {rules.map((r, i) => (
                  <tr key={i} data-rule={i}>
                    <td>
                      <input className="input" name="rule-tool" aria-label={t('permissions.tool')} value={r.tool} spellCheck={false} onChange={(e) => edit(i, { tool: e.target.value })} />
                    </td>
                    <td>
                      <input className="input" name="rule-pattern" aria-label={t('permissions.pattern')} value={r.pattern} spellCheck={false} onChange={(e) => edit(i, { pattern: e.target.value })} />
                    </td>
                    <td>
                      <select className="input" name="rule-decision" aria-label={t('permissions.decision')} value={r.decision} onChange={(e) => edit(i, { decision: e.target.value as Decision })}>
                        {DECISIONS.map((d) => (
                          <option key={d} value={d}>
                            {t(`permissions.${d}`)}
                          </option>
                        ))}
                      </select>
                    </td>
                    <td>
                      <button type="button" className="btn btn-small" name="rule-remove" onClick={() => setRules(rules.filter((_, n) => n !== i))}>
                        {t('permissions.remove')}
                      </button>
                    </td>
                  </tr>
                ))}
              </tbody>
            </table>
          )}
          <div className="row-end permissions-buttons">
            <button ref={first} type="button" className="btn btn-small" name="rule-add" onClick={() => setRules([...rules, { tool: 'terminal', pattern: '', decision: 'ask' }])}>
              {t('permissions.add')}
            </button>
            <button type="button" className="btn btn-small btn-primary" name="rules-save" disabled={saving} onClick={() => void save()}>
              {t('permissions.save')}
            </button>
          </div>
          {status && (
            <p className={status.ok ? 'form-ok' : 'form-error'} role={status.ok ? 'status' : 'alert'} data-save={status.ok ? 'ok' : 'error'}>
              {status.text}
            </p>
          )}
        </>
      )}
      <Check />
    </div>
  );
}

function Check() {
  const { t, fail } = useUi();
  const [command, setCommand] = useState('');
  const [verdict, setVerdict] = useState<Verdict | null>(null);
  const [error, setError] = useState<string | null>(null);
  const submit = async (e: FormEvent) => {
    e.preventDefault();
    setError(null);
    try {
      setVerdict(await checkCommand(command));
    } catch (err) {
      setVerdict(null);
      setError(fail(err));
    }
  };
  return (
    <form className="permissions-check" onSubmit={(e) => void submit(e)} aria-labelledby="permissions-check-title">
      <h3 id="permissions-check-title">{t('permissions.checkTitle')}</h3>
      <div className="permissions-check-row">
        <input className="input" name="check-command" aria-label={t('permissions.command')} value={command} spellCheck={false} onChange={(e) => setCommand(e.target.value)} />
        <button type="submit" className="btn btn-small" name="check-run" disabled={command.trim() === ''}>
          {t('permissions.check')}
        </button>
      </div>
      {verdict && (
        <p className={`permissions-verdict verdict-${verdict.decision}`} role="status" data-verdict={verdict.decision}>
          {t('permissions.verdict', { decision: t(`permissions.${verdict.decision}`), rule: verdict.rule })}
          {verdict.subject !== '' && verdict.subject !== command && <code className="permissions-subject">{verdict.subject}</code>}
        </p>
      )}
      {error && (
        <p className="form-error" role="alert">
          {error}
        </p>
      )}
    </form>
  );
}
