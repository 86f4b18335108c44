// The screens of the console, in tab order. The header, the screen shortcut, the status bar and
// the addresses are all read from this one list: a new screen is one entry here.

import type { QueryClient } from '@tanstack/react-query';
import { lazy, type ComponentType, type LazyExoticComponent } from 'react';
import { prefetchStudio } from '../features/studio/api/history';
import type { TextKey } from '../lib/i18n';
import type { Address } from '../lib/router';
import type { ScreenProps } from '../lib/screen';
import { shortcutDigit, switchShortcut, type Shortcut, type ShortcutEvent } from './shortcuts';

interface ScreenDef {
  // The first segment of the screen's addresses (`#/<id>/...`) and the key of its tab.
  id: string;
  title: TextKey;
  // Ctrl (or Cmd) plus this digit shows the screen. Digits run from 1 without a gap.
  digit?: number;
  // The screen's chunk, fetched the first time the screen is shown.
  load: () => Promise<ComponentType<ScreenProps>>;
  // What the status bar lists on this screen, after the screen shortcut.
  shortcuts: readonly Shortcut[];
  // Requests worth starting with the chunk when the console opens on this screen.
  prefetch?: (client: QueryClient) => void;
  // False for a screen reached from another one rather than from a tab of the header.
  tab?: false;
}

export interface Screen extends ScreenDef {
  Component: LazyExoticComponent<ComponentType<ScreenProps>>;
}

const DEFS = [
  {
    id: 'dash',
    title: 'tab.dash',
    digit: 1,
    load: () => import('../features/dashboard/components/DashboardScreen').then((m) => m.DashboardScreen),
    shortcuts: [{ keys: ['Mod', 'R'], label: 'shortcut.refresh' }],
  },
  {
    id: 'studio',
    title: 'tab.studio',
    digit: 2,
    load: () => import('../features/studio/components/StudioScreen').then((m) => m.StudioScreen),
    shortcuts: [
      { keys: ['Enter'], label: 'shortcut.send' },
      { keys: ['Shift', 'Enter'], label: 'shortcut.newline' },
      { keys: ['Tab'], label: 'shortcut.complete' },
    ],
    prefetch: prefetchStudio,
  },
  {
    id: 'shell',
    title: 'tab.shell',
    digit: 3,
    load: () => import('../features/shell/components/ShellScreen').then((m) => m.ShellScreen),
    shortcuts: [
      { keys: ['Mod', 'Shift', 'C'], label: 'shortcut.copy' },
      { keys: ['Mod', 'Shift', 'V'], label: 'shortcut.paste' },
      { keys: ['Mod', 'Shift', 'F'], label: 'shortcut.search' },
      { keys: ['Mod', '+ / -'], label: 'shortcut.zoom' },
      { keys: ['Mod', '0'], label: 'shortcut.zoomReset' },
    ],
  },
  {
    id: 'tests',
    title: 'tab.tests',
    digit: 4,
    load: () => import('../features/tests/components/TestsScreen').then((m) => m.TestsScreen),
    shortcuts: [],
  },
  {
    id: 'config',
    title: 'tab.config',
    digit: 5,
    load: () => import('../features/config/components/ConfigScreen').then((m) => m.ConfigScreen),
    shortcuts: [],
  },
  { id: 'workflows', title: 'tab.workflows', tab: false, load: () => import('../features/workflows/components/WorkflowsScreen').then((m) => m.WorkflowsScreen), shortcuts: [] },
] as const satisfies readonly ScreenDef[];

export type ScreenId = (typeof DEFS)[number]['id'];

export const SCREENS: readonly (Screen & { id: ScreenId })[] = DEFS.map((d) => ({
  ...d,
  Component: lazy(() => d.load().then((c) => ({ default: c }))),
}));

export const DEFAULT_SCREEN: ScreenId = 'dash';

export const SWITCH_SCREEN = switchShortcut(SCREENS.filter((s) => s.digit !== undefined).length);

// The screen an address names and the rest of the address; an address that names no screen
// shows the default one.
export function screenFor(address: Address): { screen: Screen & { id: ScreenId }; path: Address } {
  const found = SCREENS.find((s) => s.id === address[0]);
  if (found) return { screen: found, path: address.slice(1) };
  return { screen: SCREENS.find((s) => s.id === DEFAULT_SCREEN)!, path: [] };
}

// The screen of a Ctrl/Cmd+digit key press, if any.
export function tabForShortcut(e: ShortcutEvent): ScreenId | null {
  const digit = shortcutDigit(e);
  if (digit === null) return null;
  return SCREENS.find((s) => s.digit === digit)?.id ?? null;
}
