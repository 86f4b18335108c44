// How full an assistant's context is: a bar with the token count, coloured by level.

import { localeOf } from '../lib/i18n';
import { useUi } from '../lib/ui';
import './Gauge.css';

interface GaugeProps {
  // null until the count is known.
  tokens: number | null;
  max: number;
  level: 'low' | 'mid' | 'high';
  // Where the conversation gets summarized, marked on the bar.
  mark?: number;
  // A label before the bar; without one the gauge is the small kind.
  label?: string;
  title: string;
}

export function Gauge({ tokens, max, level, mark, label, title }: GaugeProps) {
  const { t, language } = useUi();
  const fmt = (n: number) => n.toLocaleString(localeOf(language));
  const pct = tokens === null ? 0 : Math.min(100, (tokens / max) * 100);
  return (
    <div className={`gauge gauge-${level}${label === undefined ? ' gauge-small' : ''}`} title={title}>
      {label !== undefined && <span className="gauge-label">{label}</span>}
      <div className="gauge-bar" role="meter" aria-valuemin={0} aria-valuemax={max} aria-valuenow={tokens ?? 0} aria-label={t('studio.context')}>
        <div className="gauge-fill" style={{ width: `${pct}%` }} />
        {mark !== undefined && <div className="gauge-mark" style={{ left: `${Math.min(100, (mark / max) * 100)}%` }} />}
      </div>
      <span className="gauge-text">
        {tokens === null ? (
          '…'
        ) : (
          <>
            {fmt(tokens)} / {fmt(max)}
          </>
        )}
      </span>
    </div>
  );
}
