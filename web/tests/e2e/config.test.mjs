// The Config screen in Chromium against the real server, with the providers played by a fake.

import assert from 'node:assert/strict';
import { after, before, beforeEach, describe, test } from 'node:test';
import { fakeConfig, fakeEnv, startFakeProvider } from './fake-provider.mjs';
import { eventually, launchBrowser, openPage, startServer } from './harness.mjs';
import { unexpected } from './studio-helpers.mjs';

async function api(server, path) {
  const res = await fetch(`${server.url}/api${path}`);
  assert.equal(res.status, 200, `GET ${path}`);
  return res.json();
}

async function openPanel(page, url, panel) {
  await page.goto(url);
  await page.locator('#tab-config').click();
  await page.locator(`.config-nav [data-panel="${panel}"]`).click();
  await page.locator(`.config-panel[data-panel="${panel}"]`).waitFor();
}

describe('config screen', () => {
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

  test('choosing English switches the interface at once and is saved to the profile', async () => {
    const { page, problems } = await openPage(browser.context);
    await openPanel(page, server.url, 'language');
    assert.equal(await page.locator('#tab-config').textContent(), '5Config');
    assert.equal(await page.locator('.config-nav [data-panel="providers"]').textContent(), 'Providers IA');

    await page.locator('input[name="language"][value="en"]').check();
    await page.locator('input[name="keyboard"][value="qwertz"]').check();
    await page.locator('.config-nav [data-panel="providers"]', { hasText: 'AI Providers' }).waitFor();
    assert.equal(await page.evaluate(() => document.documentElement.lang), 'en');
    await page.locator('.statusbar', { hasText: 'Strg' }).waitFor();

    await eventually(async () => {
      const { profile } = await api(server, '/config');
      assert.equal(profile.preferences.language, 'en');
      assert.equal(profile.preferences.keyboard_layout, 'qwertz');
    });
    await page.locator('[data-save="saved"]').waitFor();

    // Back to French for the tests that follow.
    await page.locator('input[name="language"][value="fr"]').check();
    await eventually(async () => assert.equal((await api(server, '/config')).profile.preferences.language, 'fr'));
    assert.deepEqual(unexpected(problems), []);
    await page.close();
  });

  test('stored keys are checked when the providers panel opens; a provider is saved and activated', async () => {
    fake.push({ status: 401, body: '{"error":"bad key"}' });
    const { page, problems } = await openPage(browser.context);
    await openPanel(page, server.url, 'providers');

    const minimax = page.locator('[data-provider="minimax"]');
    const mimo = page.locator('[data-provider="mimo"]');
    await minimax.locator('[data-key-state="refused"]').waitFor();
    assert.equal(await minimax.locator('.key-status').textContent(), 'Clé refusée');
    assert.equal(await mimo.locator('.key-status').textContent(), 'Aucune clé');
    // The check went to the provider with the stored key and a tiny request.
    assert.equal(fake.requests.length, 1);
    assert.equal(fake.requests[0].json.max_tokens, 5);

    await mimo.locator('input[name="api_key"]').fill('mk-new');
    await mimo.locator('input[name="model"]').fill('mimo-test');
    await mimo.locator('input[name="base_url"]').fill(fake.url);
    await mimo.locator('button[type="submit"]').click();
    await mimo.locator('[data-save="saved"]').waitFor();
    let saved = (await api(server, '/providers')).providers.find((p) => p.name === 'mimo');
    assert.deepEqual(saved, { name: 'mimo', model: 'mimo-test', base_url: fake.url, active: false, api_key: '***' });
    // The new key is checked in turn.
    await mimo.locator('[data-key-state="valid"]').waitFor();

    await mimo.locator('button[name="activate"]').click();
    await mimo.locator('.badge-active').waitFor();
    const active = (await api(server, '/providers')).providers.filter((p) => p.active).map((p) => p.name);
    assert.deepEqual(active, ['mimo']);
    assert.deepEqual(unexpected(problems, /HTTP 401: .*\/api\/providers\/validate/, /console error: .*status of 401/), []);
    await page.close();
  });

  test('a colour theme shows at once and comes back from the profile', async () => {
    const { page, problems } = await openPage(browser.context);
    await openPanel(page, server.url, 'profile');
    assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), 'cyberpunk-red');
    const accent = () => page.evaluate(() => getComputedStyle(document.documentElement).getPropertyValue('--accent').trim());
    const red = await accent();

    await page.locator('select[name="theme"]').selectOption('matrix-green');
    assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), 'matrix-green');
    assert.notEqual(await accent(), red);
    await page.locator('.config-panel button[type="submit"]').click();
    await page.locator('[data-save="saved"]').waitFor();
    assert.equal((await api(server, '/config')).profile.preferences.theme, 'matrix-green');

    await page.reload();
    await eventually(async () => assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), 'matrix-green'));
    assert.deepEqual(unexpected(problems), []);
    await page.close();
  });

  test('the terminal preview follows the theme before it is saved', async () => {
    const { page, problems } = await openPage(browser.context);
    await openPanel(page, server.url, 'terminal');
    const preview = page.locator('.term-preview');
    await page.locator('select[name="theme"]').selectOption('dracula');
    assert.equal(await preview.evaluate((el) => getComputedStyle(el).backgroundColor), 'rgb(40, 42, 54)');
    await page.locator('input[name="font_size"]').fill('80');
    await page.locator('.config-panel [role="alert"]').waitFor();
    assert.equal(await page.locator('.config-panel button[type="submit"]').isDisabled(), true);
    await page.locator('input[name="font_size"]').fill('16');
    await page.locator('.config-panel button[type="submit"]').click();
    await page.locator('[data-save="saved"]').waitFor();
    const { terminal } = await api(server, '/config');
    assert.equal(terminal.theme, 'dracula');
    assert.equal(terminal.font_size, 16);
    assert.deepEqual(unexpected(problems), []);
    await page.close();
  });

  // Last: it empties the configuration.
  test('reset asks first, then erases the settings and reloads the page', async () => {
    const { page, problems } = await openPage(browser.context);
    await openPanel(page, server.url, 'system');

    await page.locator('button[name="reset"]').click();
    const dialog = page.locator('[role="alertdialog"]');
    await dialog.waitFor();
    // Escape (the focus starts on Cancel) closes it and nothing happens.
    await page.keyboard.press('Escape');
    await dialog.waitFor({ state: 'detached' });
    assert.equal((await api(server, '/config')).profile.name, 'Ada Lovelace');

    await page.evaluate(() => (window.beforeReset = true));
    await page.locator('button[name="reset"]').click();
    await dialog.locator('button[name="confirm-reset"]').click();
    await page.locator('.system .notice').waitFor();
    await eventually(async () => assert.equal(await page.evaluate(() => window.beforeReset), undefined), { timeout: 10_000 });

    const { profile } = await api(server, '/config');
    assert.equal(profile.name, '');
    assert.equal(profile.pseudo, 'orvex');
    const minimax = (await api(server, '/providers')).providers.find((p) => p.name === 'minimax');
    assert.equal(minimax.api_key, '');
    assert.deepEqual(unexpected(problems), []);
    await page.close();
  });
});
