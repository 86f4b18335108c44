// The set-up sequence shown to a profile without a name whose pseudo is empty or still the
// default one: its pages, the answers kept across Back and Next, and what is saved from them.

import { errorText } from '../../../lib/api/client';
import type { ToolStatus } from '../../../lib/api/env';
import type { PreferencesUpdate, ProfileUpdate, ProviderCheck } from '../../../lib/api/settings';
import type { ProviderUpdate } from '../../../lib/api/system';
import { DEFAULT_LANGUAGE, type Language } from '../../../lib/i18n';
import { DEFAULT_KEYBOARD, type KeyboardLayout } from '../../../lib/keyboard';
import { checkKey, type KeyState, type Validate } from '../../../lib/providerKeys';

export const PAGES = ['welcome', 'name', 'language', 'keyboard', 'keys', 'editor', 'done'] as const;
export type Page = (typeof PAGES)[number];

export const DEFAULT_EDITORS = ['vim', 'nvim', 'vscode', 'emacs', 'nano', 'helix'];

export interface Answers {
  name: string;
  language: Language;
  keyboard: KeyboardLayout;
  minimaxKey: string;
  mimoKey: string;
  editor: string;
}

export interface VisitState {
  page: number;
  answers: Answers;
  // Why Next did not move on.
  error: 'nameRequired' | null;
}

export type VisitAction =
  | { type: 'set'; answers: Partial<Answers> }
  | { type: 'next' }
  | { type: 'back' };

// The pseudo of the configuration a fresh install writes: it does not mean anyone chose it.
export const DEFAULT_PSEUDO = 'orvex';

export function needsFirstVisit(profile: { name?: string; pseudo?: string } | undefined | null): boolean {
  if (!profile || profile.name?.trim()) return false;
  const pseudo = profile.pseudo?.trim() ?? '';
  return pseudo === '' || pseudo === DEFAULT_PSEUDO;
}

export function initialVisit(language: Language = DEFAULT_LANGUAGE, keyboard: KeyboardLayout = DEFAULT_KEYBOARD): VisitState {
  return {
    page: 0,
    answers: { name: '', language, keyboard, minimaxKey: '', mimoKey: '', editor: '' },
    error: null,
  };
}

export function pageOf(state: VisitState): Page {
  return PAGES[state.page]!;
}

// Back and Next move one page and keep every answer; Next leaves the name page only with a name.
export function visitReducer(state: VisitState, action: VisitAction): VisitState {
  switch (action.type) {
    case 'set':
      return { ...state, answers: { ...state.answers, ...action.answers }, error: null };
    case 'back':
      return { ...state, page: Math.max(0, state.page - 1), error: null };
    case 'next':
      if (pageOf(state) === 'name' && state.answers.name.trim() === '') return { ...state, error: 'nameRequired' };
      return { ...state, page: Math.min(PAGES.length - 1, state.page + 1), error: null };
  }
}

// The first word of the name, or "user".
export function pseudoFrom(name: string): string {
  return name.trim().split(/\s+/)[0] || 'user';
}

export interface KeysApi {
  validate: Validate;
  save: (update: ProviderUpdate) => Promise<unknown>;
}

export interface KeysOutcome {
  minimax: KeyState;
  mimo: KeyState;
  // Every typed key was accepted and saved.
  ok: boolean;
}

// Each typed key is checked, then saved under its provider when accepted: MiniMax as the active
// provider, MiMo active only when no MiniMax key was typed. An empty field is left alone.
export async function saveKeys(answers: Pick<Answers, 'minimaxKey' | 'mimoKey'>, api: KeysApi): Promise<KeysOutcome> {
  const minimaxTyped = answers.minimaxKey.trim() !== '';
  const one = async (name: string, key: string, active: boolean | undefined): Promise<KeyState> => {
    const check: ProviderCheck = { name, api_key: key };
    const state = await checkKey(api.validate, check);
    if (state.kind !== 'valid') return state;
    try {
      await api.save(active === undefined ? { name, api_key: key.trim() } : { name, api_key: key.trim(), active });
      return state;
    } catch (error) {
      return { kind: 'failed', message: errorText(error) };
    }
  };
  const minimax = await one('minimax', answers.minimaxKey, true);
  const mimo = await one('mimo', answers.mimoKey, minimaxTyped ? undefined : true);
  const fine = (s: KeyState) => s.kind === 'valid' || s.kind === 'none';
  return { minimax, mimo, ok: fine(minimax) && fine(mimo) };
}

// The editor names in the assistant's answer: comma- or line-separated, with Markdown marks,
// list bullets and a closing full stop taken off; repeated names kept once.
export function editorsFromAnswer(text: string): string[] {
  const seen = new Set<string>();
  const names: string[] = [];
  for (const part of text.split(/[,\n;]/)) {
    const name = part
      .trim()
      .replace(/^([-*•]|\d+[.)])\s+/, '')
      .replace(/[`*_"']/g, '')
      .replace(/\.$/, '')
      .trim();
    if (name === '' || name.length > 40) continue;
    const key = name.toLowerCase();
    if (seen.has(key)) continue;
    seen.add(key);
    names.push(name);
  }
  return names;
}

export type EditorSource = 'assistant' | 'scan' | 'default';

// The assistant's list first; when it fails or names nothing, the editors the scan found;
// then the default list.
export async function findEditors(
  ask: () => Promise<string>,
  scan: () => Promise<{ editors: ToolStatus[] | null }>,
): Promise<{ editors: string[]; source: EditorSource }> {
  try {
    const editors = editorsFromAnswer(await ask());
    if (editors.length > 0) return { editors, source: 'assistant' };
  } catch {
    // the scan below
  }
  try {
    const { editors } = await scan();
    const names = (editors ?? []).filter((e) => e.installed !== false && e.name).map((e) => e.name);
    if (names.length > 0) return { editors: [...new Set(names)], source: 'scan' };
  } catch {
    // the default list
  }
  return { editors: DEFAULT_EDITORS, source: 'default' };
}

// What the last page saves: the profile, then the preferences.
export function finalRecords(answers: Answers): { profile: ProfileUpdate; preferences: PreferencesUpdate } {
  const name = answers.name.trim();
  return {
    profile: { name, pseudo: pseudoFrom(name), preferences: { editor: answers.editor } },
    preferences: { language: answers.language, keyboard_layout: answers.keyboard },
  };
}
