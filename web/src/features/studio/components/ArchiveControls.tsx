// The Studio bar's "New conversation" and the way to the archive drawer, and the drawer itself.

import { useQueryClient } from '@tanstack/react-query';
import { useState } from 'react';
import { useToast } from '../../../components/Toast';
import { newConversation } from '../../../lib/api/conversations';
import { navigate } from '../../../lib/router';
import { useUi } from '../../../lib/ui';
import { freshHistory, refreshArchive } from '../api/archive';
import { ArchiveDrawer } from './ArchiveDrawer';
import './Archive.css';

export interface ArchiveControlsProps {
  drawerOpen: boolean;
  // A turn runs (or a command): the current conversation must not be swapped under it.
  locked: boolean;
  onReplaced: (messages: unknown, running: number) => void;
  onFailed: (text: string) => void;
}

export function ArchiveControls({ drawerOpen, locked, onReplaced, onFailed }: ArchiveControlsProps) {
  const { t, fail } = useUi();
  const client = useQueryClient();
  const toast = useToast();
  const [starting, setStarting] = useState(false);

  // The server archives then clears as one change: when it fails nothing was cleared, and
  // the feed stays as it is.
  const start = async () => {
    if (locked || starting) return;
    setStarting(true);
    try {
      const made = await newConversation();
      const history = await freshHistory(client).catch(() => null);
      onReplaced(history?.messages ?? [], typeof history?.running === 'number' ? history.running : 0);
      void refreshArchive(client);
      toast(made.status === 'archived' ? t('archive.newDone', { title: made.title || t('archive.untitled') }) : t('archive.newEmpty'));
    } catch (e) {
      onFailed(t('archive.newFailed', { error: fail(e) }));
    } finally {
      setStarting(false);
    }
  };

  return (
    <div className="archive-controls">
      <button
        type="button"
        className="btn btn-small"
        name="new-conversation"
        onClick={() => void start()}
        disabled={locked || starting}
        title={locked ? t('archive.lockedHint') : undefined}
      >
        {t('archive.new')}
      </button>
      <a className="btn btn-small" href="#/studio/archive" data-link="archive">
        {t('archive.title')}
      </a>
      {drawerOpen && <ArchiveDrawer onClose={() => navigate(['studio'])} locked={locked || starting} onReplaced={onReplaced} />}
    </div>
  );
}
