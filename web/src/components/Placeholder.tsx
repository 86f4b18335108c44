import type { TextKey } from '../lib/i18n';
import { useUi } from '../lib/ui';
import './Placeholder.css';

export function Placeholder({ title, hint }: { title: TextKey; hint: TextKey }) {
  const { t } = useUi();
  return (
    <div className="placeholder">
      <img className="placeholder-mark" src="/orvex.svg" width={56} height={56} alt="" />
      <h1>{t(title)}</h1>
      <p>{t(hint)}</p>
      <p className="placeholder-coming">{t('screen.coming')}</p>
    </div>
  );
}
