import { useEffect, useState, type ComponentType } from 'react';
import { getInfo } from '../lib/api/system';
import { useApi } from '../lib/api/useApi';
import { Header } from './Header';
import { StatusBar } from './StatusBar';
import { FirstVisit } from '../features/first-visit/components/FirstVisit';
import { needsFirstVisit } from '../features/first-visit/utils/firstVisit';
import { Config } from '../features/config/components/ConfigScreen';
import { Dashboard } from '../features/dashboard/components/DashboardScreen';
import { Shell } from '../features/shell/components/ShellScreen';
import { Studio } from '../features/studio/components/StudioScreen';
import { Tests } from '../features/tests/components/TestsScreen';
import type { ScreenProps } from '../lib/screen';
import { TABS, tabForShortcut, type TabId } from './shortcuts';
import { useUi } from '../lib/ui';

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
