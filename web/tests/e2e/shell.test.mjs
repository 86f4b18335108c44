// The Shell screen in Chromium against the real server: terminals over the WebSocket, their
// persistence, and the shell assistant with a fake provider.

import assert from 'node:assert/strict';
import { after, before, beforeEach, describe, test } from 'node:test';
import { fakeConfig, fakeEnv, startFakeProvider } from './fake-provider.mjs';
import { eventually, launchBrowser, openPage, startServer } from './harness.mjs';

// The tests read the terminal's text from the DOM renderer's rows: WebGL is hidden from the
// page so that xterm.js falls back to it.
async function domRenderer(page) {
  await page.addInitScript(() => {
    const get = HTMLCanvasElement.prototype.getContext;
    HTMLCanvasElement.prototype.getContext = function (kind, ...rest) {
      return kind === 'webgl2' || kind === 'webgl' ? null : get.call(this, kind, ...rest);
    };
  });
}

async function openShell(page, url) {
  await page.goto(url);
  await page.locator('#tab-shell').click();
}

const openTerm = (page) => page.locator('#screen-shell .term:not([hidden])');

// The text of the visible terminal's rows (the DOM renderer draws them as elements).
async function screenText(page) {
  return openTerm(page).locator('.xterm-rows').evaluate((el) => [...el.children].map((r) => r.textContent.trimEnd()).join('\n'));
}

async function waitForScreen(page, re, timeout = 10_000) {
  return eventually(async () => {
    const text = await screenText(page);
    assert.match(text, re);
    return text;
  }, { timeout });
}

async function typeLine(page, line) {
  await openTerm(page).locator('.term-host').click();
  await page.keyboard.type(line);
  await page.keyboard.press('Enter');
}

async function sttySize(page, tag) {
  await typeLine(page, `echo ${tag}; stty size`);
  const text = await waitForScreen(page, new RegExp(`^${tag}\\n\\d+ \\d+$`, 'm'));
  const m = new RegExp(`^${tag}\\n(\\d+) (\\d+)$`, 'm').exec(text);
  return [Number(m[1]), Number(m[2])];
}

