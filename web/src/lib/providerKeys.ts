// The state of a provider's API key as the key check reports it.

import { ApiError, errorText } from './api/client';
import type { ProviderCheck } from './api/settings';
import type { ProviderView } from './api/system';

export type KeyState =
  | { kind: 'none' } // no key stored or typed
  | { kind: 'checking' }
  | { kind: 'valid' }
  | { kind: 'refused' } // the provider answered 401 or 403
  | { kind: 'failed'; message: string }; // unreachable, or another answer

export const MASK = '***';

// What a provider's row shows before any check: a stored key is about to be checked.
export function initialKeyState(p: Pick<ProviderView, 'api_key'>): KeyState {
  return p.api_key === MASK ? { kind: 'checking' } : { kind: 'none' };
}

export function keyFailure(error: unknown): KeyState {
  if (error instanceof ApiError && error.status === 401) return { kind: 'refused' };
  return { kind: 'failed', message: errorText(error) };
}

export type Validate = (check: ProviderCheck, signal?: AbortSignal) => Promise<unknown>;

// Runs one key check. An empty key is not sent: it is "none".
export async function checkKey(validate: Validate, check: ProviderCheck, signal?: AbortSignal): Promise<KeyState> {
  if (check.api_key.trim() === '') return { kind: 'none' };
  try {
    await validate({ ...check, api_key: check.api_key.trim() }, signal);
    return { kind: 'valid' };
  } catch (error) {
    return keyFailure(error);
  }
}
