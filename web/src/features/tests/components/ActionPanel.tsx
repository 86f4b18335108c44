// One action sent to the page by hand through the `browser_test` tool, as the assistant would:
// list what is clickable and click one of them, or evaluate an expression.

import { useState, type FormEvent } from 'react';
import { errorText } from '../../../lib/api/client';
import type { BrowserSession } from '../../../lib/api/browsertest';
import { callTool } from '../../../lib/api/tools';
import { useUi } from '../../../lib/ui';
import { actionOutcome, clickablesOf, valueText, type ActionOutcome, type Clickable } from '../utils/sessions';

type Args = { action: string; index?: number; expr?: string };

export function ActionPanel({ session }: { session: BrowserSession }) {
  const { t } = useUi();
  const [busy, setBusy] = useState(false);
  const [clickables, setClickables] = useState<Clickable[] | null>(null);
  const [result, setResult] = useState<{ label: string; outcome: ActionOutcome } | null>(null);
  const [expr, setExpr] = useState('');

  const run = async (args: Args, label: string): Promise<ActionOutcome> => {
    setBusy(true);
    let outcome: ActionOutcome;
    try {
      outcome = actionOutcome(await callTool('browser_test', { ...args, session_id: session.id }));
    } catch (err) {
      outcome = { ok: false, error: errorText(err) };
    } finally {
      setBusy(false);
    }
    setResult({ label, outcome });
    return outcome;
  };

  const list = async () => {
    const outcome = await run({ action: 'list_clickables' }, t('tests.listClickables'));
    if (!outcome.ok) return;
    // The list shows below; the result line only says how long it is.
    const found = clickablesOf(outcome.reply);
    setClickables(found);
    setResult({ label: t('tests.listClickables'), outcome: { ...outcome, reply: t('tests.found', { n: found.length }) } });
  };

  const evaluate = (e: FormEvent) => {
    e.preventDefault();
    if (expr.trim() !== '') void run({ action: 'eval', expr }, t('tests.eval'));
  };

  return (
    <section className="tests-panel" aria-labelledby="tests-actions-title">
      <h3 id="tests-actions-title">{t('tests.actions')}</h3>
      <div className="tests-row">
        <button type="button" className="btn btn-small" name="list-clickables" onClick={() => void list()} disabled={busy}>
          {t('tests.listClickables')}
        </button>
      </div>
      {clickables && clickables.length === 0 && <p className="tests-empty">{t('tests.noClickables')}</p>}
      {clickables && clickables.length > 0 && (
        <ul className="tests-clickables">
          {clickables.map((c) => (
            <li key={c.index} data-index={c.index}>
              <button
                type="button"
                className="btn btn-small"
                disabled={busy || c.disabled}
                onClick={() => void run({ action: 'click', index: c.index }, t('tests.clicked', { name: c.text || c.label || c.selector }))}
              >
                {t('tests.click')}
              </button>
              <code>{c.selector}</code>
              <span>{c.text || c.label}</span>
            </li>
          ))}
        </ul>
      )}
      <form className="tests-eval" onSubmit={evaluate}>
        <label htmlFor="tests-expr">{t('tests.expr')}</label>
        <input id="tests-expr" name="expr" value={expr} onChange={(e) => setExpr(e.target.value)} spellCheck={false} autoComplete="off" />
        <button type="submit" className="btn btn-small" disabled={busy || expr.trim() === ''}>
          {t('tests.eval')}
        </button>
      </form>
      {result && (
        <div className="tests-result" role="status">
          <span className="tests-result-label">{result.label}</span>
          {result.outcome.ok ? (
            <pre className="tests-result-ok">{valueText(result.outcome.reply)}</pre>
          ) : (
            <pre className="tests-result-error">{result.outcome.error}</pre>
          )}
        </div>
      )}
    </section>
  );
}
