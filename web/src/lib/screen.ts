import type { Address } from './router';

// What every screen of the console is given.
export interface ScreenProps {
  // False while the screen's tab is hidden; the screen stays mounted either way.
  active: boolean;
  // The rest of the address after the screen's own segment: ['providers'] for
  // `#/config/providers`. A hidden screen keeps the one it was last shown with.
  path: Address;
}
