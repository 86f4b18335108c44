// The AI providers: key, model and base address of each, which one is active, and whether the
// stored key works (every stored key is checked when the panel opens). A new key is checked
// before it is saved: one the provider refuses is not saved, and when the provider cannot
// say, the user is asked whether to save it all the same. A save sends only the fields the user
// changed, based on the version the card was filled from: a change made meanwhile elsewhere (another
// window, the assistant) to those fields is shown, never silently undone.

import { useQuery, useQueryClient } from '@tanstack/react-query';
import { useCallback, useEffect, useId, useRef, useState, type FormEvent } from 'react';
import { ApiError } from '../../../lib/api/client';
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
  const version = query.data?.version;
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
        <ProviderCard key={p.name} provider={p} version={version} keyState={keys[p.name] ?? initialKeyState(p)} onSaved={() => saved(p.name)} />
      ))}
    </ul>
  );
}

interface CardProps {
  provider: ProviderView;
  version: string | undefined;
  keyState: KeyState;
  onSaved: () => Promise<void>;
}

// What the key check of a changed key decided before anything is saved.
type Gate = { kind: 'open' } | { kind: 'refused' } | { kind: 'ask'; message: string; update: ProviderUpdate };

type Field = 'api_key' | 'model' | 'base_url' | 'active';
const FIELDS: Field[] = ['api_key', 'model', 'base_url', 'active'];
const LABELS = { api_key: 'providers.key', model: 'providers.model', base_url: 'providers.baseUrl', active: 'providers.active' } as const;

// Whether a save changes a field (empty texts and "***" keep the stored values).
function touches(update: ProviderUpdate, f: Field): boolean {
  if (f === 'active') return update.active !== undefined;
  const v = update[f];
  return v !== undefined && v !== '' && v !== MASK;
}

// The provider as a save leaves it, from the provider it was based on.
function applied(p: ProviderView, u: ProviderUpdate): ProviderView {
  return {
    ...p,
    model: touches(u, 'model') ? u.model! : p.model,
    base_url: touches(u, 'base_url') ? u.base_url! : p.base_url,
    api_key: touches(u, 'api_key') ? MASK : p.api_key,
    active: u.active ?? p.active,
  };
}

function ProviderCard({ provider: p, version, keyState, onSaved }: CardProps) {
  const { t, server } = useUi();
  const client = useQueryClient();
  const [form, setForm] = useState({ api_key: '', model: p.model, base_url: p.base_url });
  // The provider and the configuration's version the form was filled from.
  const [base, setBase] = useState({ p, version });
  const [elsewhere, setElsewhere] = useState<Field[] | null>(null);
  const untouched = form.api_key === '' && form.model === base.p.model && form.base_url === base.p.base_url;

  // The list was read again (another card saved, the page came back) while the form holds no edit
  // of the user's: the form follows it.
  useEffect(() => {
    if (!untouched) return;
    setBase({ p, version });
    setForm({ api_key: '', model: p.model, base_url: p.base_url });
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [p.model, p.base_url, p.api_key, p.active, version]);
  const [save, run] = useSaveState();
  const [gate, setGate] = useState<Gate>({ kind: 'open' });
  const [checking, setChecking] = useState(false);
  const cancelRef = useRef<HTMLButtonElement>(null);
  const ids = useId();

  const store = (update: ProviderUpdate) =>
    run(async () => {
      let v = base.version;
      let from = base.p;
      for (let attempt = 0; ; attempt++) {
        try {
          const saved = await saveProvider(update, undefined, v);
          setBase({ p: applied(from, update), version: saved.version ?? undefined });
          break;
        } catch (err) {
          if (!(err instanceof ApiError && err.status === 409)) throw err;
          const fresh = await client.fetchQuery({ ...providersQuery, staleTime: 0 });
          const now = fresh.providers?.find((x) => x.name === p.name);
          if (!now) throw err;
          const moved = FIELDS.filter((f) => now[f] !== from[f]);
          // Another change landed meanwhile but left this save's fields alone: it goes again once.
          if (attempt === 0 && !moved.some((f) => touches(update, f))) {
            v = fresh.version;
            from = now;
            setForm((f) => ({
              ...f,
              model: touches(update, 'model') ? f.model : now.model,
              base_url: touches(update, 'base_url') ? f.base_url : now.base_url,
            }));
            continue;
          }
          // The form shows the provider as it now stands, keeping what the user typed; saving
          // again applies it over the other change.
          setBase({ p: now, version: fresh.version });
          setForm((f) => ({
            api_key: f.api_key,
            model: touches(update, 'model') ? f.model : now.model,
            base_url: touches(update, 'base_url') ? f.base_url : now.base_url,
          }));
          setElsewhere(moved);
          throw err;
        }
      }
      setElsewhere(null);
      setForm((f) => ({ ...f, api_key: '' }));
      await onSaved();
    });

  const submit = async (e: FormEvent) => {
    e.preventDefault();
    if (checking) return;
    // Only what differs from the provider the form was filled from; empty fields keep the stored values.
    const changed = (k: 'model' | 'base_url') => (form[k].trim() !== base.p[k] ? form[k].trim() : '');
    const update = { name: p.name, api_key: form.api_key.trim(), model: changed('model'), base_url: changed('base_url') };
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
        {elsewhere && (
          <p className="form-error" role="alert" data-changed-elsewhere={elsewhere.join(' ')}>
            {t('providers.changedElsewhere', { fields: elsewhere.map((f) => t(LABELS[f])).join(', ') })}
          </p>
        )}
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
