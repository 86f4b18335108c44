// Every text of the console, in French (default) and English.

export type Language = 'fr' | 'en';

export const LANGUAGES: readonly Language[] = ['fr', 'en'];
export const DEFAULT_LANGUAGE: Language = 'fr';

const fr = {
  'app.tagline': 'Environnement de développement IA',
  'tab.dash': 'Dashboard',
  'tab.studio': 'Studio',
  'tab.shell': 'Shell',
  'tab.tests': 'Tests',
  'tab.config': 'Config',
  'tabs.label': 'Écrans',
  'screen.dash.title': 'Tableau de bord',
  'screen.dash.hint': 'Processeur, mémoire, réseau, processus, commandes récentes et consommation de tokens.',
  'screen.studio.title': 'Studio',
  'screen.studio.hint': 'Le chat avec l’assistant, ses outils et ses agents.',
  'screen.shell.title': 'Shell',
  'screen.shell.hint': 'Terminaux locaux et SSH, avec l’assistant shell et l’analyse du système.',
  'screen.tests.title': 'Tests navigateur',
  'screen.tests.hint': 'Les pages connectées et leur console.',
  'screen.config.title': 'Configuration',
  'screen.config.hint': 'Profil, providers IA, terminal, mises à jour, langue et clavier, skills.',
  'screen.coming': 'Cet écran arrive bientôt.',
  'status.shortcuts': 'Raccourcis',
  'status.offline': 'Serveur injoignable',
  'status.layout': 'Clavier',
  'shortcut.switchTab': 'Changer d’onglet',
  'shortcut.refresh': 'Actualiser',
  'shortcut.send': 'Envoyer',
  'shortcut.newline': 'Nouvelle ligne',
  'shortcut.complete': 'Compléter',
  'shortcut.copy': 'Copier',
  'shortcut.paste': 'Coller',
  'shortcut.search': 'Rechercher',
  'shortcut.zoom': 'Zoom',
  'shortcut.zoomReset': 'Taille normale',
  'clock.label': 'Heure',
} as const;

export type TextKey = keyof typeof fr;

const en: Record<TextKey, string> = {
  'app.tagline': 'AI-powered dev environment',
  'tab.dash': 'Dashboard',
  'tab.studio': 'Studio',
  'tab.shell': 'Shell',
  'tab.tests': 'Tests',
  'tab.config': 'Config',
  'tabs.label': 'Screens',
  'screen.dash.title': 'Dashboard',
  'screen.dash.hint': 'CPU, memory, network, processes, recent commands and token usage.',
  'screen.studio.title': 'Studio',
  'screen.studio.hint': 'Chat with the assistant, its tools and its agents.',
  'screen.shell.title': 'Shell',
  'screen.shell.hint': 'Local and SSH terminals, with the shell assistant and the system analysis.',
  'screen.tests.title': 'Browser tests',
  'screen.tests.hint': 'Connected pages and their console.',
  'screen.config.title': 'Configuration',
  'screen.config.hint': 'Profile, AI providers, terminal, updates, language and keyboard, skills.',
  'screen.coming': 'This screen is coming soon.',
  'status.shortcuts': 'Shortcuts',
  'status.offline': 'Server unreachable',
  'status.layout': 'Keyboard',
  'shortcut.switchTab': 'Switch tab',
  'shortcut.refresh': 'Refresh',
  'shortcut.send': 'Send',
  'shortcut.newline': 'New line',
  'shortcut.complete': 'Complete',
  'shortcut.copy': 'Copy',
  'shortcut.paste': 'Paste',
  'shortcut.search': 'Search',
  'shortcut.zoom': 'Zoom',
  'shortcut.zoomReset': 'Reset size',
  'clock.label': 'Time',
};

const dictionaries: Record<Language, Record<TextKey, string>> = { fr, en };

export function isLanguage(value: unknown): value is Language {
  return value === 'fr' || value === 'en';
}

// Returns the text for key; `{name}` placeholders are filled from vars.
export function translate(
  language: Language,
  key: TextKey,
  vars?: Record<string, string | number>,
): string {
  const text = dictionaries[language][key];
  if (!vars) return text;
  return text.replace(/\{(\w+)\}/g, (whole, name: string) =>
    name in vars ? String(vars[name]) : whole,
  );
}

// The locale used for dates and numbers in each language.
export function localeOf(language: Language): string {
  return language === 'fr' ? 'fr-FR' : 'en-US';
}
