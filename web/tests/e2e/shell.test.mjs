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
    // The first shell's saved scroll-back is the fallback, and what follows it does not run
    // into its last prompt.
    assert.match(fresh, /^again-\d+$/m);
    assert.match(fresh, /^— La session de ce terminal n’existe plus/m);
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

  // Seeds n local tabs (no session: each starts a fresh shell) and clears the saved output.
  async function seedTabs(page, n) {
    await page.addInitScript((count) => {
      if (sessionStorage.getItem('seeded')) return;
      sessionStorage.setItem('seeded', '1');
      const tabs = Array.from({ length: count }, (_, i) => ({
        id: `seed${i}`, name: `T${i + 1}`, type: 'local', shell: '', host: '', port: 0, user: '', key_path: '',
      }));
      localStorage.setItem('orvex_shell_tabs', JSON.stringify(tabs));
      localStorage.removeItem('orvex_terminal_buffers');
    }, n);
  }

  // True when the element's centre is on screen, left of the side panel, and the element
  // itself is what a click there reaches.
  async function reachable(page, locator) {
    const box = await locator.boundingBox();
    const side = await page.locator('#screen-shell .shell-side').boundingBox();
    if (!box || !side || box.width === 0) return false;
    const x = box.x + box.width / 2;
    const y = box.y + box.height / 2;
    if (box.x + box.width > side.x + 1) return false;
    return locator.evaluate((el, [px, py]) => el.contains(document.elementFromPoint(px, py)), [x, y]);
  }

  test('the tab bar keeps "+" and its message in view, at 800 px and with seven tabs at 1440 px', async () => {
    const { page, problems } = await openPage(browser.context);
    await seedTabs(page, 6);
    await page.setViewportSize({ width: 800, height: 700 });
    await openShell(page, server.url);
    const add = page.locator('#screen-shell .term-add');
    await openTerm(page).and(page.locator('[data-status="open"]')).waitFor();
    assert.ok(await reachable(page, add), '"+" is under the side panel at 800 px');
    await add.click();
    await page.locator('#screen-shell .menu').waitFor();
    await page.keyboard.press('Escape');
    await page.close();

    const second = await openPage(browser.context);
    await seedTabs(second.page, 7);
    await second.page.setViewportSize({ width: 1440, height: 800 });
    await openShell(second.page, server.url);
    await openTerm(second.page).and(second.page.locator('[data-status="open"]')).waitFor();
    const plus = second.page.locator('#screen-shell .term-add');
    assert.ok(await reachable(second.page, plus));
    await plus.click();
    const message = second.page.locator('#screen-shell .term-message');
    await message.waitFor();
    assert.equal((await message.textContent()).trim(), 'Maximum de 7 terminaux atteint');
    assert.ok(await reachable(second.page, message), 'the message is hidden under the side panel');
    // Whole, not cut by an ellipsis.
    assert.ok(await message.evaluate((el) => el.scrollWidth <= el.clientWidth));
    assert.deepEqual([...problems, ...second.problems], []);
    await second.page.close();
  });

  test('a closed connection greys its dot, Reconnect gives the focus back, and the copy, paste and send-to-assistant actions', async () => {
    const { page, problems } = await openPage(browser.context);
    await browser.context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: server.url });
    await domRenderer(page);
    await seedTabs(page, 1);
    await openShell(page, server.url);
    const tab = page.locator('#screen-shell .term-tab').first();
    const dot = tab.locator('.term-kind');
    await tab.and(page.locator('[data-status="open"]')).waitFor();
    const green = await dot.evaluate((el) => getComputedStyle(el).backgroundColor);

    // Copy (Ctrl+Shift+C) what is selected, paste (Ctrl+Shift+V) into the shell.
    await typeLine(page, 'echo copy-me-$((40+2))');
    await waitForScreen(page, /^copy-me-42$/m);
    const row = openTerm(page).locator('.xterm-rows > div', { hasText: /^copy-me-42\s*$/ });
    const box = await row.boundingBox();
    await page.mouse.dblclick(box.x + 12, box.y + box.height / 2);
    await page.keyboard.press('Control+Shift+KeyC');
    await eventually(async () => assert.equal(await page.evaluate(() => navigator.clipboard.readText()), 'copy-me-42'));
    // The selection can go to the assistant's composer.
    await openTerm(page).locator('.term-send').click();
    await eventually(async () => assert.match(await page.locator('#screen-shell .composer-input').inputValue(), /copy-me-42/));
    await page.evaluate(() => navigator.clipboard.writeText('echo pasted-$((3*4))'));
    await openTerm(page).locator('.term-host').click();
    await page.keyboard.press('Control+Shift+KeyV');
    // The clipboard is read asynchronously: Enter only once the text is on the line.
    await waitForScreen(page, /echo pasted-\$\(\(3\*4\)\)$/m);
    await page.keyboard.press('Enter');
    await waitForScreen(page, /^pasted-12$/m);

    await typeLine(page, 'exit');
    await waitForScreen(page, /— Connexion fermée —/);
    await tab.and(page.locator('[data-status="closed"]')).waitFor();
    assert.notEqual(await dot.evaluate((el) => getComputedStyle(el).backgroundColor), green);

    await openTerm(page).locator('.term-reconnect').click();
    await tab.and(page.locator('[data-status="open"]')).waitFor();
    await eventually(async () =>
      assert.ok(await openTerm(page).evaluate((el) => el.contains(document.activeElement))),
    );
    assert.equal(await dot.evaluate((el) => getComputedStyle(el).backgroundColor), green);
    // Typing goes straight to the new shell.
    await page.keyboard.type('echo focused-$((1+1))');
    await page.keyboard.press('Enter');
    await waitForScreen(page, /^focused-2$/m);
    assert.deepEqual(problems, []);
    await page.close();
  });

  test('the terminal settings reach every terminal: open tabs, new tabs and after a reload', async () => {
    const { page, problems } = await openPage(browser.context);
    await domRenderer(page);
    await seedTabs(page, 1);
    await openShell(page, server.url);
    await openTerm(page).and(page.locator('[data-status="open"]')).waitFor();
    const look = (p) =>
      openTerm(p).evaluate((el) => {
        const rows = el.querySelector('.xterm-rows');
        const screen = el.querySelector('.xterm-screen');
        // The colour drawn behind the text: the first ancestor of the rows with one.
        let bg = 'rgba(0, 0, 0, 0)';
        for (let n = rows; n && n !== el && bg === 'rgba(0, 0, 0, 0)'; n = n.parentElement) bg = getComputedStyle(n).backgroundColor;
        return { size: Number.parseFloat(getComputedStyle(rows).fontSize), bg, width: screen.getBoundingClientRect().width };
      });
    const before = await look(page);
    const saved = await page.evaluate(() =>
      fetch('/api/terminal/settings', {
        method: 'PUT',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify({ font_size: 18, font_family: '', theme: 'dracula' }),
      }).then((r) => r.status),
    );
    assert.equal(saved, 200);
    // The Shell reads the settings when they change elsewhere in the console; here, a visit
    // to another screen and back.
    await page.locator('#tab-config').click();
    await page.locator('#tab-shell').click();
    const dracula = 'rgb(40, 42, 54)';
    const check = async (p) =>
      eventually(async () => {
        const now = await look(p);
        assert.equal(now.size, 18);
        assert.equal(now.bg, dracula);
      }, { timeout: 10_000 });
    await check(page);
    assert.notEqual(before.bg, dracula);
    assert.notEqual(before.size, 18);
    await page.reload();
    await page.locator('#tab-shell').click();
    await openTerm(page).and(page.locator('[data-status="open"]')).waitFor();
    await check(page);
    // A new tab too.
    await page.locator('#screen-shell .term-add').click();
    await page.locator('#screen-shell .menu button').first().click();
    await openTerm(page).and(page.locator('[data-status="open"]')).waitFor();
    await check(page);
    // A first load where the settings arrive before the terminal's code: the terminal made
    // afterwards still takes them.
    const late = await openPage(browser.context);
    await domRenderer(late.page);
    await late.page.route(/\/assets\/xterm-[^/]*\.js$/, async (route) => {
      await new Promise((r) => setTimeout(r, 1500));
      await route.continue();
    });
    await late.page.goto(server.url);
    await late.page.locator('#tab-shell').click();
    await openTerm(late.page).and(late.page.locator('[data-status="open"]')).waitFor({ timeout: 15_000 });
    await check(late.page);
    await late.page.close();
    await page.evaluate(() =>
      fetch('/api/terminal/settings', {
        method: 'PUT',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify({ font_size: 14, font_family: '', theme: 'default' }),
      }),
    );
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

  test('with "include terminal output" on, the message carries the terminal\'s last lines, shown folded', async () => {
    const { page, problems } = await openPage(browser.context);
    await domRenderer(page);
    await seedTabs(page, 1);
    await openShell(page, server.url);
    await openTerm(page).and(page.locator('[data-status="open"]')).waitFor();
    await typeLine(page, "printf '\\033[31mboom-%s\\033[0m\\n' $((6*7)); false");
    await waitForScreen(page, /^boom-42$/m);
    const panel = page.locator('#screen-shell .assistant');
    fake.push({ content: 'Ça a échoué.' });
    await panel.locator('.assistant-include input').check();
    const box = panel.locator('.composer-input');
    await box.fill('pourquoi ça a échoué ?');
    await box.press('Enter');
    await panel.locator('.msg-assistant', { hasText: 'Ça a échoué' }).waitFor({ timeout: 20_000 });
    const sent = fake.requests.at(-1).json.messages.at(-1).content;
    const text = typeof sent === 'string' ? sent : JSON.stringify(sent);
    assert.match(text, /pourquoi ça a échoué \?/);
    assert.match(text, /Terminal output \(last \d+ lines\)/);
    assert.match(text, /boom-42/);
    // Plain text: the colour sequences are gone.
    assert.equal(text.includes('\u001b'), false);
    const folded = panel.locator('.msg-user details.msg-folded');
    assert.equal(await folded.getAttribute('open'), null);
    assert.match(await folded.locator('pre').textContent(), /boom-42/);
    await panel.locator('.assistant-bar button', { hasText: 'Effacer' }).click();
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
