// The AI providers: key, model and base address of each, which one is active, and whether the
// stored key works (every stored key is checked when the panel opens). A new key is checked
// before it is saved: one the provider refuses is not saved, and when the provider cannot
// say, the user is asked whether to save it all the same.

import { useQuery, useQueryClient } from '@tanstack/react-query';
import { useCallback, useEffect, useId, useRef, useState, type FormEvent } from 'react';
import { Dialog } from '../../../components/Dialog';
import { KeyStatus } from '../../../components/KeyStatus';
import { validateProvider } from '../../../lib/api/settings';
import { providersQuery, saveProvider, type ProviderUpdate, type ProviderView } from '../../../lib/api/system';
import { checkKey, initialKeyState, MASK, type KeyState } from '../../../lib/providerKeys';
import { useUi } from '../../../lib/ui';
import { SaveRow, useSaveState } from './SaveState';
import './ProvidersPanel.css';

export function ProvidersPanel() {
  const { t, fail } = useUi();
  const client = useQueryClient();
  const query = useQuery(providersQuery);
  const [keys, setKeys] = useState<Record<string, KeyState>>({});
  // The key checks stop when the panel closes.
  const signal = useRef<AbortSignal | undefined>(undefined);

  const check = useCallback((p: ProviderView) => {
    const s = signal.current;
    setKeys((k) => ({ ...k, [p.name]: initialKeyState(p) }));
    if (p.api_key !== MASK) return;
    void checkKey(validateProvider, { name: p.name, api_key: MASK, model: p.model, base_url: p.base_url }, s).then((state) => {
      if (!s?.aborted) setKeys((k) => ({ ...k, [p.name]: state }));
    });
  }, []);

  // Every stored key is checked once, with the list as read when the panel opens.
  useEffect(() => {
    if (!query.isFetchedAfterMount) return;
    const controller = new AbortController();
    signal.current = controller.signal;
    client.getQueryData(providersQuery.queryKey)?.providers?.forEach(check);
    return () => controller.abort();
  }, [query.isFetchedAfterMount, client, check]);

  if (query.isError) return <p className="form-error">{t('config.loadFailed', { error: fail(query.error) })}</p>;
  const providers = query.data?.providers;
  if (!providers) return <p className="muted">{t('config.loading')}</p>;

  // The list is read again (by every screen that shows it), then the saved key is checked.
  const saved = async (name: string) => {
    await client.invalidateQueries({ queryKey: providersQuery.queryKey });
    const p = client.getQueryData(providersQuery.queryKey)?.providers?.find((x) => x.name === name);
    if (p) check(p);
  };

  return (
    <ul className="providers card-list">
      {providers.map((p) => (
        <ProviderCard key={p.name} provider={p} keyState={keys[p.name] ?? initialKeyState(p)} onSaved={() => saved(p.name)} />
      ))}
    </ul>
  );
}

interface CardProps {
  provider: ProviderView;
  keyState: KeyState;
  onSaved: () => Promise<void>;
}

// What the key check of a changed key decided before anything is saved.
type Gate = { kind: 'open' } | { kind: 'refused' } | { kind: 'ask'; message: string; update: ProviderUpdate };

function ProviderCard({ provider: p, keyState, onSaved }: CardProps) {
  const { t, server } = useUi();
  const [form, setForm] = useState({ api_key: '', model: p.model, base_url: p.base_url });
  const [save, run] = useSaveState();
  const [gate, setGate] = useState<Gate>({ kind: 'open' });
  const [checking, setChecking] = useState(false);
  const cancelRef = useRef<HTMLButtonElement>(null);
  const ids = useId();

  const store = (update: ProviderUpdate) =>
    run(async () => {
      await saveProvider(update);
      setForm((f) => ({ ...f, api_key: '' }));
      await onSaved();
    });

  const submit = async (e: FormEvent) => {
    e.preventDefault();
    if (checking) return;
    const update = { name: p.name, api_key: form.api_key.trim(), model: form.model.trim(), base_url: form.base_url.trim() };
    setGate({ kind: 'open' });
    if (update.api_key === '' || update.api_key === MASK) return void store(update);
    // The key is checked with the model and address typed beside it.
    setChecking(true);
    const state = await checkKey(validateProvider, { name: p.name, api_key: update.api_key, model: update.model, base_url: update.base_url });
    setChecking(false);
    if (state.kind === 'valid') return void store(update);
    if (state.kind === 'refused') return setGate({ kind: 'refused' });
    setGate({ kind: 'ask', message: state.kind === 'failed' ? server(state.message) : '', update });
  };

  const field = (k: keyof typeof form) => ({
    value: form[k],
    name: k,
    onChange: (e: { target: { value: string } }) => setForm((f) => ({ ...f, [k]: e.target.value })),
  });

  return (
    <li className={`provider${p.active ? ' provider-active' : ''}`} data-provider={p.name}>
      <form onSubmit={(e) => void submit(e)} className="provider-form" aria-label={p.name}>
        <div className="provider-head">
          <span className="provider-name">{p.name}</span>
          {p.active ? (
            <span className="badge badge-active">{t('providers.active')}</span>
          ) : (
            <button type="button" className="btn btn-small" name="activate" onClick={() => void store({ name: p.name, active: true })}>
              {t('providers.activate')}
            </button>
          )}
          <KeyStatus state={checking ? { kind: 'checking' } : keyState} />
        </div>
        <label>
          {t('providers.key')}
          <input
            {...field('api_key')}
            type="password"
            autoComplete="off"
            placeholder={p.api_key === MASK ? t('providers.keyKept') : ''}
            aria-invalid={gate.kind === 'refused' || undefined}
          />
        </label>
        {gate.kind === 'refused' && (
          <p className="form-error" role="alert" data-key-gate="refused">
            {t('providers.refusedNotSaved')}
          </p>
        )}
        <label>
          {t('providers.model')}
          <input {...field('model')} />
        </label>
        <label>
          {t('providers.baseUrl')}
          <input {...field('base_url')} placeholder={t('providers.baseUrlDefault')} />
        </label>
        <SaveRow state={save} disabled={checking} />
      </form>
      {gate.kind === 'ask' && (
        <Dialog role="alertdialog" labelledBy={`${ids}-title`} describedBy={`${ids}-text`} initialFocus={cancelRef} onClose={() => setGate({ kind: 'open' })}>
          <h2 id={`${ids}-title`}>{t('providers.checkTitle')}</h2>
          <p id={`${ids}-text`}>{t('providers.checkText', { name: p.name, error: gate.message })}</p>
          <div className="row-end">
            <button type="button" className="btn" ref={cancelRef} name="cancel-save" onClick={() => setGate({ kind: 'open' })}>
              {t('providers.cancel')}
            </button>
            <button
              type="button"
              className="btn btn-primary"
              name="save-anyway"
              onClick={() => {
                const update = gate.update;
                setGate({ kind: 'open' });
                void store(update);
              }}
            >
              {t('providers.saveAnyway')}
            </button>
          </div>
        </Dialog>
      )}
    </li>
  );
}
