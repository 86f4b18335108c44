// The settings: one panel at a time, picked from the list on the left, each at its own address
// (`#/config/<panel>`). A panel loads what it shows each time it opens.

import { useRef, type ComponentType, type KeyboardEvent } from 'react';
import { navigate } from '../../../lib/router';
import type { ScreenProps } from '../../../lib/screen';
import { useUi } from '../../../lib/ui';
import { LanguagePanel } from './LanguagePanel';
import { McpPanel } from './McpPanel';
import { PermissionsPanel } from './PermissionsPanel';
import { ProfilePanel } from './ProfilePanel';
import { ProvidersPanel } from './ProvidersPanel';
import { SkillsPanel } from './SkillsPanel';
import { SystemPanel } from './SystemPanel';
import { TerminalPanel } from './TerminalPanel';
import { UpdatesPanel } from './UpdatesPanel';
import './ConfigScreen.css';

const PANELS = ['profile', 'providers', 'terminal', 'updates', 'language', 'skills', 'mcp', 'permissions', 'system'] as const;
type PanelId = (typeof PANELS)[number];

// focusFirst: the panel was opened from its entry in the list (not by the arrow keys, which keep
// the focus on the list, nor by showing the screen, after which Ctrl+digit must still switch
// screens): its first field may take the focus.
export interface PanelProps {
  focusFirst?: boolean;
}

const COMPONENTS: Record<PanelId, ComponentType<PanelProps>> = {
  profile: ProfilePanel,
  providers: ProvidersPanel,
  terminal: TerminalPanel,
  updates: UpdatesPanel,
  language: LanguagePanel,
  skills: SkillsPanel,
  mcp: McpPanel,
  permissions: PermissionsPanel,
  system: SystemPanel,
};

const isPanel = (id: string | undefined): id is PanelId => (PANELS as readonly (string | undefined)[]).includes(id);

export function ConfigScreen({ path }: ScreenProps) {
  const { t } = useUi();
  const panel: PanelId = isPanel(path[0]) ? path[0] : 'profile';
  const Panel = COMPONENTS[panel];
  const show = (id: PanelId, replace = false) => navigate(['config', id], { replace });
  const picked = useRef(false);

  // Arrow keys move along the list, as in any tab list.
  const onKey = (e: KeyboardEvent) => {
    const i = PANELS.indexOf(panel);
    const to = e.key === 'ArrowDown' ? i + 1 : e.key === 'ArrowUp' ? i - 1 : e.key === 'Home' ? 0 : e.key === 'End' ? PANELS.length - 1 : -2;
    if (to === -2) return;
    e.preventDefault();
    picked.current = false;
    const id = PANELS[(to + PANELS.length) % PANELS.length]!;
    // Moving along the list is not worth a step of Back.
    show(id, true);
    document.getElementById(`config-tab-${id}`)?.focus();
  };

  return (
    <div className="config">
      <nav className="config-nav" role="tablist" aria-orientation="vertical" aria-label={t('screen.config.title')} onKeyDown={onKey}>
        {PANELS.map((id) => (
          <button
            key={id}
            id={`config-tab-${id}`}
            type="button"
            role="tab"
            data-panel={id}
            aria-selected={id === panel}
            aria-controls="config-panel"
            tabIndex={id === panel ? 0 : -1}
            onClick={() => {
              picked.current = true;
              show(id);
            }}
          >
            {t(`config.${id}`)}
          </button>
        ))}
      </nav>
      <section
        className="config-panel"
        id="config-panel"
        // Reached by Tab from the list, also when the panel holds no control.
        tabIndex={0}
        aria-labelledby={`config-tab-${panel}`}
        data-panel={panel}
      >
        <h2>{t(`config.${panel}`)}</h2>
        <Panel key={panel} focusFirst={picked.current} />
      </section>
    </div>
  );
}
