// The set-up sequence of a profile with neither name nor pseudo, driven from the keyboard in
// Chromium against the real server, with the providers played by a fake.

import assert from 'node:assert/strict';
import { after, afterEach, before, describe, test } from 'node:test';
import { fakeEnv, startFakeProvider } from './fake-provider.mjs';
import { launchBrowser, openPage, startServer } from './harness.mjs';
import { unexpected } from './studio-helpers.mjs';

const DEFAULT_EDITORS = ['vim', 'nvim', 'vscode', 'emacs', 'nano', 'helix'];

// No name, no pseudo, MiniMax and MiMo pointing at the fake without keys.
function newProfileConfig(fake) {
  return [
    'version: 0.8.0',
    'profile:',
    '    name: ""',
    '    pseudo: ""',
    'ai:',
    '    providers:',
    '        - name: minimax',
    `          base_url: ${fake.url}`,
    '          model: fake-model',
    '          active: true',
    '        - name: mimo',
    `          base_url: ${fake.url}`,
    '          model: fake-mimo',
    '          active: false',
    '',
  ].join('\n');
}

async function api(server, path) {
  const res = await fetch(`${server.url}/api${path}`);
  assert.equal(res.status, 200, `GET ${path}`);
  return res.json();
}

const onPage = (page, name) => page.locator(`.first-visit[data-page="${name}"]`).waitFor();
const focused = (page) => page.evaluate(() => ({ name: document.activeElement?.getAttribute('name'), value: document.activeElement?.value }));

// The first three pages, from the keyboard: a name, English, QWERTY.
async function welcomeToKeys(page, name) {
  await onPage(page, 'welcome');
  await page.keyboard.press('Enter');
  await onPage(page, 'name');
  await page.keyboard.type(name);
  await page.keyboard.press('Enter');
  await onPage(page, 'language');
  await page.keyboard.press('ArrowDown');
  await page.keyboard.press('Enter');
  await onPage(page, 'keyboard');
  await page.keyboard.press('ArrowDown');
  await page.keyboard.press('Enter');
  await onPage(page, 'keys');
}

