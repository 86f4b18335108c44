// The saved SSH connections: list, add or replace, delete. A stored password is never shown:
// the server answers it as "***" and keeps it when "***" is sent back.

import { useQueryClient } from '@tanstack/react-query';
import { useRef, useState, type FormEvent } from 'react';
import { Dialog } from '../../../components/Dialog';
import { useToast } from '../../../components/Toast';
import { deleteSSHConnection, saveSSHConnection, type SSHConnection } from '../../../lib/api/terminal';
import { useUi } from '../../../lib/ui';
import { refreshSessions } from '../api/queries';
import './SSHConnections.css';

const MASK = '***';

interface Props {
  connections: SSHConnection[];
  onOpen: (c: SSHConnection) => void;
  onClose: () => void;
}

const EMPTY = { name: '', host: '', port: '', user: '', key_path: '', password: '' };

export function SSHConnections({ connections, onOpen, onClose }: Props) {
  const { t, fail } = useUi();
  const client = useQueryClient();
  const toast = useToast();
  const [form, setForm] = useState(EMPTY);
  // The connection being edited has a stored password: an empty field keeps it.
  const [keepsPassword, setKeepsPassword] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [saving, setSaving] = useState(false);
  const nameInput = useRef<HTMLInputElement>(null);

  const field = (k: keyof typeof EMPTY) => ({
    value: form[k],
    onChange: (e: { target: { value: string } }) => setForm((f) => ({ ...f, [k]: e.target.value })),
  });

  const edit = (c: SSHConnection) => {
    setForm({ name: c.name, host: c.host, port: c.port ? String(c.port) : '', user: c.user ?? '', key_path: c.key_path ?? '', password: '' });
    setKeepsPassword(c.password === MASK);
    setError(null);
  };

  const submit = async (e: FormEvent) => {
    e.preventDefault();
    const port = form.port.trim() === '' ? 0 : Number(form.port);
    if (form.name.trim() === '' || form.host.trim() === '') return setError(t('ssh.required'));
    if (!Number.isInteger(port) || port < 0 || port > 65535) return setError(t('ssh.badPort'));
    const conn: SSHConnection = { name: form.name.trim(), host: form.host.trim(), port, user: form.user.trim() };
    if (form.key_path.trim() !== '') conn.key_path = form.key_path.trim();
    if (form.password !== '') conn.password = form.password;
    else if (keepsPassword) conn.password = MASK;
    setSaving(true);
    try {
      await saveSSHConnection(conn);
      setForm(EMPTY);
      setKeepsPassword(false);
      setError(null);
      toast(t('ssh.saved', { name: conn.name }));
      void refreshSessions(client);
    } catch (err) {
      setError(fail(err));
    } finally {
      setSaving(false);
    }
  };

  const remove = async (name: string) => {
    try {
      await deleteSSHConnection(name);
      void refreshSessions(client);
    } catch (err) {
      setError(fail(err));
    }
  };

  return (
    <Dialog labelledBy="ssh-title" initialFocus={nameInput} onClose={onClose}>
      <div className="dialog-head">
        <h2 id="ssh-title">{t('ssh.title')}</h2>
        <button type="button" className="btn btn-small" onClick={onClose} aria-label={t('common.close')}>
          ×
        </button>
      </div>
      {connections.length === 0 ? (
        <p className="muted">{t('ssh.none')}</p>
      ) : (
        <ul className="ssh-list">
          {connections.map((c) => (
            <li key={c.name} className="ssh-item" data-ssh={c.name}>
              <span className="ssh-name">{c.name}</span>
              <span className="ssh-dest">
                {c.user ? `${c.user}@` : ''}
                {c.host}
                {c.port && c.port !== 22 ? `:${c.port}` : ''}
              </span>
              {c.password === MASK && <span className="ssh-badge">{t('ssh.hasPassword')}</span>}
              <button type="button" className="btn btn-small" onClick={() => onOpen(c)}>
                {t('ssh.open')}
              </button>
              <button type="button" className="btn btn-small" onClick={() => edit(c)}>
                {t('ssh.edit')}
              </button>
              <button type="button" className="btn btn-small btn-danger" onClick={() => void remove(c.name)}>
                {t('ssh.delete')}
              </button>
            </li>
          ))}
        </ul>
      )}
      <form className="ssh-form" onSubmit={(e) => void submit(e)}>
        <label>
          {t('ssh.name')}
          <input {...field('name')} ref={nameInput} required />
        </label>
        <label>
          {t('ssh.host')}
          <input {...field('host')} required />
        </label>
        <label>
          {t('ssh.port')}
          <input {...field('port')} inputMode="numeric" placeholder="22" />
        </label>
        <label>
          {t('ssh.user')}
          <input {...field('user')} autoComplete="off" />
        </label>
        <label className="wide">
          {t('ssh.keyPath')}
          <input {...field('key_path')} placeholder="~/.ssh/id_ed25519" />
        </label>
        <label className="wide">
          {t('ssh.password')}
          <input
            {...field('password')}
            type="password"
            autoComplete="new-password"
            placeholder={keepsPassword ? t('ssh.passwordKept') : ''}
          />
        </label>
        {error && (
          <p className="composer-error wide" role="alert">
            {error}
          </p>
        )}
        <div className="row-end wide">
          <button type="submit" className="btn btn-primary" disabled={saving}>
            {t('ssh.save')}
          </button>
        </div>
      </form>
    </Dialog>
  );
}
