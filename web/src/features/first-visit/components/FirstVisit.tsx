// The set-up sequence of a new profile: seven pages, each a form (Enter goes on), with Back
// keeping every answer.

import { useQueryClient } from '@tanstack/react-query';
import { useEffect, useReducer, useRef, useState, type FormEvent, type ReactNode } from 'react';
import { KeyStatus } from '../../../components/KeyStatus';
import { KeyboardChoices, LanguageChoices } from '../../../components/PreferenceChoices';
import { RadioChoices } from '../../../components/RadioChoices';
import { CHAT_HISTORY_KEY, chatHistory, clearChat, streamChat } from '../../../lib/api/chat';
import { savePreferences, saveProfile, validateProvider } from '../../../lib/api/settings';
import { saveProvider } from '../../../lib/api/system';
import type { TextKey } from '../../../lib/i18n';
import { LAYOUTS } from '../../../lib/keyboard';
import { useUi } from '../../../lib/ui';
import { editorsQuery } from '../api/editors';
import {
  finalRecords,
  findEditors,
  initialVisit,
  pageOf,
  PAGES,
  saveKeys,
  visitReducer,
  type EditorSource,
  type KeysOutcome,
} from '../utils/firstVisit';
import './FirstVisit.css';

interface ToolStep {
  id: string;
  name: string;
  state: 'running' | 'ok' | 'error';
}

interface EditorSearch {
  status: 'idle' | 'running' | 'done';
  steps: ToolStep[];
  editors: string[];
  source: EditorSource | null;
}

