export interface ScreenProps {
  // False while the screen's tab is hidden; the screen stays mounted either way.
  active: boolean;
}
