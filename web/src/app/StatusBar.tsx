import { Fragment } from 'react';
import { comboNames, LAYOUTS } from '../lib/keyboard';
import type { Shortcut } from './shortcuts';
import { useUi } from '../lib/ui';
import './StatusBar.css';

interface StatusBarProps {
  shortcuts: readonly Shortcut[];
  offline: boolean;
}

export function StatusBar({ shortcuts, offline }: StatusBarProps) {
  const { keyboard, mac, t } = useUi();
  const layout = LAYOUTS[keyboard];
  return (
    <footer className="statusbar">
      <ul className="shortcuts" aria-label={t('status.shortcuts')}>
        {shortcuts.map((s) => (
          <li key={s.label} className="shortcut">
            <span className="combo">
              {comboNames(keyboard, s.keys, mac).map((name, i) => (
                <Fragment key={i}>
                  {i > 0 && <span className="plus">+</span>}
                  <kbd>{name}</kbd>
                </Fragment>
              ))}
            </span>
            <span className="shortcut-label">{t(s.label)}</span>
          </li>
        ))}
      </ul>
      <div className="status-right">
        {offline && <span className="status-offline">{t('status.offline')}</span>}
        <span className="status-layout" title={t('status.layout')}>
          {layout.label} · {layout.locale}
        </span>
      </div>
    </footer>
  );
}
