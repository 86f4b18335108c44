// Damaged history, hostile model output, huge answers, broken streams, refused images and
// corrupt browser storage: each gets a message or a safe fallback, never a page error.

import assert from 'node:assert/strict';
import { open, readFile, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, beforeEach, describe, test } from 'node:test';
import { fakeConfig, fakeEnv, startFakeProvider } from './fake-provider.mjs';
import { eventually, launchBrowser, openPage, startServer } from './harness.mjs';
import { feed, openStudio, PNG, send, unexpected } from './studio-helpers.mjs';

const message = (role, content, n) => ({ id: `20250101120000.000-${n}`, role, content, time: '2025-01-01T12:00:00+01:00' });

const HOSTILE = '<script>window.__pwned = 1</script><img src=x onerror="window.__pwned = 2"><b>gras</b> [lien](javascript:window.__pwned=3) <iframe src="/"></iframe>';

// A history written by hand: damaged stored answers and HTML in model output.
const HISTORY = JSON.stringify({
  messages: [
    message('user', 'salut', 1),
    message('assistant', '{"segments": "oops", "content": 5}', 2),
    message('assistant', JSON.stringify({ segments: [{ type: 'tool', name: 'terminal' }, { type: 'text' }, null, { type: 'text', text: 'suite **ok**' }] }), 3),
    message(
      'assistant',
      JSON.stringify({
        content: HOSTILE,
        tool_calls: [{ tool_call_id: 'h1', name: 'terminal', args: '{"command":"ls"}' }],
        tool_results: [{ tool_call_id: 'h1', name: 'terminal', args: '', result: '<img src=y onerror="window.__pwned = 4">', is_error: false }],
      }),
      4,
    ),
    message('assistant', '{ pas du json', 5),
    message('system', 'ignored', 6),
  ],
  created_at: '2025-01-01T12:00:00+01:00',
  updated_at: '2025-01-01T12:00:00+01:00',
});

