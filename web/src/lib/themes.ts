// The console's colour themes. The profile's `theme` preference picks one; any other value
// (the default profile says "charm", a prompt theme) gives the default.

export const UI_THEMES = ['cyberpunk-red', 'cyberpunk-pink', 'midnight-blue', 'matrix-green'] as const;
export type UiTheme = (typeof UI_THEMES)[number];
export const DEFAULT_UI_THEME: UiTheme = 'cyberpunk-red';

export function isUiTheme(value: unknown): value is UiTheme {
  return typeof value === 'string' && (UI_THEMES as readonly string[]).includes(value);
}

export function uiTheme(preference: unknown): UiTheme {
  return isUiTheme(preference) ? preference : DEFAULT_UI_THEME;
}

// The style sheet keys its colours on the root element's data-theme attribute.
export function applyUiTheme(theme: UiTheme, root: { dataset: DOMStringMap } | undefined): void {
  if (root) root.dataset.theme = theme;
}
