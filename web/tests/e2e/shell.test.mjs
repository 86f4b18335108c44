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
    await waitForScreen(page, /— Connection closed —/);
    assert.deepEqual(problems, []);
    await page.close();
  });

  test('seven tabs at most', async () => {
    const { page, problems } = await openPage(browser.context);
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
    await eventually(async () => assert.equal((await page.locator('#screen-shell .term-message').textContent()).trim(), 'Maximum 7 terminals reached'));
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
