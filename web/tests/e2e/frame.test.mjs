// The console frame (header, tabs, shortcuts, status bar, preferences) in Chromium against the
// real server.

import assert from 'node:assert/strict';
import { readFile } from 'node:fs/promises';
import { after, before, describe, test } from 'node:test';
import { eventually, launchBrowser, openPage, startServer } from './harness.mjs';

const TABS = ['dash', 'studio', 'shell', 'tests', 'config'];
const TAB_LABELS = ['Dashboard', 'Studio', 'Shell', 'Tests', 'Config'];

// A profile with a name (so no first-visit sequence) and no language or keyboard preference,
// so that what the browser remembers decides.
const PLAIN_CONFIG = 'profile:\n  name: Ada Lovelace\n  pseudo: ada\n';

const packageVersion = JSON.parse(
  await readFile(new URL('../../package.json', import.meta.url), 'utf8'),
).version;

async function selectedTab(page) {
  const ids = await page.locator('.header [role="tab"][aria-selected="true"]').evaluateAll((els) =>
    els.map((el) => el.dataset.tab),
  );
  assert.equal(ids.length, 1, `exactly one selected tab, got ${JSON.stringify(ids)}`);
  return ids[0];
}

async function visiblePanels(page) {
  return page
    .locator('[role="tabpanel"]')
    .evaluateAll((els) => els.filter((el) => !el.hidden).map((el) => el.id));
}

async function expectTab(page, id) {
  await eventually(async () => {
    assert.equal(await selectedTab(page), id);
    assert.deepEqual(await visiblePanels(page), [`screen-${id}`]);
  });
}

async function statusKeys(page) {
  return page.locator('.statusbar .shortcuts kbd').allTextContents();
}

async function statusLabels(page) {
  return page.locator('.statusbar .shortcut-label').allTextContents();
}

async function layoutText(page) {
  return (await page.locator('.statusbar .status-layout').textContent())?.trim();
}

// Loads the console and waits until it has rendered and its effects (the keyboard shortcuts
// among them) are attached: the load event can come before React's effects run.
async function openConsole(page, url) {
  await page.goto(url);
  await page.locator('.brand-name').waitFor();
  await page.evaluate(
    () => new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 0))),
  );
}

// Loads the console with the given browser storage (null removes the key). The storage is
// written from a static file of the same origin, where no console script can overwrite it.
async function loadWithStorage(page, url, storage) {
  await page.goto(`${url}/orvex.svg`);
  await page.evaluate((entries) => {
    for (const [k, v] of Object.entries(entries)) {
      if (v === null) localStorage.removeItem(k);
      else localStorage.setItem(k, v);
    }
  }, storage);
  // The profile's preferences arrive after the first paint.
  const config = page.waitForResponse((r) => r.url().endsWith('/api/config'));
  await openConsole(page, url);
  await config;
}

