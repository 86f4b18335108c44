// The Dashboard in Chromium against the real server: load graphs that fill in, the server's
// own process listed, recent commands copied and handed to the Shell, recorded consumption as
// bars, the refresh rule of a hidden tab counted through the page's requests, and a probe of
// a real MCP server.

import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { fileURLToPath } from 'node:url';
import { fakeConfig, fakeEnv, startFakeProvider } from './fake-provider.mjs';
import { eventually, launchBrowser, openPage, startServer } from './harness.mjs';

const root = resolve(dirname(fileURLToPath(import.meta.url)), '../../..');
const MEMORY_SERVER = join(root, '.test-servers/node_modules/@modelcontextprotocol/server-memory/dist/index.js');

const LONG = 'docker compose -f docker-compose.production.yml up --build';
// Oldest first, as the shell writes it; the Dashboard lists the newest first.
const HISTORY = ['ls -la', 'git status', 'echo typed-$((6*7))', LONG, 'git log --oneline', ''].join('\n');

const pad = (n) => String(n).padStart(2, '0');
const dayBack = (back) => {
  const d = new Date();
  d.setDate(d.getDate() - back);
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}`;
};
const CONSUMPTION = JSON.stringify({
  minimax: {
    name: 'minimax',
    daily: [
      { date: dayBack(2), tokens: 2_500_000, requests: 4 },
      { date: dayBack(0), tokens: 1500, requests: 3 },
    ],
    total_tokens: 2_501_500,
    total_requests: 7,
  },
});

describe('dashboard', () => {
  let fake;
  let server;
  let browser;

  before(async () => {
    fake = await startFakeProvider();
    const homeFiles = { '.bash_history': HISTORY };
    if (existsSync(MEMORY_SERVER)) {
      homeFiles['.orvex/mcp-registry.yaml'] = `servers:\n    - name: memory\n      command: node\n      args: [${MEMORY_SERVER}]\n`;
    }
    server = await startServer({
      configYaml: fakeConfig(fake),
      env: fakeEnv(fake),
      configFiles: { 'consumption.json': CONSUMPTION },
      homeFiles,
    });
    browser = await launchBrowser();
    await browser.context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: server.url });
  });

  after(async () => {
    await browser?.close();
    await server?.stop();
    await fake?.close();
  });

  const dash = (page) => page.locator('#screen-dash');

  test('graphs fill in from the second sample; processes, commands, consumption and orvex’s cost are shown', async () => {
    const { page, problems } = await openPage(browser.context);
    await page.goto(server.url);
    const cpu = dash(page).locator('[data-graph="cpu"]');
    // One sample: no line yet.
    await dash(page).locator('[data-graph="cpu"][data-samples="1"]').waitFor();
    assert.equal(await cpu.locator('.dash-collecting').textContent(), 'collecting...');
    assert.equal(await cpu.locator('svg').count(), 0);

    // The orvex server itself matches the keyword "orvex".
    await dash(page).locator('.dash-table tbody tr td', { hasText: /^orvex$/ }).first().waitFor();

    // Newest first; a long command is cut, the copy button copies it whole.
    const rows = dash(page).locator('.dash-command');
    assert.deepEqual(await rows.evaluateAll((els) => els.map((e) => e.dataset.command)), ['git log --oneline', LONG, 'echo typed-$((6*7))', 'git status', 'ls -la']);
    const long = dash(page).locator(`.dash-command[data-command="${LONG}"]`);
    assert.equal(await long.locator('code').textContent(), `${LONG.slice(0, 35)}...`);
    await long.getByRole('button', { name: `Copier ${LONG}` }).click();
    await eventually(async () => assert.equal(await page.evaluate(() => navigator.clipboard.readText()), LONG));
    assert.equal(await dash(page).locator('.dash-most-used [data-word="git"]').textContent(), 'git ×2');

    // Seven bars for the provider with recorded usage: today and two days ago have tokens.
    const provider = dash(page).locator('[data-usage="minimax"]');
    const bars = await provider.locator('.dash-bar').evaluateAll((els) => els.map((e) => [e.dataset.date, Number(e.dataset.tokens)]));
    assert.deepEqual(bars, [6, 5, 4, 3, 2, 1, 0].map((back) => [dayBack(back), back === 2 ? 2_500_000 : back === 0 ? 1500 : 0]));
    const tallest = await provider.locator(`.dash-bar[data-date="${dayBack(2)}"] .dash-bar-fill`).evaluate((e) => e.style.height);
    assert.equal(tallest, '100%');
    assert.match(await provider.locator('.dash-totals').textContent(), /^2\.5M tokens · 7 requêtes/);

    const threads = Number(await dash(page).locator('[data-cost="threads"]').textContent());
    assert.ok(threads >= 1, `threads ${threads}`);
    assert.match(await dash(page).locator('[data-cost="rss"]').textContent(), /^[\d,]+ Mio$/);

    // The next refresh adds the second sample: every graph draws its line.
    await eventually(async () => assert.equal(await cpu.getAttribute('data-samples'), '2'), { timeout: 8000 });
    for (const id of ['cpu', 'ram', 'rx', 'tx']) {
      const g = dash(page).locator(`[data-graph="${id}"]`);
      assert.equal(await g.locator('.dash-collecting').count(), 0, id);
      const points = await g.locator('polyline').getAttribute('points');
      assert.equal(points.split(' ').length, 2, `${id}: ${points}`);
    }
    assert.deepEqual(problems, []);
    await page.close();
  });

  test('hidden, the Dashboard refreshes twice then waits until it is shown again', async () => {
    const { page } = await openPage(browser.context);
    const metrics = [];
    page.on('request', (r) => {
      if (new URL(r.url()).pathname === '/api/system/metrics') metrics.push(Date.now());
    });
    await page.goto(server.url);
    await dash(page).locator('[data-graph="cpu"][data-samples="1"]').waitFor();
    await page.locator('#tab-studio').click();
    await eventually(() => assert.equal(new URL(page.url()).hash, '#/studio'));
    const hiddenAt = metrics.length;
    // Ticks every 5 s: by 16.5 s at least three have come while hidden, and only two refreshed.
    await page.waitForTimeout(16_500);
    assert.equal(metrics.length - hiddenAt, 2);
    // Shown again after a skipped tick: a refresh at once, then the timer goes on.
    await page.locator('#tab-dash').click();
    await eventually(() => assert.equal(metrics.length - hiddenAt, 3), { timeout: 1500 });
    await page.close();
  });

  test('a recent command opens in a new Shell tab, typed and not run', async () => {
    const { page } = await openPage(browser.context);
    // The terminal's text is read from the DOM renderer's rows: WebGL is hidden from the page.
    await page.addInitScript(() => {
      const get = HTMLCanvasElement.prototype.getContext;
      HTMLCanvasElement.prototype.getContext = function (kind, ...rest) {
        return kind === 'webgl2' || kind === 'webgl' ? null : get.call(this, kind, ...rest);
      };
    });
    await page.goto(server.url);
    const cmd = 'echo typed-$((6*7))';
    await dash(page).getByRole('button', { name: `Ouvrir ${cmd} dans un nouvel onglet Shell, sans l’exécuter` }).click();
    await eventually(() => assert.equal(new URL(page.url()).hash, '#/shell'));
    const term = page.locator('#screen-shell .term:not([hidden])');
    const text = () => term.locator('.xterm-rows').evaluate((el) => [...el.children].map((r) => r.textContent.trimEnd()).join('\n'));
    await eventually(async () => assert.match(await text(), /echo typed-\$\(\(6\*7\)\)$/m), { timeout: 10_000 });
    await page.waitForTimeout(1000);
    assert.doesNotMatch(await text(), /^typed-42$/m);
    // A new tab beside the one the Shell opens on its own, and the one shown.
    const tabs = page.locator('#screen-shell .term-tab');
    assert.equal(await tabs.count(), 2);
    assert.equal(await tabs.last().getAttribute('data-selected'), 'true');
    // It sits on the shell's line: Enter runs it.
    await term.locator('.term-host').click();
    await page.keyboard.press('Enter');
    await eventually(async () => assert.match(await text(), /^typed-42$/m), { timeout: 5000 });
    await page.close();
  });

  test('Probe asks a real MCP server for its tools', { skip: !existsSync(MEMORY_SERVER) && 'run scripts/test-servers.sh first' }, async () => {
    const { page } = await openPage(browser.context);
    await page.goto(server.url);
    const row = dash(page).locator('[data-mcp="memory"]');
    await row.getByRole('button', { name: 'Sonder memory' }).click();
    const found = row.locator('.dash-probe[data-probe="ok"]');
    await found.waitFor({ timeout: 20_000 });
    const tools = await found.locator('.dash-probe-list code').allTextContents();
    assert.ok(tools.includes('read_graph') && tools.includes('create_entities'), tools.join(', '));
    await page.close();
  });
});
