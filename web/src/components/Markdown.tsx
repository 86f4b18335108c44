// Model text rendered as Markdown. The renderer is a lazy chunk: until it has loaded (and for
// texts too long to render quickly) the text is shown as it is.

import { memo, useEffect, useLayoutEffect, useMemo, useRef, useState, type MouseEvent } from 'react';
import { useUi } from '../lib/ui';
import { useToast } from './Toast';
import './Markdown.css';

type Renderer = typeof import('../lib/render/markdown');

// Longer texts are shown as plain text: parsing them would hold the page for too long.
export const MARKDOWN_LIMIT = 300_000;
// Of a text longer than this only the start is shown, with a link to the whole of it: laying
// out megabytes of text would freeze the page.
export const SHOWN_LIMIT = 100_000;

function LongText({ text }: { text: string }) {
  const { t, language } = useUi();
  const [url, setUrl] = useState<string | null>(null);
  useEffect(() => {
    if (text.length <= SHOWN_LIMIT) return;
    const u = URL.createObjectURL(new Blob([text], { type: 'text/plain;charset=utf-8' }));
    setUrl(u);
    return () => URL.revokeObjectURL(u);
  }, [text]);
  const cut = text.length > SHOWN_LIMIT;
  const size = (text.length / 1_000_000).toLocaleString(language === 'fr' ? 'fr-FR' : 'en-US', { maximumFractionDigits: 1 });
  return (
    <div className="md md-plain">
      <p className="md-note">
        {cut ? t('md.cut', { size, n: SHOWN_LIMIT.toLocaleString(language === 'fr' ? 'fr-FR' : 'en-US') }) : t('md.tooLong')}
        {cut && url && (
          <>
            {' '}
            <a href={url} download="orvex-answer.txt" className="md-download">
              {t('md.download')}
            </a>
          </>
        )}
      </p>
      {cut ? `${text.slice(0, SHOWN_LIMIT)}…` : text}
    </div>
  );
}

let renderer: Renderer | null = null;
let loading: Promise<Renderer> | null = null;

export function loadMarkdown(): Promise<Renderer> {
  loading ??= import('../lib/render/markdown').then((m) => (renderer = m));
  return loading;
}

function render(m: Renderer, text: string): string | null {
  try {
    return m.renderMarkdown(text);
  } catch {
    return null;
  }
}

// Mermaid diagrams render once they are on screen (a hidden tab cannot lay them out).
let observer: IntersectionObserver | null = null;
function observeDiagram(el: HTMLElement) {
  observer ??= new IntersectionObserver((entries) => {
    for (const e of entries) {
      if (!e.isIntersecting) continue;
      observer?.unobserve(e.target);
      const block = e.target as HTMLElement;
      import('../lib/render/diagram')
        .then((m) => m.renderDiagram(block))
        .then(
          () => block.classList.add('md-mermaid-done'),
          () => block.classList.add('md-mermaid-failed'),
        );
    }
  });
  observer.observe(el);
}

function hydrate(root: HTMLElement, copyLabel: string) {
  for (const bar of root.querySelectorAll<HTMLElement>('.md-code-bar')) {
    const b = document.createElement('button');
    b.type = 'button';
    b.className = 'md-copy';
    b.textContent = copyLabel;
    bar.append(b);
  }
  const maths = root.querySelectorAll<HTMLElement>('.md-math');
  if (maths.length > 0) {
    import('../lib/render/math').then(
      (m) => {
        for (const el of maths) {
          try {
            m.renderMath(el);
          } catch {
            el.classList.add('md-math-failed');
          }
        }
      },
      () => {},
    );
  }
  for (const el of root.querySelectorAll<HTMLElement>('.md-mermaid')) observeDiagram(el);
}

export const Markdown = memo(function Markdown({ text }: { text: string }) {
  const { t } = useUi();
  const [mod, setMod] = useState<Renderer | null>(renderer);
  const tooLong = text.length > MARKDOWN_LIMIT;
  useEffect(() => {
    if (mod || tooLong) return;
    let live = true;
    loadMarkdown().then(
      (m) => live && setMod(m),
      () => {},
    );
    return () => {
      live = false;
    };
  }, [mod, tooLong]);

  const html = useMemo(() => (mod && !tooLong ? render(mod, text) : null), [mod, text, tooLong]);
  const ref = useRef<HTMLDivElement>(null);
  const copyLabel = t('md.copy');
  const toast = useToast();
  useLayoutEffect(() => {
    const el = ref.current;
    if (!el || html === null) return;
    el.innerHTML = html;
    hydrate(el, copyLabel);
  }, [html, copyLabel]);

  const onClick = (e: MouseEvent<HTMLDivElement>) => {
    const button = (e.target as HTMLElement).closest?.('.md-copy');
    if (!(button instanceof HTMLButtonElement)) return;
    const code = button.closest('.md-code')?.querySelector('code')?.textContent ?? '';
    // The button says it for a moment, and the toast says it to everyone (screen readers too).
    const done = (label: string, ok: boolean) => {
      button.textContent = label;
      toast(t(ok ? 'md.copiedToast' : 'md.copyFailedToast'), ok ? 'ok' : 'error');
      window.setTimeout(() => (button.textContent = copyLabel), 1500);
    };
    if (!navigator.clipboard) return done(t('md.copyFailed'), false);
    navigator.clipboard.writeText(code).then(
      () => done(t('md.copied'), true),
      () => done(t('md.copyFailed'), false),
    );
  };

  if (tooLong) return <LongText text={text} />;
  if (html === null) return <div className="md md-plain">{text}</div>;
  return <div className="md" ref={ref} onClick={onClick} />;
});