export function FirstVisit({ onDone }: { onDone: () => void }) {
  const ui = useUi();
  const { t } = ui;
  const client = useQueryClient();
  const [state, dispatch] = useReducer(visitReducer, undefined, () => initialVisit(ui.language, ui.keyboard));
  const page = pageOf(state);
  const { answers } = state;
  const [keys, setKeys] = useState<KeysOutcome | null>(null);
  const [busy, setBusy] = useState(false);
  const [failure, setFailure] = useState<string | null>(null);
  const [search, setSearch] = useState<EditorSearch>({ status: 'idle', steps: [], editors: [], source: null });
  const form = useRef<HTMLFormElement>(null);

  // Each page starts with the focus on its chosen option, else its first field, else Next.
  useEffect(() => {
    const f = form.current;
    const first =
      f?.querySelector<HTMLElement>('[data-autofocus]') ??
      f?.querySelector<HTMLElement>('.first-body input') ??
      f?.querySelector<HTMLElement>('button[type="submit"]');
    first?.focus();
  }, [page, search.status]);

  // The editors are asked for once, in the chosen language, the first time the page shows; the
  // answer is kept. The question is the console's, not the user's: a conversation that was
  // empty before it is emptied again once it has been answered, so that the Studio does not
  // open on it.
  useEffect(() => {
    if (page !== 'editor' || search.status !== 'idle') return;
    const question = t('first.editorPrompt');
    setSearch((s) => ({ ...s, status: 'running' }));
    const step = (id: string, patch: Partial<ToolStep>) =>
      setSearch((s) => ({ ...s, steps: s.steps.map((x) => (x.id === id ? { ...x, ...patch } : x)) }));
    const emptyBefore = chatHistory().then(
      (h) => (h.messages ?? []).length === 0,
      () => false,
    );
    const forget = async () => {
      if (!(await emptyBefore)) return;
      await clearChat().catch(() => {});
      client.removeQueries({ queryKey: CHAT_HISTORY_KEY });
    };
    void findEditors(
      async () => {
        // Read before the question is stored.
        await emptyBefore;
        return (
          await streamChat(
            { message: question },
            {
              onToolCall: (call) =>
                setSearch((s) => ({ ...s, steps: [...s.steps, { id: call.tool_call_id, name: call.name, state: 'running' }] })),
              onToolResult: (r) => step(r.tool_call_id, { state: r.is_error ? 'error' : 'ok' }),
            },
          )
        ).text;
      },
      async () => {
        // The scan is asked once the question is over, so that the conversation is forgotten
        // before the page moves on.
        await forget();
        return client.fetchQuery(editorsQuery);
      },
    ).then(async ({ editors, source }) => {
      if (source === 'assistant') await forget();
      setSearch((s) => ({ ...s, status: 'done', editors, source }));
    });
  }, [page, search.status]);

  // The first name found is the proposed choice until the user picks another.
  useEffect(() => {
    if (search.status === 'done' && answers.editor === '' && search.editors.length > 0) {
      dispatch({ type: 'set', answers: { editor: search.editors[0]! } });
    }
  }, [search.status, search.editors, answers.editor]);

  const next = async (e: FormEvent) => {
    e.preventDefault();
    if (busy) return;
    setFailure(null);
    if (page === 'keys') {
      setBusy(true);
      const outcome = await saveKeys(answers, { validate: validateProvider, save: saveProvider });
      setKeys(outcome);
      setBusy(false);
      if (!outcome.ok) return;
    }
    if (page === 'editor' && (search.status !== 'done' || answers.editor.trim() === '')) return;
    if (page === 'done') {
      setBusy(true);
      try {
        const { profile, preferences } = finalRecords(answers);
        await saveProfile(profile);
        await savePreferences(preferences);
        onDone();
      } catch (err) {
        setFailure(t('first.saveFailed', { error: ui.fail(err) }));
        setBusy(false);
      }
      return;
    }
    dispatch({ type: 'next' });
  };

  const text = (field: 'name' | 'minimaxKey' | 'mimoKey' | 'editor') => ({
    value: answers[field],
    onChange: (e: { target: { value: string } }) => dispatch({ type: 'set', answers: { [field]: e.target.value } }),
  });

  let content: ReactNode;
  switch (page) {
    case 'welcome':
      content = (
        <>
          <h1>{t('first.welcomeTitle')}</h1>
          <p>{t('first.welcomeText')}</p>
        </>
      );
      break;
    case 'name':
      content = (
        <>
          <h1>{t('first.nameTitle')}</h1>
          <label className="field">
            {t('first.nameLabel')}
            <input {...text('name')} name="name" autoComplete="name" aria-invalid={state.error === 'nameRequired'} />
          </label>
          {state.error === 'nameRequired' && (
            <p className="form-error" role="alert">
              {t('first.nameRequired')}
            </p>
          )}
        </>
      );
      break;
    case 'language':
      content = (
        <>
          <h1>{t('first.languageTitle')}</h1>
          <LanguageChoices
            value={answers.language}
            autofocus
            onChange={(lang) => {
              dispatch({ type: 'set', answers: { language: lang } });
              ui.setLanguage(lang);
            }}
          />
        </>
      );
      break;
    case 'keyboard':
      content = (
        <>
          <h1>{t('first.keyboardTitle')}</h1>
          <KeyboardChoices
            value={answers.keyboard}
            autofocus
            onChange={(layout) => {
              dispatch({ type: 'set', answers: { keyboard: layout } });
              ui.setKeyboard(layout);
            }}
          />
        </>
      );
      break;
    case 'keys':
      content = (
        <>
          <h1>{t('first.keysTitle')}</h1>
          <p className="muted">{t('first.keysText')}</p>
          {(
            [
              ['minimaxKey', 'MiniMax', keys?.minimax],
              ['mimoKey', 'MiMo', keys?.mimo],
            ] as const
          ).map(([field, label, status]) => (
            <label key={field} className="field" data-key={field}>
              {t('first.keyLabel', { name: label })}
              <input {...text(field)} name={field} type="password" autoComplete="off" />
              {busy && answers[field].trim() !== '' ? (
                <KeyStatus state={{ kind: 'checking' }} />
              ) : (
                !busy && status && <KeyStatus state={status} />
              )}
            </label>
          ))}
        </>
      );
      break;
    case 'editor':
      content = (
        <>
          <h1>{t('first.editorTitle')}</h1>
          {search.status !== 'done' ? (
            <div className="editor-search" role="status">
              <p>{t('first.editorAsking')}</p>
              <ul className="steps">
                {search.steps.map((s) => (
                  <li key={s.id} className={`step step-${s.state}`}>
                    <code>{s.name}</code> {t(`tool.${s.state}`)}
                  </li>
                ))}
              </ul>
            </div>
          ) : (
            <RadioChoices
              legend={t(`first.editorFrom.${search.source ?? 'default'}`)}
              name="editor"
              options={search.editors}
              label={(name) => name}
              value={answers.editor}
              autofocus
              source={search.source ?? ''}
              onChange={(name) => dispatch({ type: 'set', answers: { editor: name } })}
            >
              <label className="field">
                {t('first.editorOther')}
                <input {...text('editor')} name="editor-other" />
              </label>
            </RadioChoices>
          )}
        </>
      );
      break;
    case 'done':
      content = (
        <>
          <h1>{t('first.doneTitle')}</h1>
          <dl className="summary">
            <dt>{t('first.nameLabel')}</dt>
            <dd data-summary="name">{answers.name.trim()}</dd>
            <dt>{t('first.languageLabel')}</dt>
            <dd data-summary="language">{t(`language.${answers.language}`)}</dd>
            <dt>{t('first.keyboardLabel')}</dt>
            <dd data-summary="keyboard">{LAYOUTS[answers.keyboard].label}</dd>
            <dt>{t('first.editorLabel')}</dt>
            <dd data-summary="editor">{answers.editor}</dd>
          </dl>
          {failure && (
            <p className="form-error" role="alert">
              {failure}
            </p>
          )}
        </>
      );
      break;
  }

  const nextLabel: TextKey = page === 'welcome' ? 'first.start' : page === 'done' ? 'first.finish' : 'first.next';
  return (
    <div className="first-visit" data-page={page}>
      <form
        className="first-card"
        ref={form}
        onSubmit={(e) => void next(e)}
        onKeyDown={(e) => {
          // Enter on a choice goes on, as it does in a text field.
          if (e.key === 'Enter' && (e.target as HTMLInputElement).type === 'radio') {
            e.preventDefault();
            form.current?.requestSubmit();
          }
        }}
        aria-labelledby="first-step"
      >
        <p className="first-step" id="first-step">
          {t('first.step', { n: state.page + 1, total: PAGES.length })}
        </p>
        <div className="first-body">
          {content}
        </div>
        <div className="first-actions">
          {state.page > 0 && (
            <button type="button" className="btn" onClick={() => dispatch({ type: 'back' })} disabled={busy}>
              {t('first.back')}
            </button>
          )}
          <button
            type="submit"
            className="btn btn-primary"
            disabled={busy || (page === 'editor' && search.status !== 'done')}
          >
            {busy && page === 'keys' ? t('key.checking') : t(nextLabel)}
          </button>
        </div>
      </form>
    </div>
  );
}
