// The frame around the screens: header, the screens themselves and the status bar, or the
// first-visit sequence for a profile that nobody has filled in yet. Which of the two is decided
// once, from the first configuration read: a name emptied later in the Profile panel does not
// throw the user into the sequence in the middle of their work.

import { useQuery } from '@tanstack/react-query';
import { lazy, Suspense, useEffect, useMemo, useRef, useState } from 'react';
import { needsFirstVisit } from '../features/first-visit/utils/firstVisit';
import { infoQuery } from '../lib/api/system';
import { navigate, useAddress, type Address } from '../lib/router';
import { useUi } from '../lib/ui';
import { Header } from './Header';
import { screenFor, SCREENS, SWITCH_SCREEN, tabForShortcut, type ScreenId } from './screens';
import { StatusBar } from './StatusBar';
import './App.css';

const FirstVisit = lazy(() => import('../features/first-visit/components/FirstVisit').then((m) => ({ default: m.FirstVisit })));

export function App() {
  const address = useAddress();
  const { screen, path } = useMemo(() => screenFor(address), [address]);
  const info = useQuery(infoQuery);
  const version = info.data?.version ?? null;
  const offline = info.status === 'error';
  const { config, reloadConfig } = useUi();
  // Null until the configuration has been read; false once the sequence has saved.
  const [firstVisit, setFirstVisit] = useState<boolean | null>(null);
  if (firstVisit === null && config) setFirstVisit(needsFirstVisit(config.profile));

  // A screen is mounted the first time it is shown and stays mounted; a hidden one keeps the
  // address it was last shown with, and its tab goes back there.
  const [shown, setShown] = useState<ReadonlySet<ScreenId>>(() => new Set([screen.id]));
  if (!shown.has(screen.id)) setShown(new Set(shown).add(screen.id));
  const paths = useRef<Partial<Record<ScreenId, Address>>>({});
  paths.current[screen.id] = path;
  const current = useRef(screen.id);
  current.current = screen.id;
  // The tab of the screen shown (or its digit) changes nothing: no step of Back either.
  const show = (id: ScreenId) => id !== current.current && navigate([id, ...(paths.current[id] ?? [])]);

  useEffect(() => {
    if (firstVisit) return;
    const onKey = (e: KeyboardEvent) => {
      const next = tabForShortcut(e);
      if (next) {
        e.preventDefault();
        show(next);
      }
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [firstVisit]);

  if (firstVisit) {
    return (
      <Suspense fallback={null}>
        <FirstVisit
          onDone={() => {
            setFirstVisit(false);
            reloadConfig();
          }}
        />
      </Suspense>
    );
  }

  return (
    <div className="app">
      <Header screens={SCREENS} current={screen.id} onSelect={show} version={version} />
      <main className="screens">
        {SCREENS.map(({ id, Component }) => (
          <section key={id} id={`screen-${id}`} className="screen" role="tabpanel" aria-labelledby={`tab-${id}`} hidden={id !== screen.id}>
            {/* Mounted before its screen is, so that showing the screen waits for its code
                (see useAddress) instead of drawing the fallback. */}
            <Suspense fallback={null}>{shown.has(id) && <Component active={id === screen.id} path={paths.current[id] ?? []} />}</Suspense>
          </section>
        ))}
      </main>
      <StatusBar shortcuts={[SWITCH_SCREEN, ...screen.shortcuts]} offline={offline} />
    </div>
  );
}
