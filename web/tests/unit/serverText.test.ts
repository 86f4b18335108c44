import { describe, expect, it } from 'vitest';
import { ApiError } from '../../src/lib/api/client';
import { translate, type Language, type TextKey } from '../../src/lib/i18n';
import { failureText, serverText } from '../../src/lib/serverText';

const tr = (language: Language) => (key: TextKey, vars?: Record<string, string | number>) => translate(language, key, vars);

describe('serverText', () => {
  it.each([
    ['API key not set for minimax', 'clé API manquante pour minimax'],
    ['no active AI provider configured', 'aucun provider IA actif configuré'],
    ['context limit reached, use /clear', 'limite de contexte atteinte, utilisez /clear'],
    ['no update check for pnpm', 'pas de vérification de mise à jour pour pnpm'],
    ['Default Shell', 'Shell par défaut'],
    // Not one of the fixed texts: shown as written.
    ['github api: Get "https://api.github.com/x": Could not resolve host', 'github api: Get "https://api.github.com/x": Could not resolve host'],
    ['API key not set for', 'API key not set for'],
  ])('%j in French is %j', (text, want) => {
    expect(serverText(text, 'fr', tr('fr'))).toBe(want);
  });

  it('leaves every text as it is in English', () => {
    expect(serverText('API key not set for minimax', 'en', tr('en'))).toBe('API key not set for minimax');
    expect(serverText('Default Shell', 'en', tr('en'))).toBe('Default Shell');
  });
});

describe('failureText', () => {
  it.each<[string, unknown, Language, string]>([
    ['no usable provider', new ApiError('API key not set for minimax', 503), 'fr', 'Aucun provider utilisable. (clé API manquante pour minimax)'],
    ['the same in English', new ApiError('API key not set for minimax', 503), 'en', 'No usable provider. (API key not set for minimax)'],
    ['a refusal', new ApiError('max 3 images', 400), 'fr', 'Le serveur a refusé la demande. (max 3 images)'],
    ['an outside service', new ApiError('connection failed: timeout', 502), 'en', 'The outside service did not answer properly. (connection failed: timeout)'],
    ['an unknown status', new ApiError('boom', 500), 'fr', 'Le serveur a rencontré une erreur. (boom)'],
    ['no answer at all', new TypeError('Failed to fetch'), 'fr', 'Le serveur est injoignable. (Failed to fetch)'],
    // An error event of a stream already is the server's sentence.
    ['a stream error', new Error('API error (500): x'), 'fr', 'API error (500): x'],
  ])('%s', (_name, error, language, want) => {
    expect(failureText(error, language, tr(language))).toBe(want);
  });
});
