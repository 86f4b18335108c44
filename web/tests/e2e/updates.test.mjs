// The Updates panel of the Config screen against the real server, with the installed tools
// played by stub programs and the GitHub lookups sent to a local proxy that refuses them.

import assert from 'node:assert/strict';
import { mkdtemp, readFile, rm, unlink, writeFile } from 'node:fs/promises';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { eventually, launchBrowser, openPage, startServer } from './harness.mjs';
import { unexpected } from './studio-helpers.mjs';

// An HTTP proxy on 127.0.0.1 that records the first line of every request and refuses it, so
// that no lookup leaves the machine.
async function startRefusingProxy() {
  const requests = [];
  const server = createServer((socket) => {
    let head = '';
    socket.setEncoding('latin1');
    socket.on('error', () => {});
    socket.on('data', (chunk) => {
      if (head.includes('\r\n')) return;
      head += chunk;
      if (!head.includes('\r\n')) return;
      requests.push(head.slice(0, head.indexOf('\r\n')));
      socket.end('HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n');
    });
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const url = `http://127.0.0.1:${server.address().port}`;
  return { url, requests, close: () => new Promise((resolve) => server.close(resolve)) };
}

// Stub programs: each answers its version command; while the file `hold` exists in the state
// directory, `claude` and an `npm` update wait, which keeps the panel busy until it is removed.
function stubs(state) {
  const prelude = `#!/bin/sh\nPATH=/usr/bin:/bin\nstate='${state}'\nhold() { while [ -e "$state/hold" ]; do sleep 0.02; done; }\n`;
  return {
    claude: `${prelude}hold\necho "$(cat "$state/claude-version") (Claude Code)"\n`,
    npm: `${prelude}if [ "$1" = --version ]; then echo 10.9.2; exit 0; fi\nhold\necho "$*" >> "$state/npm-calls"\n`,
    git: `${prelude}echo "git version 2.43.0.windows.1"\n`,
    pnpm: `${prelude}echo 9.15.0\n`,
  };
}

async function api(server, path) {
  const res = await fetch(`${server.url}/api${path}`);
  assert.equal(res.status, 200, `GET ${path}`);
  return res.json();
}

const cells = (row) => row.locator('td').allTextContents();

describe('updates panel', () => {
  let state;
  let proxy;
  let server;
  let browser;

  before(async () => {
    state = await mkdtemp(join(tmpdir(), 'orvex-e2e-state-'));
    await writeFile(join(state, 'claude-version'), '1.0.0\n');
    proxy = await startRefusingProxy();
    const viaProxy = Object.fromEntries(
      ['HTTPS_PROXY', 'https_proxy', 'HTTP_PROXY', 'http_proxy', 'ALL_PROXY', 'all_proxy'].map((k) => [k, proxy.url]),
    );
    server = await startServer({
      // A profile with a name: a nameless one opens on the first visit.
      configYaml: 'profile:\n    name: Ada Lovelace\n    pseudo: ada\n',
      binFiles: stubs(state),
      onlyStubs: true,
      env: { ...viaProxy, NO_PROXY: '', no_proxy: '' },
    });
    browser = await launchBrowser();
    // The scan taken at start is the one the check compares with: wait for it, then let the
    // installed Claude Code report a newer version than the scan saw.
    const { tools } = await api(server, '/tools');
    assert.equal(tools.find((t) => t.name === 'claude').version, '1.0.0 (Claude Code)');
    await writeFile(join(state, 'claude-version'), '1.1.0\n');
  });

  after(async () => {
    await browser?.close();
    await server?.stop();
    await proxy?.close();
    if (state) await rm(state, { recursive: true, force: true });
  });

  test('the check shows its progress, then one row per installed tool with its state', async () => {
    const { page, problems } = await openPage(browser.context);
    await page.goto(server.url);
    await page.locator('#tab-config').click();
    await page.locator('.config-nav [data-panel="updates"]').click();
    const panel = page.locator('.config-panel[data-panel="updates"] .updates');
    await panel.locator('p.muted', { hasText: 'Vérifiez les versions' }).waitFor();

    await writeFile(join(state, 'hold'), '');
    await panel.locator('button[name="check"]').click();
    const progress = panel.locator('[role="status"][data-progress="checking"]');
    await progress.waitFor();
    assert.equal(await progress.textContent(), 'Recherche des mises à jour…');
    assert.equal(await panel.getAttribute('aria-busy'), 'true');
    assert.equal(await panel.locator('button[name="check"]').isDisabled(), true);
    await unlink(join(state, 'hold'));
    await progress.waitFor({ state: 'detached' });
    assert.equal(await panel.getAttribute('aria-busy'), 'false');

    // Scan order; the tools that are not on the PATH are left out.
    const rows = panel.locator('tbody tr');
    assert.deepEqual(await rows.evaluateAll((trs) => trs.map((tr) => tr.dataset.tool)), ['claude', 'git', 'npm', 'pnpm', 'starship']);
    const row = (tool) => panel.locator(`tr[data-tool="${tool}"]`);
    const cases = [
      { tool: 'claude', current: '1.0.0', latest: '1.1.0', last: 'Mettre à jour' },
      { tool: 'git', current: '2.43.0', latest: '2.43.0', last: 'à jour' },
      { tool: 'npm', current: '10.9.2', latest: '10.9.2', last: 'à jour' },
      // A latest version that could not be learned is "not checked", with the server's reason
      // in the interface's language.
      { tool: 'pnpm', current: '9.15.0', latest: '—', last: 'non vérifié — pas de vérification de mise à jour pour pnpm' },
    ];
    for (const c of cases) {
      assert.deepEqual(await cells(row(c.tool)), [c.tool, c.current, c.latest, c.last], c.tool);
    }
    // The release lookup went to the proxy, which refused it: the row says why.
    const [, current, latest, error] = await cells(row('starship'));
    assert.deepEqual([current, latest], ['1.22.1', '—']);
    assert.match(error, /^non vérifié — github api: .*\/repos\/starship\/starship\/releases\/latest"/);
    assert.ok(proxy.requests.length > 0);
    for (const line of proxy.requests) assert.match(line, /^CONNECT api\.github\.com:443 /);

    assert.equal(await panel.locator('button[name="update-all"]').textContent(), 'Tout mettre à jour (1)');
    assert.deepEqual(unexpected(problems), []);
    await page.close();
  });

  test("a tool's update runs its recipe while the panel says so, then the list is checked again", async () => {
    const { page, problems } = await openPage(browser.context);
    await page.goto(server.url);
    await page.locator('#tab-config').click();
    await page.locator('.config-nav [data-panel="updates"]').click();
    const panel = page.locator('.config-panel[data-panel="updates"] .updates');
    const asked = [];
    page.on('request', (r) => asked.push(new URL(r.url()).pathname));
    await panel.locator('button[name="check"]').click();
    const claude = panel.locator('tr[data-tool="claude"]');
    await claude.locator('button', { hasText: 'Mettre à jour' }).waitFor();

    await writeFile(join(state, 'hold'), '');
    await claude.locator('button').click();
    const progress = panel.locator('[role="status"][data-progress="updating"]');
    await progress.waitFor();
    assert.equal(await progress.textContent(), 'Mise à jour de claude…');
    assert.equal(await panel.locator('button[name="update-all"]').isDisabled(), true);
    await unlink(join(state, 'hold'));

    await panel.locator('p[role="status"]', { hasText: 'Mise à jour de claude terminée.' }).waitFor();
    const calls = await eventually(() => readFile(join(state, 'npm-calls'), 'utf8'));
    assert.equal(calls, 'update -g @anthropic-ai/claude-code\n');
    // Checked again afterwards.
    assert.deepEqual(asked.filter((p) => p.startsWith('/api/update')), ['/api/updates', '/api/update/run', '/api/updates']);
    await claude.waitFor();
    assert.equal(await panel.getAttribute('aria-busy'), 'false');
    assert.deepEqual(unexpected(problems), []);
    await page.close();
  });
});
