import { useUi } from '../lib/ui';
import { Clock } from './Clock';
import type { Screen, ScreenId } from './screens';
import './Header.css';

interface HeaderProps {
  screens: readonly (Screen & { id: ScreenId })[];
  current: ScreenId;
  onSelect: (id: ScreenId) => void;
  version: string | null;
}

export function Header({ screens, current, onSelect, version }: HeaderProps) {
  const { t } = useUi();
  return (
    <header className="header">
      <div className="brand" title={t('app.tagline')}>
        <img className="brand-logo" src="/orvex.svg" width={28} height={28} alt="" />
        <span className="brand-name">ORVEX</span>
        {version && <span className="brand-version">v{version}</span>}
      </div>
      <nav className="tabs" role="tablist" aria-label={t('tabs.label')}>
        {screens.map(({ id, title, digit, load }) => (
          <button
            key={id}
            id={`tab-${id}`}
            type="button"
            role="tab"
            className="tab"
            aria-selected={id === current}
            aria-controls={`screen-${id}`}
            data-tab={id}
            onClick={() => onSelect(id)}
            // The screen's code starts loading as soon as it is likely to be wanted.
            onPointerEnter={() => void load().catch(() => {})}
            onFocus={() => void load().catch(() => {})}
          >
            {digit !== undefined && <span className="tab-index">{digit}</span>}
            {t(title)}
          </button>
        ))}
      </nav>
      <Clock />
    </header>
  );
}