describe('bad input', () => {
  let fake;
  let server;
  let browser;
  const tempFiles = [];

  before(async () => {
    fake = await startFakeProvider();
    server = await startServer({ configYaml: fakeConfig(fake), configFiles: { 'conversation.json': HISTORY }, env: fakeEnv(fake) });
    browser = await launchBrowser();
  });

  after(async () => {
    await browser?.close();
    await server?.stop();
    await fake?.close();
    for (const f of tempFiles) await rm(f, { force: true });
  });

  beforeEach(() => fake.reset());

  test('a damaged history and hostile HTML render inert', async () => {
    const { page, problems } = await openPage(browser.context);
    await openStudio(page, server.url);
    await feed(page).locator('strong', { hasText: 'ok' }).waitFor();
    // HTML from the model is shown as text.
    await feed(page).getByText('<b>gras</b>', { exact: false }).first().waitFor();
    const state = await page.evaluate(() => ({
      pwned: window.__pwned,
      scripts: document.querySelectorAll('#screen-studio script, #screen-studio iframe').length,
      handlers: [...document.querySelectorAll('#screen-studio *')].filter((el) => [...el.attributes].some((a) => a.name.startsWith('on'))).length,
      jsLinks: [...document.querySelectorAll('#screen-studio a')].filter((a) => /^javascript:/i.test(a.getAttribute('href') ?? '')).length,
      images: document.querySelectorAll('#screen-studio .msg-assistant img').length,
      bold: document.querySelectorAll('#screen-studio .msg-assistant b').length,
    }));
    assert.deepEqual(state, { pwned: undefined, scripts: 0, handlers: 0, jsLinks: 0, images: 0, bold: 0 });
    // The damaged answers show what was stored; the tool result's HTML is text.
    await feed(page).getByText('{"segments": "oops", "content": 5}').waitFor();
    await feed(page).getByText('{ pas du json').waitFor();
    assert.match(await feed(page).locator('.tool[data-tool-id="h1"] .tool-result').textContent(), /<img src=y/);
    assert.equal(await feed(page).locator('.msg').count(), 5);
    assert.deepEqual(problems, []);
    await page.close();
  });

  test('a 5 MB answer is shown as plain text', async () => {
    const { page, problems } = await openPage(browser.context);
    await openStudio(page, server.url);
    const big = `# Titre\n${'lorem ipsum dolor sit amet '.repeat(200_000)}fin-du-texte`;
    fake.push({ content: big });
    await send(page, 'une longue réponse');
    const note = feed(page).locator('.md-note');
    await note.waitFor({ timeout: 30_000 });
    assert.match(await note.textContent(), /seuls les 100[\s\u202f]000 premiers/);
    const shown = await feed(page).locator('.md-plain').last().textContent();
    assert.ok(shown.includes('# Titre\nlorem ipsum'), 'the start of the answer is shown as it is');
    // The whole answer can be downloaded.
    const [download] = await Promise.all([page.waitForEvent('download'), note.locator('a[download]').click()]);
    const saved = await readFile(await download.path(), 'utf8');
    assert.equal(saved.length, big.length);
    // The later tests start from a small history.
    await page.evaluate(() => fetch('/api/chat/clear', { method: 'POST' }));
    assert.deepEqual(problems, []);
    await page.close();
  });

  test('a stream that stops early keeps what came, a dropped connection is an error', async () => {
    const { page, problems } = await openPage(browser.context);
    await openStudio(page, server.url);
    await page.route('**/api/chat', (route) =>
      route.fulfill({ status: 200, contentType: 'text/event-stream', body: 'data: {"content":"début de réponse"}\n\ndata: {"tool_call":{"tool_call_id":"c","name":"terminal","args":"{}"}}\n\ndata: {"conte' }),
    );
    await send(page, 'coupe');
    await feed(page).locator('.notice-warn', { hasText: 'interrompue' }).waitFor();
    await feed(page).getByText('début de réponse').waitFor();
    await eventually(async () => assert.match(await feed(page).locator('.tool[data-tool-id="c"]').getAttribute('class'), /tool-missing/));

    await page.unroute('**/api/chat');
    await page.route('**/api/chat', (route) => route.abort('connectionreset'));
    await send(page, 'encore');
    await feed(page).locator('.notice-error').last().waitFor();
    await page.unroute('**/api/chat');
    assert.deepEqual(unexpected(problems, /request failed: .*\/api\/chat$/, /ERR_CONNECTION_RESET/), []);
    await page.close();
  });

  test('images: another type, over 50 MiB and a fourth are refused with a message', async () => {
    const { page, problems } = await openPage(browser.context);
    await openStudio(page, server.url);
    const input = page.locator('#screen-studio [data-testid="image-input"]');
    const error = page.locator('#screen-studio .composer-error');

    await input.setInputFiles({ name: 'anim.gif', mimeType: 'image/gif', buffer: Buffer.from('GIF89a') });
    await eventually(async () => assert.match(await error.textContent(), /anim\.gif.*JPEG, PNG et WebP/));

    const big = join(tmpdir(), `orvex-e2e-big-${process.pid}.png`);
    tempFiles.push(big);
    const fh = await open(big, 'w');
    await fh.truncate(50 * 1024 * 1024 + 1);
    await fh.close();
    await input.setInputFiles(big);
    await eventually(async () => assert.match(await error.textContent(), /50 Mio/));

    const png = (name) => ({ name, mimeType: 'image/png', buffer: PNG });
    await input.setInputFiles([png('a.png'), png('b.png'), png('c.png'), png('d.png')]);
    await eventually(async () => assert.equal(await page.locator('#screen-studio .attachment').count(), 3));
    assert.match(await error.textContent(), /d\.png.*3 images au plus/);
    await input.setInputFiles([png('e.png')]);
    await eventually(async () => assert.match(await error.textContent(), /e\.png/));
    assert.equal(await page.locator('#screen-studio .attachment').count(), 3);
    assert.deepEqual(problems, []);
    await page.close();
  });

  test('corrupt browser storage falls back to the defaults', async () => {
    const { page, problems } = await openPage(browser.context);
    // Written before the console's scripts run, on the first load only.
    await page.addInitScript(() => {
      if (sessionStorage.getItem('seeded')) return;
      sessionStorage.setItem('seeded', '1');
      localStorage.setItem('orvex.collapseHistory', '{{');
      localStorage.setItem('orvex.advancedReflection', 'maybe');
      localStorage.setItem('orvex_shell_tabs', '[{"id":1,"type":"local"}, "x"]');
      localStorage.setItem('orvex_terminal_buffers', '["not", "a", "map"]');
      localStorage.setItem('orvex-language', 'klingon');
    });
    await openStudio(page, server.url);
    const switches = await page.locator('#screen-studio .switch input').evaluateAll((els) => els.map((e) => e.checked));
    // Advanced reflection off, history collapsed.
    assert.deepEqual(switches, [false, true]);
    await page.locator('#tab-shell').click();
    const tabs = page.locator('#screen-shell .term-tab');
    await tabs.first().waitFor();
    assert.equal(await tabs.count(), 1);
    assert.match(await page.locator('#screen-shell .term-message').textContent(), /illisibles/);
    // The discarded value is replaced by the tab now open.
    const saved = await page.evaluate(() => JSON.parse(localStorage.getItem('orvex_shell_tabs')));
    assert.equal(saved.length, 1);
    assert.equal(saved[0].type, 'local');

    // More than seven saved tabs are discarded too.
    await page.evaluate(() =>
      localStorage.setItem(
        'orvex_shell_tabs',
        JSON.stringify(Array.from({ length: 8 }, (_, i) => ({ id: `t${i}`, name: `T${i}`, type: 'local', shell: '', host: '', port: 0, user: '', key_path: '' }))),
      ),
    );
    // The terminal's renderer loads after the tab opens: a reload during that load would cut it.
    await page.waitForLoadState('networkidle');
    await page.reload();
    await page.locator('#tab-shell').click();
    await tabs.first().waitFor();
    assert.equal(await tabs.count(), 1);
    assert.deepEqual(problems, []);
    await page.close();
  });
});
