import { useEffect, useState, type ComponentType } from 'react';
import { getInfo } from './api/system';
import { useApi } from './api/useApi';
import { Header } from './components/Header';
import { StatusBar } from './components/StatusBar';
import { FirstVisit } from './config/FirstVisit';
import { needsFirstVisit } from './config/firstVisit';
import { Config } from './screens/Config';
import { Dashboard } from './screens/Dashboard';
import { Shell } from './screens/Shell';
import { Studio } from './screens/Studio';
import { Tests } from './screens/Tests';
import type { ScreenProps } from './screens/types';
import { TABS, tabForShortcut, type TabId } from './shortcuts';
import { useUi } from './ui';

const SCREENS: Record<TabId, ComponentType<ScreenProps>> = {
  dash: Dashboard,
  studio: Studio,
  shell: Shell,
  tests: Tests,
  config: Config,
};

export function App() {
  const [tab, setTab] = useState<TabId>('dash');
  const info = useApi(getInfo);
  const version = info.status === 'ok' ? info.data.version : null;
  const offline = info.status === 'failed';
  const { config, reloadConfig } = useUi();
  // Set once the sequence has saved, so that it does not come back while the new profile loads.
  const [welcomed, setWelcomed] = useState(false);
  const firstVisit = !welcomed && needsFirstVisit(config?.profile);

  useEffect(() => {
    if (firstVisit) return;
    const onKey = (e: KeyboardEvent) => {
      const next = tabForShortcut(e);
      if (next) {
        e.preventDefault();
        setTab(next);
      }
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [firstVisit]);

  if (firstVisit) {
    return (
      <FirstVisit
        onDone={() => {
          setWelcomed(true);
          reloadConfig();
        }}
      />
    );
  }

  return (
    <div className="app">
      <Header tab={tab} onTab={setTab} version={version} />
      <main className="screens">
        {TABS.map((id) => {
          const Screen = SCREENS[id];
          return (
            <section
              key={id}
              id={`screen-${id}`}
              className="screen"
              role="tabpanel"
              aria-labelledby={`tab-${id}`}
              hidden={id !== tab}
            >
              <Screen active={id === tab} />
            </section>
          );
        })}
      </main>
      <StatusBar tab={tab} offline={offline} />
    </div>
  );
}
