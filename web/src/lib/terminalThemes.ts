// The terminal's colour themes, by the key the settings store (`system` is the default one).

export interface TermTheme {
  background: string;
  foreground: string;
  cursor: string;
  black: string;
  red: string;
  green: string;
  yellow: string;
  blue: string;
  magenta: string;
  cyan: string;
  white: string;
}

const t = (...c: string[]): TermTheme => ({
  background: c[0]!,
  foreground: c[1]!,
  cursor: c[2]!,
  black: c[3]!,
  red: c[4]!,
  green: c[5]!,
  yellow: c[6]!,
  blue: c[7]!,
  magenta: c[8]!,
  cyan: c[9]!,
  white: c[10]!,
});

export const TERMINAL_THEMES: Record<string, TermTheme> = {
  default: t('#0A0A0C', '#EAE0E2', '#FF0033', '#0A0A0C', '#FF0033', '#00E676', '#FFD740', '#448AFF', '#FF1A5E', '#00BCD4', '#EAE0E2'),
  monokai: t('#272822', '#F8F8F2', '#F8F8F0', '#272822', '#F92672', '#A6E22E', '#E6DB74', '#66D9EF', '#AE81FF', '#A1EFE4', '#F8F8F2'),
  gruvbox: t('#282828', '#EBDBB2', '#FB4934', '#282828', '#CC241D', '#98971A', '#D79921', '#458588', '#B16286', '#689D6A', '#EBDBB2'),
  nord: t('#2E3440', '#D8DEE9', '#D8DEE9', '#2E3440', '#BF616A', '#A3BE8C', '#EBCB8B', '#81A1C1', '#B48EAD', '#88C0D0', '#D8DEE9'),
  'solarized-dark': t('#002B36', '#839496', '#D33682', '#002B36', '#DC322F', '#859900', '#B58900', '#268BD2', '#D33682', '#2AA198', '#FDF6E3'),
  dracula: t('#282A36', '#F8F8F2', '#F8F8F2', '#282A36', '#FF5555', '#50FA7B', '#F1FA8C', '#BD93F9', '#FF79C6', '#8BE9FD', '#F8F8F2'),
};

export function terminalTheme(key: string | undefined): TermTheme {
  return TERMINAL_THEMES[key ?? ''] ?? TERMINAL_THEMES.default!;
}

export const DEFAULT_FONT_SIZE = 14;
export const FONT_FAMILY = "'JetBrains Mono', 'Fira Code', 'Cascadia Code', Menlo, Consolas, 'DejaVu Sans Mono', monospace";
// Zoom steps of two points each.
export const ZOOM_MIN = -8;
export const ZOOM_MAX = 10;

export const MIN_FONT_SIZE = 6;

export function clampZoom(step: number): number {
  return Math.min(ZOOM_MAX, Math.max(ZOOM_MIN, step));
}

// Two points per step, never below MIN_FONT_SIZE.
export function zoomedSize(base: number, step: number): number {
  return Math.max(MIN_FONT_SIZE, base + 2 * clampZoom(step));
}
