// Addresses and dialogs in Chromium against the real server: an address opens its screen and
// panel, Back and Forward walk the screens shown, and a dialog holds the focus until Escape.

import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { eventually, launchBrowser, openPage, startServer } from './harness.mjs';

const PLAIN_CONFIG = 'profile:\n  name: Ada Lovelace\n  pseudo: ada\n';

async function shown(page) {
  return page.evaluate(() => ({
    tab: document.querySelector('.header [role="tab"][aria-selected="true"]')?.dataset.tab,
    screens: [...document.querySelectorAll('[role="tabpanel"]')].filter((el) => !el.hidden).map((el) => el.id),
    panel: document.querySelector('#screen-config:not([hidden]) .config-panel')?.dataset.panel ?? null,
    hash: location.hash,
  }));
}

async function expectShown(page, want) {
  await eventually(async () => {
    const now = await shown(page);
    assert.deepEqual({ ...now, screens: undefined }, { ...want, screens: undefined });
    assert.deepEqual(now.screens, [`screen-${want.tab}`]);
  });
}

const focused = (page) =>
  page.evaluate(() => {
    const el = document.activeElement;
    return el?.getAttribute('name') ?? el?.textContent?.trim() ?? null;
  });

describe('addresses', () => {
  let server;
  let browser;

  before(async () => {
    server = await startServer({ configYaml: PLAIN_CONFIG });
    browser = await launchBrowser();
  });

  after(async () => {
    await browser?.close();
    await server?.stop();
  });

  test('an address opens its screen and its panel; one that names nothing opens the dashboard', async () => {
    const { page, problems } = await openPage(browser.context);
    const cases = [
      ['#/config/providers', { tab: 'config', panel: 'providers' }],
      ['#/config/skills', { tab: 'config', panel: 'skills' }],
      ['#/config', { tab: 'config', panel: 'profile' }],
      ['#/config/nowhere', { tab: 'config', panel: 'profile' }],
      ['#/shell', { tab: 'shell', panel: null }],
      ['#/nowhere', { tab: 'dash', panel: null }],
      // Last: the next load would cut the Markdown renderer that the Studio fetches once ready.
      ['#/studio', { tab: 'studio', panel: null }],
    ];
    for (const [hash, want] of cases) {
      // A fresh load each time: the address is read as the console opens.
      await page.goto('about:blank');
      // Settled before the next load, which would cut the requests of this one.
      await page.goto(`${server.url}/${hash}`, { waitUntil: 'networkidle' });
      await expectShown(page, { ...want, hash });
      if (want.panel) {
        assert.equal(await page.locator(`.config-nav [data-panel="${want.panel}"]`).getAttribute('aria-selected'), 'true');
      }
      if (want.tab === 'studio') await page.locator('#screen-studio .studio[data-ready="true"]').waitFor();
    }
    assert.deepEqual(problems, []);
    await page.close();
  });

  test('Back and Forward walk the screens and panels shown; a tab goes back to where its screen was', async () => {
    const { page, problems } = await openPage(browser.context);
    await page.goto(server.url);
    await expectShown(page, { tab: 'dash', panel: null, hash: '' });

    await page.locator('#tab-studio').click();
    await expectShown(page, { tab: 'studio', panel: null, hash: '#/studio' });
    await page.locator('#tab-config').click();
    await expectShown(page, { tab: 'config', panel: 'profile', hash: '#/config' });
    await page.locator('.config-nav [data-panel="updates"]').click();
    await expectShown(page, { tab: 'config', panel: 'updates', hash: '#/config/updates' });
    // The keyboard shortcut is a step of its own.
    await page.locator('.brand-name').click();
    await page.keyboard.press('Control+Digit3');
    await expectShown(page, { tab: 'shell', panel: null, hash: '#/shell' });

    await page.goBack();
    await expectShown(page, { tab: 'config', panel: 'updates', hash: '#/config/updates' });
    await page.goBack();
    await expectShown(page, { tab: 'config', panel: 'profile', hash: '#/config' });
    await page.goBack();
    await expectShown(page, { tab: 'studio', panel: null, hash: '#/studio' });
    await page.goBack();
    await expectShown(page, { tab: 'dash', panel: null, hash: '' });
    await page.goForward();
    await expectShown(page, { tab: 'studio', panel: null, hash: '#/studio' });

    // Forward to the Updates panel again; leaving Config and coming back by its tab lands there.
    await page.goForward();
    await page.goForward();
    await expectShown(page, { tab: 'config', panel: 'updates', hash: '#/config/updates' });
    await page.locator('#tab-dash').click();
    await page.locator('#tab-config').click();
    await expectShown(page, { tab: 'config', panel: 'updates', hash: '#/config/updates' });
    assert.deepEqual(problems, []);
    await page.close();
  });

  test('a dialog takes the focus, keeps Tab inside, closes on Escape and gives the focus back', async () => {
    const { page, problems } = await openPage(browser.context);
    await page.goto(`${server.url}/#/config/system`);
    const reset = page.locator('button[name="reset"]');
    await reset.focus();
    await page.keyboard.press('Enter');
    const dialog = page.locator('[role="alertdialog"][aria-modal="true"]');
    await dialog.waitFor();
    assert.equal(await focused(page), 'Annuler');

    // Two buttons: Tab and Shift+Tab go round them and never leave the dialog.
    const order = [];
    for (const key of ['Tab', 'Tab', 'Tab', 'Shift+Tab', 'Shift+Tab']) {
      await page.keyboard.press(key);
      order.push(await focused(page));
      assert.ok(await dialog.evaluate((el) => el.contains(document.activeElement)), `${key} left the dialog`);
    }
    assert.deepEqual(order, ['confirm-reset', 'Annuler', 'confirm-reset', 'Annuler', 'confirm-reset']);

    await page.keyboard.press('Escape');
    await dialog.waitFor({ state: 'detached' });
    assert.equal(await focused(page), 'reset');
    // Nothing was reset.
    const res = await fetch(`${server.url}/api/config`);
    assert.equal((await res.json()).profile.name, 'Ada Lovelace');
    assert.deepEqual(problems, []);
    await page.close();
  });

  test('the SSH dialog starts on its first field and keeps the focus among its own controls', async () => {
    const { page, problems } = await openPage(browser.context);
    await page.goto(`${server.url}/#/shell`);
    await page.locator('#screen-shell .term-add').click();
    await page.locator('#screen-shell .menu button', { hasText: 'Connexions SSH' }).click();
    const dialog = page.locator('.dialog[role="dialog"]');
    await dialog.waitFor();
    assert.equal(await page.evaluate(() => document.activeElement?.closest('label')?.textContent), 'Nom');
    const controls = await dialog.locator('button, input').count();
    for (let i = 0; i < controls + 2; i++) {
      await page.keyboard.press('Tab');
      assert.ok(await dialog.evaluate((el) => el.contains(document.activeElement)), `Tab ${i + 1} left the dialog`);
    }
    await page.keyboard.press('Escape');
    await dialog.waitFor({ state: 'detached' });
    assert.deepEqual(problems, []);
    await page.close();
  });
});
