// The saved conversations beside the Studio (`#/studio/archive`): the list newest first, a
// search across all of them, and for each entry open, export and delete.

import { useQuery, useQueryClient } from '@tanstack/react-query';
import { useEffect, useRef, useState } from 'react';
import { Dialog } from '../../../components/Dialog';
import { Drawer } from '../../../components/Drawer';
import { useToast } from '../../../components/Toast';
import {
  deleteArchived,
  exportConversation,
  openArchived,
  type ArchivedConversation,
  type ArchiveHit,
  type ExportFormat,
} from '../../../lib/api/conversations';
import { localeOf } from '../../../lib/i18n';
import { useUi } from '../../../lib/ui';
import { archiveQuery, archiveSearchQuery, freshHistory, refreshArchive } from '../api/archive';
import { exportName, markHits, newestFirst, shownDate } from '../utils/archive';
import './Archive.css';

const SEARCH_DELAY_MS = 250;
// Longer queries would not fit the address of the request.
const MAX_QUERY = 2000;

// The search text once typing has paused.
function useSettled(value: string, ms: number): string {
  const [settled, setSettled] = useState(value);
  useEffect(() => {
    const id = window.setTimeout(() => setSettled(value), ms);
    return () => window.clearTimeout(id);
  }, [value, ms]);
  return settled;
}

function download(blob: Blob, name: string): void {
  const url = URL.createObjectURL(blob);
  const a = document.createElement('a');
  a.href = url;
  a.download = name;
  document.body.append(a);
  a.click();
  a.remove();
  // The download has taken the blob by the next turn of the event loop.
  window.setTimeout(() => URL.revokeObjectURL(url), 0);
}

export interface ArchiveDrawerProps {
  onClose: () => void;
  // Opening replaces the current conversation: not while a turn runs.
  locked: boolean;
  // The current conversation changed on the server: the feed starts again from it.
  onReplaced: (messages: unknown, running: number) => void;
}

