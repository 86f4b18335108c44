// A console anyone can use: an automated audit (axe-core) of every screen, Config panel, dialog
// and first-visit page, in both languages and the four colour themes, with no serious or
// critical violation; the main paths done from the keyboard alone with a visible focus; and a
// finished answer read out once to screen readers.

import AxeBuilder from '@axe-core/playwright';
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { fakeConfig, fakeEnv, startFakeProvider } from './fake-provider.mjs';
import { eventually, launchBrowser, openPage, startServer } from './harness.mjs';
import { feed, openStudio, unexpected } from './studio-helpers.mjs';

const LANGUAGES = ['fr', 'en'];
const THEMES = ['cyberpunk-red', 'cyberpunk-pink', 'midnight-blue', 'matrix-green'];
const PANELS = ['profile', 'providers', 'terminal', 'updates', 'language', 'skills', 'mcp', 'permissions', 'system'];

const T = '2026-01-01T10:00:00+01:00';
// A conversation that shows each kind of feed item: text, a tool block, an error, a stopped
// answer, a message left without an answer.
const CONVERSATION = {
  messages: [
    { id: '1', role: 'user', content: 'liste /tmp', time: T },
    {
      id: '2',
      role: 'assistant',
      content: JSON.stringify({
        content: 'Voici **/tmp** :\n\n```sh\nls /tmp\n```',
        tool_calls: [{ tool_call_id: 'c1', name: 'terminal', args: '{"command":"ls /tmp"}' }],
        tool_results: [{ tool_call_id: 'c1', name: 'terminal', args: '{"command":"ls /tmp"}', result: 'a\nb', is_error: false }],
      }),
      time: T,
    },
    { id: '3', role: 'user', content: 'lis x', time: T },
    {
      id: '4',
      role: 'assistant',
      content: JSON.stringify({
        content: '',
        segments: [{ type: 'tool', tool_call_id: 'c2', name: 'read_file', args: '{"path":"x"}', result: 'no such file', is_error: true }],
        stopped: true,
        tool_calls: [{ tool_call_id: 'c2', name: 'read_file', args: '{"path":"x"}' }],
        tool_results: [{ tool_call_id: 'c2', name: 'read_file', args: '{"path":"x"}', result: 'no such file', is_error: true }],
      }),
      time: T,
    },
    { id: '5', role: 'user', content: 'et ensuite ?', time: T },
  ],
  created_at: T,
  updated_at: T,
};

// A page whose Studio shows every past tool block unfolded.
async function unfoldedPage(context) {
  const opened = await openPage(context);
  await opened.page.addInitScript(() => localStorage.setItem('orvex.collapseHistory', 'false'));
  return opened;
}

// The serious and critical violations of the page as it is now, one line each.
async function audit(page, where) {
  const { violations } = await new AxeBuilder({ page }).analyze();
  return violations
    .filter((v) => v.impact === 'serious' || v.impact === 'critical')
    .map((v) => `${where}: ${v.id} (${v.impact}) ${v.nodes.map((n) => n.target.join(' ')).slice(0, 4).join(', ')}`);
}

async function put(server, path, body) {
  const res = await fetch(`${server.url}/api${path}`, { method: 'PUT', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body) });
  assert.ok(res.ok, `PUT ${path}: ${res.status}`);
}

// Whether the focused element shows it: an outline, or (text fields) the accent border.
function focusShown(page) {
  return page.evaluate(() => {
    const el = document.activeElement;
    if (!el || el === document.body) return 'nothing focused';
    const s = getComputedStyle(el);
    const accent = getComputedStyle(document.documentElement).getPropertyValue('--accent').trim();
    const hex = (c) => {
      const m = c.match(/\d+/g);
      return m ? `#${m.slice(0, 3).map((x) => Number(x).toString(16).padStart(2, '0')).join('')}` : c;
    };
    if (s.outlineStyle !== 'none' && parseFloat(s.outlineWidth) > 0) return 'shown';
    if (hex(s.borderTopColor) === accent.toLowerCase()) return 'shown';
    return `${el.tagName.toLowerCase()}.${el.className}: no visible focus`;
  });
}

