import { useEffect, useState } from 'react';
import { localeOf } from '../lib/i18n';
import { useUi } from '../lib/ui';

export function Clock() {
  const { language, t } = useUi();
  const [now, setNow] = useState(() => new Date());

  useEffect(() => {
    const id = window.setInterval(() => setNow(new Date()), 1000);
    return () => window.clearInterval(id);
  }, []);

  return (
    <time className="clock" dateTime={now.toISOString()} aria-label={t('clock.label')}>
      {now.toLocaleTimeString(localeOf(language), { hour: '2-digit', minute: '2-digit', second: '2-digit' })}
    </time>
  );
}