export function ArchiveDrawer({ onClose, locked, onReplaced }: ArchiveDrawerProps) {
  const { t, language, fail } = useUi();
  const client = useQueryClient();
  const toast = useToast();
  const list = useQuery(archiveQuery);
  const [typed, setTyped] = useState('');
  const query = useSettled(typed.trim(), SEARCH_DELAY_MS);
  const search = useQuery(archiveSearchQuery(query));
  // One change at a time: the id of the entry being opened, exported or deleted.
  const [working, setWorking] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [confirming, setConfirming] = useState<ArchivedConversation | null>(null);
  const cancelRef = useRef<HTMLButtonElement>(null);
  const searchRef = useRef<HTMLInputElement>(null);
  const locale = localeOf(language);
  const entries = newestFirst(list.data ?? []);
  const titleOf = (c: { title: string }) => c.title.trim() || t('archive.untitled');

  const act = async (id: string, job: () => Promise<void>, failed: 'archive.openFailed' | 'archive.exportFailed' | 'archive.deleteFailed') => {
    if (working !== null) return;
    setWorking(id);
    setError(null);
    try {
      await job();
    } catch (e) {
      setError(t(failed, { error: fail(e) }));
      // What failed may have been changed elsewhere (a deleted entry): the list shows it.
      void refreshArchive(client);
    } finally {
      setWorking(null);
    }
  };

  const open = (c: { id: string; title: string }) =>
    act(
      c.id,
      async () => {
        await openArchived(c.id);
        const history = await freshHistory(client).catch(() => null);
        onReplaced(history?.messages ?? [], typeof history?.running === 'number' ? history.running : 0);
        void refreshArchive(client);
        toast(t('archive.opened', { title: titleOf(c) }));
        onClose();
      },
      'archive.openFailed',
    );

  const exportOne = (c: ArchivedConversation, format: ExportFormat) =>
    act(c.id, async () => download(await exportConversation(format, c.id), exportName(c, format)), 'archive.exportFailed');

  const remove = (c: ArchivedConversation) =>
    act(
      c.id,
      async () => {
        setConfirming(null);
        await deleteArchived(c.id);
        await refreshArchive(client);
        toast(t('archive.deleted', { title: titleOf(c) }));
        // Its buttons are gone with it: the focus stays in the drawer, where Escape closes it.
        searchRef.current?.focus();
      },
      'archive.deleteFailed',
    );

  const when = (c: ArchivedConversation) => {
    const updated = shownDate(c.updated_at, locale);
    const created = shownDate(c.created_at, locale);
    return { updated, created: created !== updated ? created : null };
  };

  const hits: ArchiveHit[] = query !== '' ? (search.data?.results ?? []) : [];

  return (
    <>
    <Drawer id="archive" title={t('archive.title')} onClose={onClose} contained boxClassName="archive">
      <input
        ref={searchRef}
        type="search"
        className="archive-search"
        name="archive-search"
        placeholder={t('archive.searchPlaceholder')}
        aria-label={t('archive.searchPlaceholder')}
        value={typed}
        maxLength={MAX_QUERY}
        onChange={(e) => setTyped(e.target.value)}
      />
      {error && (
        <p className="form-error archive-error" role="alert">
          {error}
        </p>
      )}

      {query !== '' ? (
        <section className="archive-hits" aria-busy={search.isFetching} data-query={search.data?.query ?? ''}>
          {search.isError ? (
            <p className="form-error" role="alert">
              {t('archive.searchFailed', { error: fail(search.error) })}
            </p>
          ) : search.data ? (
            <>
              <p className="muted" role="status">
                {search.data.count === 0
                  ? t('archive.noHits')
                  : search.data.truncated
                    ? t('archive.hitsTruncated', { n: search.data.count, shown: hits.length })
                    : t('archive.hits', { n: search.data.count })}
              </p>
              <ul className="archive-list">
                {hits.map((h) => (
                  <li key={`${h.conversation_id}/${h.message_id}`} className="archive-hit" data-conversation={h.conversation_id} data-current={h.current}>
                    <div className="archive-hit-head">
                      <span className="archive-item-title">{h.current ? t('archive.current') : titleOf(h)}</span>
                      <span className="muted">{h.role === 'user' ? t('archive.roleUser') : t('archive.roleAssistant')}</span>
                    </div>
                    <p className="archive-snippet">
                      {markHits(h.snippet, query).map((m, i) => (m.hit ? <mark key={i}>{m.text}</mark> : <span key={i}>{m.text}</span>))}
                    </p>
                    {!h.current && (
                      <button type="button" className="btn btn-small" name="open-hit" onClick={() => void open({ id: h.conversation_id, title: h.title })} disabled={locked || working !== null}>
                        {t('archive.open')}
                      </button>
                    )}
                  </li>
                ))}
              </ul>
            </>
          ) : (
            <p className="muted">{t('archive.searching')}</p>
          )}
        </section>
      ) : list.isError ? (
        <p className="form-error" role="alert">
          {t('archive.listFailed', { error: fail(list.error) })}
        </p>
      ) : !list.data ? (
        <p className="muted">{t('archive.loading')}</p>
      ) : entries.length === 0 ? (
        <p className="muted archive-empty">{t('archive.empty')}</p>
      ) : (
        <ul className="archive-list" aria-busy={working !== null}>
          {entries.map((c) => {
            const { updated, created } = when(c);
            return (
              <li key={c.id} className="archive-item" data-id={c.id}>
                <div className="archive-item-title">{titleOf(c)}</div>
                <div className="archive-item-meta muted">
                  {updated && <time dateTime={c.updated_at}>{updated}</time>}
                  {created && (
                    <span>
                      {' · '}
                      {t('archive.created', { date: created })}
                    </span>
                  )}
                  <span>
                    {' · '}
                    {t('archive.messages', { n: c.message_count })}
                  </span>
                </div>
                <div className="archive-item-actions">
                  <button type="button" className="btn btn-small btn-primary" name="open" onClick={() => void open(c)} disabled={locked || working !== null} title={locked ? t('archive.lockedHint') : undefined}>
                    {t('archive.open')}
                  </button>
                  <button type="button" className="btn btn-small" name="export-md" onClick={() => void exportOne(c, 'md')} disabled={working !== null}>
                    {t('archive.exportMd')}
                  </button>
                  <button type="button" className="btn btn-small" name="export-json" onClick={() => void exportOne(c, 'json')} disabled={working !== null}>
                    {t('archive.exportJson')}
                  </button>
                  <button type="button" className="btn btn-small btn-danger" name="delete" onClick={() => setConfirming(c)} disabled={working !== null}>
                    {t('archive.delete')}
                  </button>
                </div>
              </li>
            );
          })}
        </ul>
      )}
    </Drawer>

      {/* Beside the drawer, not in it: each box keeps the focus inside itself. */}
      {confirming && (
        <Dialog role="alertdialog" labelledBy="archive-delete-title" describedBy="archive-delete-text" initialFocus={cancelRef} onClose={() => setConfirming(null)}>
          <h2 id="archive-delete-title">{t('archive.confirmTitle')}</h2>
          <p id="archive-delete-text">{t('archive.confirmText', { title: titleOf(confirming) })}</p>
          <div className="row-end">
            <button type="button" className="btn" ref={cancelRef} onClick={() => setConfirming(null)}>
              {t('archive.cancel')}
            </button>
            <button type="button" className="btn btn-danger" name="confirm-delete" onClick={() => void remove(confirming)}>
              {t('archive.delete')}
            </button>
          </div>
        </Dialog>
      )}
    </>
  );
}
