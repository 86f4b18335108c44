import { useUi } from '../lib/ui';
import type { KeyState } from '../lib/providerKeys';
import './KeyStatus.css';

// The badge of a key check's state.
export function KeyStatus({ state }: { state: KeyState }) {
  const { t, server } = useUi();
  const text =
    state.kind === 'failed' ? t('key.failed', { error: server(state.message) }) : t(`key.${state.kind}`);
  return (
    <span className={`key-status key-${state.kind}`} data-key-state={state.kind} role={state.kind === 'checking' ? undefined : 'status'}>
      {text}
    </span>
  );
}
