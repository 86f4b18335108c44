// The skills of the store, each deployed to its agents or removed from them.

import { useQuery } from '@tanstack/react-query';
import { useState } from 'react';
import { deploySkill, undeploySkill } from '../../../lib/api/skills';
import { useUi } from '../../../lib/ui';
import { skillsQuery } from '../api/queries';
import './SkillsPanel.css';

export function SkillsPanel() {
  const { t, fail } = useUi();
  const query = useQuery(skillsQuery);
  const [failure, setFailure] = useState<string | null>(null);
  const [busy, setBusy] = useState<string | null>(null);

  // The list is read again also after a failure: a deployment can stop half-way.
  const act = async (name: string, deploy: boolean) => {
    setBusy(name);
    let failed: string | null = null;
    try {
      await (deploy ? deploySkill(name) : undeploySkill(name));
    } catch (err) {
      failed = fail(err);
    }
    await query.refetch();
    setFailure(failed);
    setBusy(null);
  };

  const error = failure ?? (query.isError ? fail(query.error) : null);
  const skills = query.data ?? null;
  return (
    <div className="skills">
      {error && (
        <p className="form-error" role="alert">
          {t('config.actionFailed', { error })}
        </p>
      )}
      {skills === null ? (
        !error && <p className="muted">{t('config.loading')}</p>
      ) : skills.length === 0 ? (
        <p className="muted">{t('skills.none')}</p>
      ) : (
        <ul className="skill-list card-list">
          {skills.map((s) => (
            <li
              key={s.name}
              className="skill"
              data-skill={s.name}
              data-deployed={s.deployed ? 'true' : 'false'}
              data-out-of-date={s.out_of_date ? 'true' : 'false'}
            >
              <div className="skill-text">
                <span className="skill-name">{s.name}</span>
                {s.version && <span className="muted"> v{s.version}</span>}
                <p className="muted">{s.description}</p>
              </div>
              <span className={`badge${s.deployed ? ' badge-active' : ''}`}>
                {s.deployed ? t('skills.deployed', { target: s.target || '—' }) : t('skills.notDeployed')}
              </span>
              {/* A deployed copy differs from the store: deploying again brings it in line. */}
              {s.out_of_date && <span className="badge badge-warn">{t('skills.outOfDate')}</span>}
              <button type="button" className="btn btn-small" disabled={busy !== null} onClick={() => void act(s.name, true)}>
                {s.out_of_date ? t('skills.redeploy') : t('skills.deploy')}
              </button>
              <button
                type="button"
                className="btn btn-small btn-danger"
                disabled={busy !== null || !s.deployed}
                onClick={() => void act(s.name, false)}
              >
                {t('skills.remove')}
              </button>
            </li>
          ))}
        </ul>
      )}
    </div>
  );
}
