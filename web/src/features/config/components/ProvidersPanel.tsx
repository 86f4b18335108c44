// The AI providers: key, model and base address of each, which one is active, and whether the
// stored key works (every stored key is checked when the panel opens).

import { useCallback, useEffect, useState, type FormEvent } from 'react';
import { validateProvider } from '../../../lib/api/settings';
import { getProviders, saveProvider, type ProviderUpdate, type ProviderView } from '../../../lib/api/system';
import { useUi } from '../../../lib/ui';
import { checkKey, initialKeyState, MASK, type KeyState } from '../../../lib/providerKeys';
import { KeyStatus } from '../../../components/KeyStatus';
import { SaveState, useSaveState } from './SaveState';

export function ProvidersPanel() {
  const { t } = useUi();
  const [providers, setProviders] = useState<ProviderView[] | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [keys, setKeys] = useState<Record<string, KeyState>>({});

  const check = useCallback((p: ProviderView, signal?: AbortSignal) => {
    setKeys((k) => ({ ...k, [p.name]: initialKeyState(p) }));
    if (p.api_key !== MASK) return;
    void checkKey(validateProvider, { name: p.name, api_key: MASK, model: p.model, base_url: p.base_url }, signal).then(
      (state) => {
        if (!signal?.aborted) setKeys((k) => ({ ...k, [p.name]: state }));
      },
    );
  }, []);

  const load = useCallback(async (signal?: AbortSignal) => {
    try {
      const { providers } = await getProviders(signal);
      if (signal?.aborted) return null;
      setProviders(providers);
      setError(null);
      return providers;
    } catch (err) {
      if (!signal?.aborted) setError((err as Error)?.message ?? String(err));
      return null;
    }
  }, []);

  useEffect(() => {
    const controller = new AbortController();
    void load(controller.signal).then((list) => list?.forEach((p) => check(p, controller.signal)));
    return () => controller.abort();
  }, [load, check]);

  if (error) return <p className="form-error">{t('config.loadFailed', { error })}</p>;
  if (!providers) return <p className="muted">{t('config.loading')}</p>;

  const saved = async (name: string) => {
    const list = await load();
    const p = list?.find((x) => x.name === name);
    if (p) check(p);
  };

  return (
    <ul className="providers">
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

function ProviderCard({ provider: p, keyState, onSaved }: CardProps) {
  const { t } = useUi();
  const [form, setForm] = useState({ api_key: '', model: p.model, base_url: p.base_url });
  const [save, run] = useSaveState();

  const store = (update: ProviderUpdate) =>
    run(async () => {
      await saveProvider(update);
      setForm((f) => ({ ...f, api_key: '' }));
      await onSaved();
    });

  const submit = (e: FormEvent) => {
    e.preventDefault();
    void store({ name: p.name, api_key: form.api_key.trim(), model: form.model.trim(), base_url: form.base_url.trim() });
  };

  const field = (k: keyof typeof form) => ({
    value: form[k],
    name: k,
    onChange: (e: { target: { value: string } }) => setForm((f) => ({ ...f, [k]: e.target.value })),
  });

  return (
    <li className={`provider${p.active ? ' provider-active' : ''}`} data-provider={p.name}>
      <form onSubmit={submit} className="provider-form">
        <div className="provider-head">
          <span className="provider-name">{p.name}</span>
          {p.active ? (
            <span className="badge badge-active">{t('providers.active')}</span>
          ) : (
            <button type="button" className="btn btn-small" name="activate" onClick={() => void store({ name: p.name, active: true })}>
              {t('providers.activate')}
            </button>
          )}
          <KeyStatus state={keyState} />
        </div>
        <label>
          {t('providers.key')}
          <input
            {...field('api_key')}
            type="password"
            autoComplete="off"
            placeholder={p.api_key === MASK ? t('providers.keyKept') : ''}
          />
        </label>
        <label>
          {t('providers.model')}
          <input {...field('model')} />
        </label>
        <label>
          {t('providers.baseUrl')}
          <input {...field('base_url')} placeholder={t('providers.baseUrlDefault')} />
        </label>
        <div className="row-end">
          <SaveState state={save} />
          <button type="submit" className="btn btn-primary" disabled={save.kind === 'saving'}>
            {t('config.save')}
          </button>
        </div>
      </form>
    </li>
  );
}
