// One load graph: the last samples as a line over a filled area, drawn in plain SVG (four small
// graphs need no chart library, and this keeps the Dashboard's chunk small).

import { useUi } from '../../../lib/ui';
import { graphPoints, graphTop } from '../utils/dashboard';

const W = 300;
const H = 80;

interface GraphProps {
  id: string;
  label: string;
  samples: readonly number[];
  // A fixed top (100 for percentages); without one the largest sample.
  top?: number;
  format: (v: number) => string;
}

export function Graph({ id, label, samples, top, format }: GraphProps) {
  const { t } = useUi();
  const last = samples.at(-1);
  const max = graphTop(samples, top);
  const points = graphPoints(samples, max, W, H);
  return (
    <figure className="dash-graph" data-graph={id} data-samples={samples.length}>
      <figcaption>
        <span>{label}</span>
        {top === undefined && samples.length >= 2 && <span className="dash-graph-top">{t('dash.graphTop', { top: format(max) })}</span>}
        <strong>{last === undefined ? '–' : format(last)}</strong>
      </figcaption>
      {samples.length < 2 ? (
        <p className="dash-collecting">{t('dash.collecting')}</p>
      ) : (
        <svg viewBox={`0 0 ${W} ${H}`} preserveAspectRatio="none" role="img" aria-label={t('dash.graphLabel', { name: label, top: format(max) })}>
          <polygon className="dash-graph-area" points={`0,${H} ${points} ${W},${H}`} />
          <polyline className="dash-graph-line" points={points} vectorEffect="non-scaling-stroke" />
        </svg>
      )}
    </figure>
  );
}