describe('first visit', () => {
  let fake;
  let server;
  let browser;

  before(async () => {
    fake = await startFakeProvider();
    browser = await launchBrowser();
  });

  afterEach(async () => {
    await server?.stop();
    server = null;
    fake.reset();
  });

  after(async () => {
    await browser?.close();
    await fake?.close();
  });

  test('the whole sequence from the keyboard: name required, Back keeps it, a refused key, the editors from the assistant', async () => {
    server = await startServer({ configYaml: newProfileConfig(fake), env: fakeEnv(fake) });
    const { page, problems } = await openPage(browser.context);
    await page.goto(server.url);
    await onPage(page, 'welcome');
    assert.equal(await page.locator('.header').count(), 0);
    assert.equal(await page.locator('.first-step').textContent(), 'Étape 1 sur 7');

    await page.keyboard.press('Enter');
    await onPage(page, 'name');
    await page.keyboard.press('Enter');
    assert.equal(await page.locator('.first-visit [role="alert"]').textContent(), 'Le nom est requis.');
    await onPage(page, 'name');
    await page.keyboard.type('Ada Lovelace');
    await page.keyboard.press('Enter');

    // The language applies at once.
    await onPage(page, 'language');
    assert.deepEqual(await focused(page), { name: 'language', value: 'fr' });
    await page.keyboard.press('ArrowDown');
    await page.locator('.first-step', { hasText: 'Step 3 of 7' }).waitFor();
    await page.keyboard.press('Enter');
    await onPage(page, 'keyboard');
    assert.deepEqual(await focused(page), { name: 'keyboard', value: 'azerty' });
    await page.keyboard.press('ArrowDown');

    // Back twice and forward again: the name and both choices are still there.
    await page.locator('.first-actions button', { hasText: 'Back' }).click();
    await page.locator('.first-actions button', { hasText: 'Back' }).click();
    await onPage(page, 'name');
    assert.equal(await page.locator('input[name="name"]').inputValue(), 'Ada Lovelace');
    await page.keyboard.press('Enter');
    await onPage(page, 'language');
    assert.equal(await page.locator('input[name="language"][value="en"]').isChecked(), true);
    await page.keyboard.press('Enter');
    await onPage(page, 'keyboard');
    assert.equal(await page.locator('input[name="keyboard"][value="qwerty"]').isChecked(), true);
    await page.keyboard.press('Enter');

    // A refused key is shown and not saved; the page stays.
    await onPage(page, 'keys');
    fake.push({ status: 401, body: '{"error":"bad key"}' });
    await page.keyboard.type('sk-bad');
    await page.keyboard.press('Enter');
    await page.locator('[data-key="minimaxKey"] [data-key-state="refused"]').waitFor();
    await onPage(page, 'keys');
    assert.equal((await api(server, '/providers')).providers.find((p) => p.name === 'minimax').api_key, '');

    // An accepted key is saved as the active provider, then the assistant is asked for the
    // editors: one tool call, then the list.
    fake.push(
      { content: 'ok' },
      { content: '', toolCalls: [{ id: 'call-ed', name: 'terminal', args: { command: 'which nvim helix code' } }] },
      { content: 'nvim, helix, code' },
    );
    await page.locator('input[name="minimaxKey"]').fill('sk-good');
    await page.keyboard.press('Enter');
    await onPage(page, 'editor');
    const providers = (await api(server, '/providers')).providers;
    assert.deepEqual(
      providers.filter((p) => p.api_key === '***').map((p) => [p.name, p.active]),
      [['minimax', true]],
    );
    const choices = page.locator('.first-visit fieldset[data-source="assistant"]');
    await choices.waitFor({ timeout: 30_000 });
    assert.deepEqual(await choices.locator('input[name="editor"]').evaluateAll((els) => els.map((e) => e.value)), ['nvim', 'helix', 'code']);
    assert.ok(fake.requests.some((r) => r.json?.messages?.some((m) => m.role === 'tool')), 'the tool result went back to the model');
    assert.deepEqual(await focused(page), { name: 'editor', value: 'nvim' });
    await page.keyboard.press('ArrowDown');
    await page.keyboard.press('Enter');

    await onPage(page, 'done');
    assert.equal(await page.locator('[data-summary="editor"]').textContent(), 'helix');
    await page.keyboard.press('Enter');
    await page.locator('.header').waitFor();
    // The editor question was the console's: the conversation, empty before, is empty again,
    // and the Studio opens on its welcome.
    assert.deepEqual((await api(server, '/chat/history')).messages, []);
    await page.locator('#tab-studio').click();
    await page.locator('#screen-studio .welcome').waitFor();

    const { profile } = await api(server, '/config');
    assert.equal(profile.name, 'Ada Lovelace');
    assert.equal(profile.pseudo, 'Ada');
    assert.equal(profile.preferences.editor, 'helix');
    assert.equal(profile.preferences.language, 'en');
    assert.equal(profile.preferences.keyboard_layout, 'qwerty');
    assert.deepEqual(unexpected(problems, /HTTP 401: .*\/api\/providers\/validate/, /console error: .*status of 401/), []);
    await page.close();
  });

  test('a MiMo key alone makes MiMo active; a failing assistant leaves the scan or the default list', async () => {
    server = await startServer({ configYaml: newProfileConfig(fake), env: fakeEnv(fake) });
    const { page, problems } = await openPage(browser.context);
    await page.goto(server.url);
    await welcomeToKeys(page, 'Grace');

    // The key check passes; every later model call fails.
    fake.push({ content: 'ok' });
    fake.setDefault({ status: 500, body: '{"error":"down"}' });
    await page.locator('input[name="mimoKey"]').fill('mk-good');
    await page.keyboard.press('Enter');
    await onPage(page, 'editor');
    const keyed = (await api(server, '/providers')).providers.filter((p) => p.api_key === '***');
    assert.deepEqual(keyed.map((p) => [p.name, p.active]), [['mimo', true]]);

    const choices = page.locator('.first-visit fieldset[data-source]');
    await choices.waitFor({ timeout: 30_000 });
    const shown = await choices.locator('input[name="editor"]').evaluateAll((els) => els.map((e) => e.value));
    // The scan's editors when the server lists some, else the default list.
    const res = await fetch(`${server.url}/api/editors`);
    const scanned = res.ok ? ((await res.json()).editors ?? []).map((e) => e.name) : [];
    if (scanned.length > 0) {
      assert.equal(await choices.getAttribute('data-source'), 'scan');
      assert.deepEqual(shown, scanned);
    } else {
      assert.equal(await choices.getAttribute('data-source'), 'default');
      assert.deepEqual(shown, DEFAULT_EDITORS);
    }

    // A name typed in the free field is the one saved.
    await page.locator('input[name="editor-other"]').fill('micro');
    await page.keyboard.press('Enter');
    await onPage(page, 'done');
    await page.keyboard.press('Enter');
    await page.locator('.header').waitFor();
    const { profile } = await api(server, '/config');
    assert.deepEqual([profile.name, profile.pseudo, profile.preferences.editor], ['Grace', 'Grace', 'micro']);
    assert.deepEqual(unexpected(problems, /HTTP 50\d: .*\/api\/(chat|editors)$/, /console error: .*status of 50\d/), []);
    await page.close();
  });
});