describe('accessibility', () => {
  let fake;
  let server;
  let browser;

  before(async () => {
    fake = await startFakeProvider();
    server = await startServer({
      configYaml: fakeConfig(fake),
      configFiles: { 'conversation.json': JSON.stringify(CONVERSATION) },
      env: fakeEnv(fake),
    });
    browser = await launchBrowser({ viewport: { width: 1440, height: 900 } });
  });

  after(async () => {
    await browser?.close();
    await server?.stop();
    await fake?.close();
  });

  test('every screen, panel and dialog passes the audit in both languages and the four themes', async () => {
    const { page } = await unfoldedPage(browser.context);
    const found = [];
    for (const language of LANGUAGES) {
      for (const theme of THEMES) {
        await put(server, '/preferences', { language });
        await put(server, '/config/profile', { preferences: { theme } });
        const where = (what) => `${what} [${language}, ${theme}]`;
        // A new document: a change of the address's hash alone would keep the old one.
        await page.goto('about:blank');
        await page.goto(`${server.url}/#/dash`);
        await eventually(async () => assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), theme));
        await page.locator('.header').waitFor();
        found.push(...(await audit(page, where('dashboard'))));

        await page.locator('#tab-studio').click();
        await page.locator('#screen-studio .studio[data-ready="true"]').waitFor();
        await feed(page).locator('.msg-unanswered').waitFor();
        await feed(page).locator('.tool[data-tool-id="c1"] .tool-head').click();
        found.push(...(await audit(page, where('studio'))));

        await page.locator('#tab-shell').click();
        await page.locator('#screen-shell .assistant .composer-input').waitFor();
        found.push(...(await audit(page, where('shell'))));
        await page.locator('#screen-shell .term-add').click();
        await page.locator('#screen-shell [role="menu"]').waitFor();
        found.push(...(await audit(page, where('new terminal menu'))));
        await page.locator('#screen-shell [role="menu"] li.menu-sep button').click();
        await page.locator('[role="dialog"]').waitFor();
        found.push(...(await audit(page, where('SSH connections dialog'))));
        await page.keyboard.press('Escape');

        await page.locator('#tab-tests').click();
        found.push(...(await audit(page, where('tests'))));

        for (const panel of PANELS) {
          await page.goto(`${server.url}/#/config/${panel}`);
          await page.locator(`.config-panel[data-panel="${panel}"]`).waitFor();
          await page.waitForLoadState('networkidle');
          found.push(...(await audit(page, where(`config ${panel}`))));
        }
        await page.locator('.config-panel button[name="reset"]').click();
        await page.locator('[role="alertdialog"]').waitFor();
        found.push(...(await audit(page, where('reset dialog'))));
        await page.keyboard.press('Escape');
      }
    }
    if (found.length > 0) console.log(found.join('\n'));
    assert.deepEqual(found, []);
    await page.close();
  });

  test('the first visit, the key dialog and the sudo prompt pass the audit in both languages and the four themes', async () => {
    const fresh = await startServer({ env: fakeEnv(fake) });
    const { page } = await openPage(browser.context);
    const found = [];
    try {
      for (const language of LANGUAGES) {
        for (const theme of THEMES) {
          const where = (what) => `${what} [${language}, ${theme}]`;
          await put(fresh, '/preferences', { language });
          await page.goto(fresh.url);
          await page.locator('.first-visit[data-page="welcome"]').waitFor();
          await page.evaluate((th) => (document.documentElement.dataset.theme = th), theme);
          for (const name of ['welcome', 'name', 'language', 'keyboard', 'keys', 'editor', 'done']) {
            await page.locator(`.first-visit[data-page="${name}"]`).waitFor();
            if (name === 'editor') await page.locator('.first-visit fieldset[data-source]').waitFor({ timeout: 30_000 });
            found.push(...(await audit(page, where(`first visit ${name}`))));
            if (name === 'name') await page.locator('input[name="name"]').fill('Ada');
            if (name === 'language') await page.locator(`input[name="language"][value="${language}"]`).check();
            if (name === 'done') break;
            await page.locator('.first-actions button[type="submit"]').click();
          }
        }
      }
    } finally {
      await fresh.stop();
    }

    // The key dialog and the sudo prompt, over the main screens.
    fake.reset();
    const { page: main } = await openPage(browser.context);
    for (const language of LANGUAGES) {
      for (const theme of THEMES) {
        await put(server, '/preferences', { language });
        await put(server, '/config/profile', { preferences: { theme } });
        const where = (what) => `${what} [${language}, ${theme}]`;
        await main.goto('about:blank');
        await main.goto(`${server.url}/#/config/providers`);
        const card = main.locator('[data-provider="minimax"]');
        // The stored key's own check is over before the next answer is the refusal.
        await card.locator('[data-key-state]:not([data-key-state="checking"])').waitFor();
        fake.push({ status: 503, body: 'down' });
        await card.locator('input[name="api_key"]').fill('sk-other');
        await card.locator('input[name="api_key"]').press('Enter');
        await main.locator('[role="alertdialog"]').waitFor();
        found.push(...(await audit(main, where('key dialog'))));
        await main.keyboard.press('Escape');
      }
    }
    await main.close();

    const { page: sudo } = await openPage(browser.context);
    await sudo.addInitScript(() => {
      const real = window.fetch;
      window.fetch = (input, init) => {
        if (!String(input).endsWith('/api/chat')) return real(input, init);
        const events = [
          { tool_call: { tool_call_id: 't1', name: 'terminal', args: '{"command":"sudo apt update"}' } },
          { tool_result: { tool_call_id: 't1', content: 'password needed', is_error: true, sudo_blocked: 'true', command: 'sudo apt update' } },
          { done: 'true' },
        ];
        const body = events.map((e) => `data: ${JSON.stringify(e)}\n\n`).join('');
        return Promise.resolve(new Response(body, { status: 200, headers: { 'Content-Type': 'text/event-stream' } }));
      };
    });
    for (const language of LANGUAGES) {
      for (const theme of THEMES) {
        await put(server, '/preferences', { language });
        await put(server, '/config/profile', { preferences: { theme } });
        await sudo.goto('about:blank');
        await openStudio(sudo, server.url);
        await sudo.locator('#screen-studio .composer-input').fill('mets à jour');
        await sudo.locator('#screen-studio .composer-input').press('Enter');
        await sudo.locator('#screen-studio .sudo-box').waitFor();
        found.push(...(await audit(sudo, `sudo prompt [${language}, ${theme}]`)));
        await sudo.keyboard.press('Escape');
      }
    }
    await sudo.close();
    await put(server, '/preferences', { language: 'fr' });
    await put(server, '/config/profile', { preferences: { theme: 'cyberpunk-red' } });
    assert.deepEqual(found, []);
  });

  test('from the keyboard alone: send, open a tool block, stop; every Config panel; the dialogs trap and give back the focus', async () => {
    const { page, problems } = await unfoldedPage(browser.context);
    await openStudio(page, server.url);

    // Send with Enter; the finished answer is read out once, whole.
    fake.push({ content: 'Réponse **complète**.' });
    const box = page.locator('#screen-studio .composer-input');
    await box.focus();
    await page.keyboard.type('bonjour');
    await page.keyboard.press('Enter');
    const live = page.locator('#screen-studio .feed-frame [aria-live="polite"]');
    await eventually(async () => assert.equal((await live.textContent()).trim(), 'Réponse de l’assistant : Réponse complète.'), { timeout: 15_000 });

    // A tool block is a button whose name holds its state; Enter opens it.
    const head = feed(page).locator('.tool[data-tool-id="c1"] .tool-head');
    await head.focus();
    assert.equal(await focusShown(page), 'shown');
    assert.equal(await head.textContent(), 'Outil terminal ls /tmp : terminé');
    assert.equal(await head.getAttribute('aria-expanded'), 'false');
    await page.keyboard.press('Enter');
    assert.equal(await head.getAttribute('aria-expanded'), 'true');
    assert.equal(await feed(page).locator('.tool[data-tool-id="c1"] .tool-body').isVisible(), true);

    // Stop from the keyboard: Tab from the box reaches Stop, Enter presses it.
    fake.push({ content: 'trop tard', delay: 8_000 });
    await box.focus();
    await page.keyboard.type('lentement');
    await page.keyboard.press('Enter');
    const stop = page.locator('#screen-studio .btn-stop');
    await stop.waitFor();
    await box.focus();
    await page.keyboard.press('Tab');
    assert.equal(await page.evaluate(() => document.activeElement?.classList.contains('btn-stop')), true);
    assert.equal(await focusShown(page), 'shown');
    await page.keyboard.press('Enter');
    await feed(page).locator('.msg-assistant .msg-stopped').last().waitFor();

    // Every Config panel from its list, with the arrow keys; each has a control the focus reaches.
    await page.goto(`${server.url}/#/config/profile`);
    await page.locator('#config-tab-profile').focus();
    for (const [i, panel] of PANELS.entries()) {
      if (i > 0) await page.keyboard.press('ArrowDown');
      await page.locator(`.config-panel[data-panel="${panel}"]`).waitFor();
      assert.equal(await page.evaluate(() => document.activeElement?.id), `config-tab-${panel}`);
      assert.equal(await focusShown(page), 'shown', panel);
      await page.waitForLoadState('networkidle');
      await page.keyboard.press('Tab');
      const inPanel = await page.evaluate(() => !!document.activeElement?.closest('#config-panel'));
      assert.ok(inPanel, `Tab goes into the ${panel} panel`);
      assert.equal(await focusShown(page), 'shown', `${panel}: ${await focusShown(page)}`);
      await page.locator(`#config-tab-${panel}`).focus();
    }

    // The reset dialog: opened with Enter, Tab goes round inside it, Escape closes it and the
    // focus goes back to its button.
    const reset = page.locator('.config-panel button[name="reset"]');
    await reset.focus();
    await page.keyboard.press('Enter');
    const dialog = page.locator('[role="alertdialog"]');
    await dialog.waitFor();
    for (let i = 0; i < 4; i++) {
      await page.keyboard.press('Tab');
      assert.ok(await page.evaluate(() => !!document.activeElement?.closest('[role="alertdialog"]')), 'the focus stays in the dialog');
      assert.equal(await focusShown(page), 'shown');
    }
    await page.keyboard.press('Shift+Tab');
    assert.ok(await page.evaluate(() => !!document.activeElement?.closest('[role="alertdialog"]')));
    await page.keyboard.press('Escape');
    await dialog.waitFor({ state: 'detached' });
    assert.equal(await page.evaluate(() => document.activeElement?.getAttribute('name')), 'reset');

    // The SSH connections dialog, from the new-terminal menu.
    await page.goto(`${server.url}/#/shell`);
    const add = page.locator('#screen-shell .term-add');
    await add.focus();
    await page.keyboard.press('Enter');
    const manage = page.locator('#screen-shell [role="menu"] li.menu-sep button');
    await manage.focus();
    await page.keyboard.press('Enter');
    const ssh = page.locator('[role="dialog"]');
    await ssh.waitFor();
    await page.keyboard.press('Tab');
    assert.ok(await page.evaluate(() => !!document.activeElement?.closest('[role="dialog"]')));
    await page.keyboard.press('Escape');
    await ssh.waitFor({ state: 'detached' });
    assert.equal(await page.evaluate(() => document.activeElement?.classList.contains('term-add')), true, 'the focus went back to the new-terminal button');
    assert.deepEqual(unexpected(problems), []);
    await page.close();
  });
});