describe('console frame', () => {
  let server;
  let browser;
  let page;
  let problems;

  before(async () => {
    server = await startServer({ configYaml: PLAIN_CONFIG });
    browser = await launchBrowser();
    ({ page, problems } = await openPage(browser.context));
  });

  after(async () => {
    await browser?.close();
    await server?.stop();
  });

  test('header shows the name and the server version, without load errors', async () => {
    const res = await page.goto(server.url);
    assert.equal(res?.status(), 200);
    assert.equal(await page.title(), 'Orvex');
    assert.equal(await page.locator('.brand-name').textContent(), 'ORVEX');

    const info = await (await fetch(`${server.url}/api/info`)).json();
    assert.equal(info.version, packageVersion);
    await eventually(async () =>
      assert.equal(await page.locator('.brand-version').textContent(), `v${info.version}`),
    );
    assert.deepEqual(problems, []);
  });

  test('five tabs, the dashboard first, a click selects one', async () => {
    await page.goto(server.url);
    const tabs = page.locator('.header [role="tablist"] [role="tab"]');
    const found = await tabs.evaluateAll((els) =>
      els.map((el) => ({
        id: el.dataset.tab,
        label: [...el.childNodes]
          .filter((n) => n.nodeType === Node.TEXT_NODE)
          .map((n) => n.textContent)
          .join('')
          .trim(),
      })),
    );
    assert.deepEqual(
      found,
      TABS.map((id, i) => ({ id, label: TAB_LABELS[i] })),
    );
    await expectTab(page, 'dash');

    await page.locator('[data-tab="tests"]').click();
    await expectTab(page, 'tests');
    await page.locator('[data-tab="dash"]').click();
    await expectTab(page, 'dash');
  });

  test('Ctrl+1..5 switch tabs outside text fields', async () => {
    await openConsole(page, server.url);
    await page.locator('.brand-name').click();
    for (const [i, id] of [...TABS.entries()].reverse()) {
      await page.keyboard.press(`Control+Digit${i + 1}`);
      await expectTab(page, id);
    }
    // Digits above the tab count do nothing.
    await page.keyboard.press('Control+Digit6');
    await page.waitForTimeout(200);
    await expectTab(page, 'dash');
  });

  // No screen has a field yet: each case adds one to the page and focuses it.
  const fields = [
    { name: 'text input', html: '<input type="text">', switches: false },
    { name: 'search input', html: '<input type="search">', switches: false },
    { name: 'textarea', html: '<textarea></textarea>', switches: false },
    { name: 'contenteditable', html: '<div contenteditable="true">x</div>', switches: false },
    { name: 'checkbox', html: '<input type="checkbox">', switches: true },
    { name: 'button', html: '<button type="button">b</button>', switches: true },
  ];
  for (const field of fields) {
    test(`Ctrl+3 with the focus in a ${field.name}`, async () => {
      await openConsole(page, server.url);
      await expectTab(page, 'dash');
      await page.evaluate((html) => {
        const holder = document.createElement('div');
        holder.id = 'e2e-field';
        holder.innerHTML = html;
        document.body.prepend(holder);
        holder.firstElementChild.focus();
      }, field.html);
      assert.equal(
        await page.evaluate(() => document.activeElement?.parentElement?.id),
        'e2e-field',
      );
      await page.keyboard.press('Control+Digit3');
      if (field.switches) {
        await expectTab(page, 'shell');
      } else {
        // Give a wrong switch the time to render before checking that none happened.
        await page.waitForTimeout(200);
        await expectTab(page, 'dash');
      }
    });
  }

  test('a hidden tab stays mounted', async () => {
    await openConsole(page, server.url);
    await page.keyboard.press('Control+Digit2');
    await expectTab(page, 'studio');
    // Tag a node of the studio screen; an unmounted screen would come back as new nodes.
    await page.evaluate(() => {
      document.querySelector('#screen-studio').firstElementChild.e2eMark = 'kept';
    });
    await page.keyboard.press('Control+Digit5');
    await expectTab(page, 'config');
    assert.equal(await page.locator('#screen-studio > *').count(), 1);
    await page.keyboard.press('Control+Digit2');
    await expectTab(page, 'studio');
    assert.equal(
      await page.evaluate(() => document.querySelector('#screen-studio').firstElementChild.e2eMark),
      'kept',
    );
  });

  // Keys of the studio tab: the tab switch, Enter, Shift+Enter, Tab.
  const layouts = [
    {
      name: 'nothing stored: AZERTY and French',
      storage: { 'orvex-keyboard': null, 'orvex-language': null },
      keys: ['Ctrl', '1…5', 'Entrée', 'Maj', 'Entrée', 'Tab'],
      layout: 'AZERTY · fr-FR',
      labels: ['Changer d’onglet', 'Envoyer', 'Nouvelle ligne', 'Compléter'],
      lang: 'fr',
    },
    {
      name: 'QWERTZ and English',
      storage: { 'orvex-keyboard': 'qwertz', 'orvex-language': 'en' },
      keys: ['Strg', '1…5', 'Eingabe', 'Umschalt', 'Eingabe', 'Tab'],
      layout: 'QWERTZ · de-DE',
      labels: ['Switch tab', 'Send', 'New line', 'Complete'],
      lang: 'en',
    },
    {
      name: 'QWERTY and French',
      storage: { 'orvex-keyboard': 'qwerty', 'orvex-language': 'fr' },
      keys: ['Ctrl', '1…5', 'Enter', 'Shift', 'Enter', 'Tab'],
      layout: 'QWERTY · en-US',
      labels: ['Changer d’onglet', 'Envoyer', 'Nouvelle ligne', 'Compléter'],
      lang: 'fr',
    },
    {
      name: 'unknown stored values fall back to AZERTY and French',
      storage: { 'orvex-keyboard': 'dvorak', 'orvex-language': 'de' },
      keys: ['Ctrl', '1…5', 'Entrée', 'Maj', 'Entrée', 'Tab'],
      layout: 'AZERTY · fr-FR',
      labels: ['Changer d’onglet', 'Envoyer', 'Nouvelle ligne', 'Compléter'],
      lang: 'fr',
    },
  ];
  for (const c of layouts) {
    test(`status bar, ${c.name}`, async () => {
      await loadWithStorage(page, server.url, c.storage);
      await page.keyboard.press('Control+Digit2');
      await expectTab(page, 'studio');
      await eventually(async () => {
        assert.deepEqual(await statusKeys(page), c.keys);
        assert.deepEqual(await statusLabels(page), c.labels);
        assert.equal(await layoutText(page), c.layout);
        assert.equal(await page.evaluate(() => document.documentElement.lang), c.lang);
      });
    });
  }

  test('the status bar follows the current tab', async () => {
    await loadWithStorage(page, server.url, { 'orvex-keyboard': 'qwertz', 'orvex-language': 'en' });
    await expectTab(page, 'dash');
    await eventually(async () =>
      assert.deepEqual(await statusKeys(page), ['Strg', '1…5', 'Strg', 'R']),
    );
    await page.keyboard.press('Control+Digit3');
    await expectTab(page, 'shell');
    await eventually(async () =>
      assert.deepEqual(await statusLabels(page), [
        'Switch tab',
        'Copy',
        'Paste',
        'Search',
        'Zoom',
        'Reset size',
      ]),
    );
    await page.keyboard.press('Control+Digit5');
    await expectTab(page, 'config');
    await eventually(async () => assert.deepEqual(await statusKeys(page), ['Strg', '1…5']));
  });

  test('a console route serves the app; unknown API paths do not', async () => {
    const res = await page.goto(`${server.url}/settings/advanced`);
    assert.equal(res?.status(), 200);
    assert.match(res?.headers()['content-type'] ?? '', /text\/html/);
    await page.locator('.brand-name').waitFor();
    assert.equal(await page.locator('.header [role="tab"]').count(), TABS.length);

    const api = await fetch(`${server.url}/api/no-such-route`);
    assert.equal(api.status, 404);
    assert.doesNotMatch(await api.text(), /<div id="root">/);
  });

  test('the clock ticks', async () => {
    await page.goto(server.url);
    const clock = page.locator('header time.clock');
    const first = await clock.getAttribute('datetime');
    assert.match((await clock.textContent()) ?? '', /\b\d{1,2}:\d{2}:\d{2}\b/);
    const later = await eventually(
      async () => {
        const now = await clock.getAttribute('datetime');
        assert.notEqual(now, first);
        return now;
      },
      { timeout: 3_000 },
    );
    assert.ok(Date.parse(later) > Date.parse(first), `${later} after ${first}`);
  });
});

describe('profile preferences', () => {
  let server;
  let browser;
  let page;

  before(async () => {
    server = await startServer({
      configYaml:
        'profile:\n  name: Ada Lovelace\n  pseudo: ada\n  preferences:\n    language: en\n',
    });
    browser = await launchBrowser();
    ({ page } = await openPage(browser.context));
  });

  after(async () => {
    await browser?.close();
    await server?.stop();
  });

  test('the profile language replaces the stored one; the stored keyboard stays', async () => {
    await loadWithStorage(page, server.url, { 'orvex-language': 'fr', 'orvex-keyboard': 'qwertz' });
    await eventually(async () => {
      assert.deepEqual(await statusLabels(page), ['Switch tab', 'Refresh']);
      assert.deepEqual(await statusKeys(page), ['Strg', '1…5', 'Strg', 'R']);
      assert.equal(await page.evaluate(() => document.documentElement.lang), 'en');
    });
    assert.deepEqual(
      await page.evaluate(() => [
        localStorage.getItem('orvex-language'),
        localStorage.getItem('orvex-keyboard'),
      ]),
      ['en', 'qwertz'],
    );
  });
});
