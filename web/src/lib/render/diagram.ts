// Mermaid, loaded the first time a page shows a diagram. Diagrams render one at a time:
// Mermaid keeps global state while it lays one out.

import mermaid from 'mermaid';

let initialised = false;
let count = 0;
let queue: Promise<unknown> = Promise.resolve();

async function renderOne(el: HTMLElement): Promise<void> {
  if (!initialised) {
    // strict: labels are sanitised and click handlers and scripts in diagrams are refused.
    mermaid.initialize({ startOnLoad: false, theme: 'dark', securityLevel: 'strict' });
    initialised = true;
  }
  const src = el.querySelector('.md-mermaid-src')?.textContent ?? '';
  const ok = await mermaid.parse(src, { suppressErrors: true });
  if (!ok) throw new Error('invalid diagram');
  count += 1;
  const { svg } = await mermaid.render(`orvex-mermaid-${count}`, src);
  el.innerHTML = svg;
}

// Replaces the block's source by its SVG; rejects (leaving the source shown) when the diagram
// does not parse.
export function renderDiagram(el: HTMLElement): Promise<void> {
  const run = queue.then(() => renderOne(el));
  queue = run.catch(() => {});
  return run;
}
