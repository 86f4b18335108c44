// Markdown to sanitised HTML, loaded lazily with its libraries (marked, DOMPurify,
// highlight.js). Fenced `mermaid` blocks and $…$ / $$…$$ mathematics become placeholders that
// hydrate() fills, loading Mermaid and KaTeX only when a page shows some.

import DOMPurify from 'dompurify';
import hljs from 'highlight.js/lib/common';
import { Marked, type TokenizerAndRendererExtension, type Tokens } from 'marked';

// Beyond this a code block is shown without highlighting (highlighting is linear but slow).
const HIGHLIGHT_LIMIT = 100_000;

function escapeHTML(s: string): string {
  return s.replace(/[&<>"']/g, (c) => `&#${c.charCodeAt(0)};`);
}

function mathToken(display: boolean, raw: string, text: string) {
  return { type: display ? 'mathBlock' : 'mathInline', raw, text };
}

const mathBlock: TokenizerAndRendererExtension = {
  name: 'mathBlock',
  level: 'block',
  start: (src) => src.match(/^ {0,3}(\$\$|\\\[)/m)?.index,
  tokenizer(src) {
    const m = /^ {0,3}(?:\$\$([\s\S]+?)\$\$|\\\[([\s\S]+?)\\\])[ \t]*(?:\n|$)/.exec(src);
    if (m) return mathToken(true, m[0], (m[1] ?? m[2] ?? '').trim());
    return undefined;
  },
  renderer: (t) => `<div class="md-math" data-display="true">${escapeHTML(String(t.text))}</div>\n`,
};

// $x$ needs no space inside its dollars and no digit after the closing one, so that prices
// ("$5 and $10") stay text.
const mathInline: TokenizerAndRendererExtension = {
  name: 'mathInline',
  level: 'inline',
  start: (src) => src.match(/\$|\\\(/)?.index,
  tokenizer(src) {
    const m = /^(?:\$\$([^$\n]+?)\$\$|\$(?!\s)([^$\n]+?)(?<!\s)\$(?!\d)|\\\(([\s\S]+?)\\\))/.exec(src);
    if (m) return mathToken(m[1] !== undefined, m[0], m[1] ?? m[2] ?? m[3] ?? '');
    return undefined;
  },
  renderer: (t) =>
    `<span class="md-math" data-display="${t.type === 'mathBlock' ? 'true' : 'false'}">${escapeHTML(String(t.text))}</span>`,
};

// The copy button of each block is added by the component that shows the HTML.
function codeBlock() {
  return ({ text, lang }: Tokens.Code): string => {
    const language = (lang ?? '').trim().split(/\s+/)[0]?.toLowerCase() ?? '';
    if (language === 'mermaid') {
      return `<div class="md-mermaid"><pre class="md-mermaid-src">${escapeHTML(text)}</pre></div>\n`;
    }
    let body = escapeHTML(text);
    if (language && text.length <= HIGHLIGHT_LIMIT && hljs.getLanguage(language)) {
      try {
        body = hljs.highlight(text, { language, ignoreIllegals: true }).value;
      } catch {
        // keep the plain text
      }
    }
    const label = language ? `<span class="md-code-lang">${escapeHTML(language)}</span>` : '<span></span>';
    return `<div class="md-code"><div class="md-code-bar">${label}</div><pre><code class="hljs">${body}</code></pre></div>\n`;
  };
}

let marked: Marked | null = null;

function parser(): Marked {
  if (!marked) {
    marked = new Marked({ gfm: true, async: false });
    marked.use({
      extensions: [mathBlock, mathInline],
      // HTML written by the model is shown as text: it never reaches a parser, where even an
      // inert document reports its inline handlers against the page's policy.
      renderer: { code: codeBlock(), html: ({ text }: Tokens.HTML | Tokens.Tag) => escapeHTML(text) },
    });
  }
  return marked;
}

// Pictures come only from this console's own image files or inline data; any other address
// would be refused by the page's policy, so such an image is shown as its text.
function allowedImage(src: string): boolean {
  return /^(data:image\/|blob:)/i.test(src) || src.startsWith('/api/images/');
}

let hooked = false;
function addHooks() {
  if (hooked) return;
  hooked = true;
  DOMPurify.addHook('afterSanitizeAttributes', (node) => {
    // The console's own addresses ("#/config/providers") open in place; the rest in a new tab.
    if (node.tagName === 'A' && node.hasAttribute('href') && !node.getAttribute('href')!.startsWith('#/')) {
      node.setAttribute('target', '_blank');
      node.setAttribute('rel', 'noopener noreferrer');
    }
    if (node.tagName === 'IMG') {
      const src = node.getAttribute('src') ?? '';
      if (!allowedImage(src)) {
        const alt = node.getAttribute('alt') || src;
        node.replaceWith(node.ownerDocument.createTextNode(`[${alt}]`));
      }
    }
  });
}

const PURIFY = {
  FORBID_TAGS: ['style', 'form', 'input', 'button', 'textarea', 'select', 'option', 'iframe', 'video', 'audio', 'source', 'link', 'meta', 'base'],
  FORBID_ATTR: ['style', 'srcset', 'formaction', 'action'],
  ADD_ATTR: ['target'],
};

// Model output as safe HTML.
export function renderMarkdown(text: string): string {
  addHooks();
  const html = parser().parse(text) as string;
  return DOMPurify.sanitize(html, PURIFY) as string;
}
