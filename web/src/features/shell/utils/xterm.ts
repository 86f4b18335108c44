// xterm.js and its add-ons, loaded when the Shell screen first shows a terminal.

import { FitAddon } from '@xterm/addon-fit';
import { SearchAddon } from '@xterm/addon-search';
import { Unicode11Addon } from '@xterm/addon-unicode11';
import { Terminal, type ITheme } from '@xterm/xterm';
import '@xterm/xterm/css/xterm.css';

export interface TermOptions {
  fontSize: number;
  fontFamily: string;
  theme: ITheme;
}

export interface TermHandle {
  term: Terminal;
  fit: FitAddon;
  search: SearchAddon;
  renderer: 'webgl' | 'dom';
}

function webglAvailable(): boolean {
  try {
    const c = document.createElement('canvas');
    return !!c.getContext('webgl2');
  } catch {
    return false;
  }
}

export async function createTerminal(el: HTMLElement, o: TermOptions): Promise<TermHandle> {
  const term = new Terminal({
    scrollback: 5000,
    fontSize: o.fontSize,
    fontFamily: o.fontFamily,
    theme: o.theme,
    cursorBlink: true,
    allowProposedApi: true,
  });
  const fit = new FitAddon();
  const search = new SearchAddon();
  term.loadAddon(fit);
  term.loadAddon(search);
  term.loadAddon(new Unicode11Addon());
  term.unicode.activeVersion = '11';
  term.open(el);
  let renderer: TermHandle['renderer'] = 'dom';
  if (webglAvailable()) {
    try {
      const { WebglAddon } = await import('@xterm/addon-webgl');
      const gl = new WebglAddon();
      // A lost GPU context falls back to the DOM renderer.
      gl.onContextLoss(() => gl.dispose());
      term.loadAddon(gl);
      renderer = 'webgl';
    } catch {
      renderer = 'dom';
    }
  }
  return { term, fit, search, renderer };
}
