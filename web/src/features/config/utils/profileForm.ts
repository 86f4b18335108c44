// The profile form against the profile it was based on: the save sends only what the user
// changed, and when another window (or the assistant) changed the profile meanwhile, the form
// moves onto the new profile without losing the user's own edits.

import type { ProfileUpdate } from '../../../lib/api/settings';
import type { Profile } from '../../../lib/api/system';
import { isUiTheme, uiTheme } from '../../../lib/themes';

export interface ProfileForm {
  name: string;
  pseudo: string;
  email: string;
  languages: string;
  editor: string;
  shell: string;
  default_ai: string;
  theme: string;
  auto_update: boolean;
  check_on_start: boolean;
  // A stored theme that is not one of the console's (the default "charm") is kept unless the
  // user picks one.
  keepTheme: boolean;
}

export type ProfileField = Exclude<keyof ProfileForm, 'keepTheme'>;

// In the order of the form.
export const PROFILE_FIELDS: readonly ProfileField[] = [
  'name',
  'pseudo',
  'email',
  'languages',
  'editor',
  'shell',
  'default_ai',
  'theme',
  'auto_update',
  'check_on_start',
];

const PREFERENCE_FIELDS = new Set<ProfileField>(['editor', 'shell', 'default_ai', 'theme', 'auto_update', 'check_on_start']);

export function profileForm(p: Profile): ProfileForm {
  return {
    name: p.name ?? '',
    pseudo: p.pseudo ?? '',
    email: p.email ?? '',
    languages: (p.languages ?? []).join(', '),
    editor: p.preferences?.editor ?? '',
    shell: p.preferences?.shell ?? '',
    default_ai: p.preferences?.default_ai ?? '',
    theme: uiTheme(p.preferences?.theme),
    auto_update: p.preferences?.auto_update ?? true,
    check_on_start: p.preferences?.check_on_start ?? true,
    keepTheme: !isUiTheme(p.preferences?.theme),
  };
}

function languageList(text: string): string[] {
  return text
    .split(',')
    .map((l) => l.trim())
    .filter((l) => l !== '');
}

// The value a field saves as, so that "go,ts" and "go, ts " count as the same.
function saved(form: ProfileForm, field: ProfileField): string | boolean {
  const v = form[field];
  if (field === 'languages') return languageList(v as string).join(',');
  return typeof v === 'string' ? v.trim() : v;
}

function differs(a: ProfileForm, b: ProfileForm, field: ProfileField): boolean {
  if (field === 'theme' && a.keepTheme && b.keepTheme) return false;
  if (field === 'theme') return a.keepTheme !== b.keepTheme || a.theme !== b.theme;
  return saved(a, field) !== saved(b, field);
}

// The fields whose values differ between two forms.
export function changedFields(from: ProfileForm, to: ProfileForm): ProfileField[] {
  return PROFILE_FIELDS.filter((f) => differs(from, to, f));
}

// The body of a save: only the fields changed since base (null when there is none).
export function profilePatch(base: ProfileForm, form: ProfileForm): ProfileUpdate | null {
  const fields = changedFields(base, form);
  if (fields.length === 0) return null;
  const patch: ProfileUpdate = {};
  const prefs: NonNullable<ProfileUpdate['preferences']> = {};
  for (const f of fields) {
    if (f === 'languages') patch.languages = languageList(form.languages);
    else if (f === 'theme') {
      if (!form.keepTheme) prefs.theme = form.theme;
    } else if (PREFERENCE_FIELDS.has(f)) Object.assign(prefs, { [f]: saved(form, f) });
    else Object.assign(patch, { [f]: saved(form, f) });
  }
  if (Object.keys(prefs).length > 0) patch.preferences = prefs;
  return Object.keys(patch).length > 0 ? patch : null;
}

// The form moved onto fresh (the profile as it now stands): the fields the user changed since
// base keep the user's values, the others take fresh's. `elsewhere` lists the fields that
// changed under the form; `clashes` those of them the user changed too.
export function rebaseProfile(
  base: ProfileForm,
  form: ProfileForm,
  fresh: ProfileForm,
): { form: ProfileForm; elsewhere: ProfileField[]; clashes: ProfileField[] } {
  const mine = new Set(changedFields(base, form));
  const elsewhere = changedFields(base, fresh);
  const next: ProfileForm = { ...fresh };
  for (const f of mine) {
    Object.assign(next, { [f]: form[f] });
    if (f === 'theme') next.keepTheme = form.keepTheme;
  }
  return { form: next, elsewhere, clashes: elsewhere.filter((f) => mine.has(f)) };
}
