// KaTeX, loaded the first time a page shows mathematics.

import katex from 'katex';
import 'katex/dist/katex.min.css';

export function renderMath(el: HTMLElement): void {
  const tex = el.dataset.tex ?? el.textContent ?? '';
  el.dataset.tex = tex;
  katex.render(tex, el, {
    displayMode: el.dataset.display === 'true',
    throwOnError: false,
    trust: false,
    strict: 'ignore',
    maxSize: 50,
    maxExpand: 1000,
  });
}
