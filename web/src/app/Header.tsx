import { TABS, type TabId } from './shortcuts';
import { useUi } from '../lib/ui';
import { Clock } from './Clock';

interface HeaderProps {
  tab: TabId;
  onTab: (tab: TabId) => void;
  version: string | null;
}

export function Header({ tab, onTab, version }: HeaderProps) {
  const { t } = useUi();
  return (
    <header className="header">
      <div className="brand" title={t('app.tagline')}>
        <img className="brand-logo" src="/orvex.svg" width={28} height={28} alt="" />
        <span className="brand-name">ORVEX</span>
        {version && <span className="brand-version">v{version}</span>}
      </div>
      <nav className="tabs" role="tablist" aria-label={t('tabs.label')}>
        {TABS.map((id, i) => (
          <button
            key={id}
            id={`tab-${id}`}
            type="button"
            role="tab"
            className="tab"
            aria-selected={id === tab}
            aria-controls={`screen-${id}`}
            data-tab={id}
            onClick={() => onTab(id)}
          >
            <span className="tab-index">{i + 1}</span>
            {t(`tab.${id}`)}
          </button>
        ))}
      </nav>
      <Clock />
    </header>
  );
}