describe('shell', () => {
  let fake;
  let server;
  let browser;

  before(async () => {
    fake = await startFakeProvider();
    server = await startServer({ configYaml: fakeConfig(fake), env: fakeEnv(fake) });
    browser = await launchBrowser();
  });

  after(async () => {
    await browser?.close();
    await server?.stop();
    await fake?.close();
  });

  beforeEach(() => fake.reset());

  test('a tab runs a command, keeps its scroll-back over a reload, follows the window size and ends with exit', async () => {
    const { page, problems } = await openPage(browser.context);
    await domRenderer(page);
    await page.setViewportSize({ width: 1280, height: 720 });
    await openShell(page, server.url);
    await openTerm(page).and(page.locator('[data-status="open"]')).waitFor();
    assert.equal(await openTerm(page).locator('.term-host').getAttribute('data-renderer'), 'dom');
    await typeLine(page, 'echo marker-$((6*7))');
    await waitForScreen(page, /^marker-42$/m);

    await openShell(page, server.url);
    // The saved scroll-back is written before the new shell prints anything.
    await waitForScreen(page, /^marker-42$/m);
    assert.equal(await page.locator('#screen-shell .term-tab').count(), 1);

    await openTerm(page).and(page.locator('[data-status="open"]')).waitFor();
    const small = await sttySize(page, 'small');
    await page.setViewportSize({ width: 1920, height: 1080 });
    const large = await eventually(async () => {
      const size = await sttySize(page, `large${Date.now() % 100000}`);
      assert.ok(size[0] > small[0] && size[1] > small[1], `${size} is not larger than ${small}`);
      return size;
    });
    assert.ok(large[1] > small[1]);

    await typeLine(page, 'exit');
    await waitForScreen(page, /— Connexion fermée —/);
    assert.deepEqual(problems, []);
    await page.close();
  });

  test('a reload attaches to the same shell, with the output it printed meanwhile; an unknown session opens a fresh one', async () => {
    const { page, problems } = await openPage(browser.context);
    await domRenderer(page);
    await page.addInitScript(() => {
      if (sessionStorage.getItem('seeded')) return;
      sessionStorage.setItem('seeded', '1');
      localStorage.removeItem('orvex_shell_tabs');
      localStorage.removeItem('orvex_terminal_buffers');
    });
    await page.setViewportSize({ width: 1280, height: 720 });
    await openShell(page, server.url);
    await openTerm(page).and(page.locator('[data-status="open"]')).waitFor();
    await typeLine(page, 'echo PID=$$; sleep 3; echo survived-$((40+2))');
    const first = await waitForScreen(page, /^PID=\d+$/m);
    const pid = /^PID=(\d+)$/m.exec(first)[1];
    // The tab keeps the server's id for its session.
    const stored = await page.evaluate(() => JSON.parse(localStorage.getItem('orvex_shell_tabs')));
    assert.match(stored[0].session ?? '', /^[0-9a-f]{32}$/);

    await page.reload();
    await page.locator('#tab-shell').click();
    await openTerm(page).and(page.locator('[data-status="open"]')).waitFor();
    // Printed while no page was attached, and the same shell afterwards.
    await waitForScreen(page, /^survived-42$/m, 15_000);
    await typeLine(page, 'echo again-$$');
    const text = await waitForScreen(page, new RegExp(`^again-${pid}$`, 'm'));
    // The server's copy of the output replaced the saved one: nothing shows twice.
    assert.equal(text.match(new RegExp(`^PID=${pid}$`, 'gm')).length, 1, text);
    assert.equal(await page.locator('#screen-shell .term-tab[data-status="open"]').count(), 1);

    // An id the server does not know (expired, or a restarted server): a fresh shell, said so.
    await page.evaluate(() => {
      const tabs = JSON.parse(localStorage.getItem('orvex_shell_tabs'));
      tabs[0].session = '0'.repeat(32);
      localStorage.setItem('orvex_shell_tabs', JSON.stringify(tabs));
    });
    await page.reload();
    await page.locator('#tab-shell').click();
    await waitForScreen(page, /nouveau shell/);
    await openTerm(page).and(page.locator('[data-status="open"]')).waitFor();
    await typeLine(page, 'echo fresh-$$');
    const fresh = await waitForScreen(page, /^fresh-\d+$/m);
    assert.notEqual(/^fresh-(\d+)$/m.exec(fresh)[1], pid);
    // The first shell's saved scroll-back is the fallback.
    assert.match(fresh, /^again-\d+$/m);
    assert.deepEqual(problems, []);
    await page.close();
  });

  test('zoom and search keys; a shell that does not exist shows the server error in red', async () => {
    const { page, problems } = await openPage(browser.context);
    await domRenderer(page);
    await page.addInitScript(() => {
      if (sessionStorage.getItem('seeded')) return;
      sessionStorage.setItem('seeded', '1');
      localStorage.setItem(
        'orvex_shell_tabs',
        JSON.stringify([
          { id: 'ok', name: 'bash', type: 'local', shell: '', host: '', port: 0, user: '', key_path: '' },
          { id: 'bad', name: 'nope', type: 'local', shell: 'no-such-shell', host: '', port: 0, user: '', key_path: '' },
        ]),
      );
      localStorage.removeItem('orvex_terminal_buffers');
    });
    await openShell(page, server.url);
    await openTerm(page).and(page.locator('[data-status="open"]')).waitFor();
    const rows = openTerm(page).locator('.xterm-rows');
    const fontSize = async () => Number.parseFloat(await rows.evaluate((el) => getComputedStyle(el).fontSize));
    assert.equal(await fontSize(), 14);
    await openTerm(page).locator('.term-host').click();
    await page.keyboard.press('Control+Equal');
    await page.keyboard.press('Control+Equal');
    await eventually(async () => assert.equal(await fontSize(), 18));
    for (let i = 0; i < 12; i++) await page.keyboard.press('Control+Minus');
    // Eight steps down at most, and never below 6 points.
    await eventually(async () => assert.equal(await fontSize(), 6));
    await page.keyboard.press('Control+Equal');
    // Back from step -8, not from step -12.
    await eventually(async () => assert.equal(await fontSize(), 6));
    await page.keyboard.press('Control+Digit0');
    await eventually(async () => assert.equal(await fontSize(), 14));
    await page.keyboard.press('Control+Shift+KeyF');
    const search = openTerm(page).locator('.term-search input');
    await eventually(async () => assert.ok(await search.evaluate((el) => el === document.activeElement)));
    await page.keyboard.press('Escape');
    await eventually(async () => assert.equal(await openTerm(page).locator('.term-search').count(), 0));

    await page.locator('#screen-shell .term-tab-name', { hasText: 'nope' }).click();
    await waitForScreen(page, /Error: shell not found: no-such-shell/);
    await waitForScreen(page, /— Connexion fermée —/);
    const red = await openTerm(page).locator('.xterm-rows span', { hasText: 'Error:' }).first().evaluate((el) => getComputedStyle(el).color);
    assert.notEqual(red, await rows.evaluate((el) => getComputedStyle(el).color));
    await page.locator('#screen-shell .term-tab-close').last().click();
    assert.deepEqual(problems, []);
    await page.close();
  });

  test('saved SSH connections: added with a password that is never shown back, then deleted', async () => {
    const { page, problems } = await openPage(browser.context);
    await openShell(page, server.url);
    await page.locator('#screen-shell .term-add').click();
    await page.locator('#screen-shell .menu button', { hasText: 'Connexions SSH' }).click();
    const dialog = page.locator('.dialog');
    await dialog.locator('.muted', { hasText: 'Aucune connexion' }).waitFor();
    const inputs = dialog.locator('.ssh-form input');
    await inputs.nth(0).fill('lab');
    await inputs.nth(1).fill('127.0.0.1');
    await inputs.nth(2).fill('2222');
    await inputs.nth(3).fill('ada');
    await inputs.nth(5).fill('s3cret-pass');
    await dialog.locator('.ssh-form button[type="submit"]').click();
    const item = dialog.locator('.ssh-item[data-ssh="lab"]');
    await item.waitFor();
    assert.match(await item.textContent(), /ada@127\.0\.0\.1:2222/);
    assert.match(await item.textContent(), /mot de passe enregistré/);
    const saved = await page.evaluate(() => fetch('/api/terminal/sessions').then((r) => r.json()));
    assert.equal(saved.ssh[0].password, '***');
    assert.equal((await page.content()).includes('s3cret-pass'), false);

    // Editing shows an empty password field; saving keeps the stored password.
    await item.locator('button', { hasText: 'Modifier' }).click();
    assert.equal(await inputs.nth(5).inputValue(), '');
    await inputs.nth(3).fill('bob');
    await dialog.locator('.ssh-form button[type="submit"]').click();
    await eventually(async () => assert.match(await item.textContent(), /bob@/));
    const config = await page.evaluate(() => fetch('/api/terminal/sessions').then((r) => r.json()));
    assert.equal(config.ssh[0].password, '***');

    await item.locator('button', { hasText: 'Supprimer' }).click();
    await dialog.locator('.muted', { hasText: 'Aucune connexion' }).waitFor();
    assert.deepEqual(problems, []);
    await page.close();
  });

  test('seven tabs at most', async () => {
    const { page, problems } = await openPage(browser.context);
    // Starts from one new tab, whatever earlier tests left.
    await page.addInitScript(() => {
      if (sessionStorage.getItem('seeded')) return;
      sessionStorage.setItem('seeded', '1');
      localStorage.removeItem('orvex_shell_tabs');
    });
    await openShell(page, server.url);
    const tabs = page.locator('#screen-shell .term-tab');
    await tabs.first().waitFor();
    const start = await tabs.count();
    for (let n = start; n < 7; n++) {
      await page.locator('#screen-shell .term-add').click();
      await page.locator('#screen-shell .menu button').first().click();
      await eventually(async () => assert.equal(await tabs.count(), n + 1));
    }
    await page.locator('#screen-shell .term-add').click();
    await eventually(async () => assert.equal((await page.locator('#screen-shell .term-message').textContent()).trim(), 'Maximum de 7 terminaux atteint'));
    assert.equal(await tabs.count(), 7);
    assert.equal(await page.locator('#screen-shell .menu').count(), 0);
    // Each tab has its own shell.
    await eventually(async () => assert.equal(await page.locator('#screen-shell .term[data-status="open"]').count(), 7), { timeout: 20_000 });
    assert.deepEqual(problems, []);
    await page.close();
  });

  test('the shell assistant answers in the side panel, with its tool call', async () => {
    const { page, problems } = await openPage(browser.context);
    await openShell(page, server.url);
    const panel = page.locator('#screen-shell .assistant');
    await panel.locator('.gauge-text', { hasText: '/' }).waitFor();
    fake.push(
      { toolCalls: [{ id: 'sh-1', name: 'terminal', args: { command: 'echo from-the-tool' } }] },
      { content: 'Le disque va **bien**.' },
    );
    const box = panel.locator('.composer-input');
    await box.fill('comment va le disque ?');
    await box.press('Enter');
    await panel.locator('.msg-assistant strong', { hasText: 'bien' }).waitFor({ timeout: 20_000 });
    assert.match(await panel.locator('.tool[data-tool-id="sh-1"] .tool-result').textContent(), /from-the-tool/);
    const history = await page.evaluate(() => fetch('/api/shell/chat/history').then((r) => r.json()));
    assert.equal(history.messages.length, 2);

    await panel.locator('.assistant-bar button').click();
    await eventually(async () => assert.equal(await panel.locator('.msg').count(), 0));
    assert.deepEqual(problems, []);
    await page.close();
  });

  test('the system analysis runs and is shown, with the local copy when the server fails', async () => {
    const { page, problems } = await openPage(browser.context);
    await openShell(page, server.url);
    await page.locator('#screen-shell .side-tabs button').nth(1).click();
    const panel = page.locator('#screen-shell .analysis');
    await panel.locator('.muted', { hasText: 'Aucune analyse' }).waitFor();
    fake.push({ content: '## État du système\n\nTout va **bien**.' });
    await panel.locator('.analysis-bar button').click();
    await panel.locator('h2', { hasText: 'État du système' }).waitFor({ timeout: 20_000 });
    assert.equal(await page.evaluate(() => localStorage.getItem('shell_analysis')), '## État du système\n\nTout va **bien**.');

    await page.route('**/api/shell/analysis', (route) =>
      route.fulfill({ status: 503, contentType: 'application/json', body: '{"error":"down"}' }),
    );
    await openShell(page, server.url);
    await page.locator('#screen-shell .side-tabs button').nth(1).click();
    await panel.locator('h2', { hasText: 'État du système' }).waitFor();
    await panel.locator('.analysis-note').waitFor();
    await page.unroute('**/api/shell/analysis');
    assert.deepEqual(
      problems.filter((p) => !/HTTP 503: .*\/api\/shell\/analysis$/.test(p) && !/status of 503/.test(p)),
      [],
    );
    await page.close();
  });
});
