// A new user's first hour, in Chromium against the real server: a fresh install, keys that
// the check refuses or cannot make, a provider switch without a key, a message that got no
// answer, an image the vision service could not describe, and the small things of the
// console (copy, focus, checkboxes, the status bar, the radio buttons).

import assert from 'node:assert/strict';
import { createServer } from 'node:net';
import { after, afterEach, before, describe, test } from 'node:test';
import { fakeConfig, fakeEnv, startFakeProvider } from './fake-provider.mjs';
import { eventually, launchBrowser, openPage, startServer } from './harness.mjs';
import { feed, openStudio, PNG, send, turnSettled, unexpected } from './studio-helpers.mjs';

async function api(server, path, init) {
  const res = await fetch(`${server.url}/api${path}`, init && { ...init, headers: { 'Content-Type': 'application/json' } });
  assert.ok(res.ok, `${init?.method ?? 'GET'} ${path}: ${res.status}`);
  return res.json();
}

// A loopback port with nothing listening on it.
async function closedPort() {
  const s = createServer();
  await new Promise((resolve) => s.listen(0, '127.0.0.1', resolve));
  const { port } = s.address();
  await new Promise((resolve) => s.close(resolve));
  return port;
}

// MiniMax with a key on the fake, MiMo beside it without one.
function twoProviders(fake) {
  return [
    'version: 0.8.0',
    'profile:',
    '    name: Ada Lovelace',
    '    pseudo: ada',
    'ai:',
    '    providers:',
    '        - name: minimax',
    '          api_key: sk-fake',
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

const onPage = (page, name) => page.locator(`.first-visit[data-page="${name}"]`).waitFor();

describe('first hour', () => {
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

  test('a fresh install opens on the first visit, and the Studio then says where a key goes', async () => {
    // No configuration at all: the server writes its default one (pseudo "orvex").
    server = await startServer({ env: fakeEnv(fake) });
    assert.equal((await api(server, '/config')).profile.pseudo, 'orvex');
    const { page, problems } = await openPage(browser.context);
    await page.goto(server.url);
    await onPage(page, 'welcome');
    await page.keyboard.press('Enter');
    await onPage(page, 'name');
    await page.keyboard.type('Ada Lovelace');
    await page.keyboard.press('Enter');
    for (const p of ['language', 'keyboard', 'keys']) {
      await onPage(page, p);
      await page.keyboard.press('Enter');
    }
    // No key: the assistant cannot be asked, the editors come from the scan or the list.
    await onPage(page, 'editor');
    await page.locator('.first-visit fieldset[data-source]').waitFor({ timeout: 30_000 });
    await page.keyboard.press('Enter');
    await onPage(page, 'done');
    await page.keyboard.press('Enter');
    await page.locator('.header').waitFor();
    // The question the console asked for the editors is not left in the conversation.
    assert.deepEqual((await api(server, '/chat/history')).messages, []);

    await page.locator('#tab-studio').click();
    const welcome = page.locator('#screen-studio .welcome [data-welcome="no-key"]');
    await welcome.waitFor();
    assert.match(await welcome.textContent(), /Aucun provider n’a de clé API/);
    assert.equal(await welcome.locator('a').getAttribute('href'), '#/config/providers');

    // A send fails with a French sentence, the server's reason, and where to fix it.
    await send(page, 'bonjour');
    const failure = feed(page).locator('.notice-error');
    await failure.waitFor();
    assert.equal((await failure.textContent()).trim(), 'Erreur : Aucun provider utilisable. (clé API manquante pour minimax)');
    const fix = feed(page).locator('.notice-info a[href="#/config/providers"]');
    await fix.click();
    await page.locator('.config-panel[data-panel="providers"] [data-provider="minimax"]').waitFor();

    // Emptying the name later leaves the user where they are.
    await api(server, '/config/profile', { method: 'PUT', body: JSON.stringify({ name: '', pseudo: '' }) });
    await page.locator('.config-nav [data-panel="profile"]').click();
    await eventually(async () => assert.equal(await page.locator('input[name="name"]').inputValue(), ''));
    assert.equal(await page.locator('.first-visit').count(), 0);
    assert.equal(await page.locator('.header').count(), 1);
    assert.deepEqual(unexpected(problems, /HTTP 503: .*\/api\/chat$/, /console error: .*status of 503/), []);
    await page.close();
  });

  test('a key the check refuses is not saved; one it cannot check is saved only when the user says so', async () => {
    server = await startServer({ configYaml: twoProviders(fake), env: fakeEnv(fake) });
    const { page, problems } = await openPage(browser.context);
    const saves = [];
    page.on('request', (r) => new URL(r.url()).pathname === '/api/config/provider' && saves.push(r.postDataJSON()));
    await page.goto(`${server.url}/#/config/providers`);
    const card = page.locator('[data-provider="minimax"]');
    await card.locator('[data-key-state="valid"]').waitFor();

    // Refused: the card says so and nothing is saved; the stored key still is the one used.
    fake.push({ status: 401, body: '{"error":"bad key"}' });
    await card.locator('input[name="api_key"]').fill('sk-bad');
    await card.locator('input[name="api_key"]').press('Enter');
    await card.locator('[data-key-gate="refused"]').waitFor();
    assert.equal((await card.locator('[data-key-gate="refused"]').textContent()).trim(), 'Clé refusée par le provider : rien n’a été enregistré.');
    assert.equal(fake.requests.at(-1).headers.authorization, 'Bearer sk-bad');
    assert.deepEqual(saves, []);
    await api(server, '/providers/validate', { method: 'POST', body: JSON.stringify({ name: 'minimax', api_key: '***' }) });
    assert.equal(fake.requests.at(-1).headers.authorization, 'Bearer sk-fake');

    // Unreachable: the shared dialog asks; Escape (or Cancel) saves nothing.
    const port = await closedPort();
    await card.locator('input[name="base_url"]').fill(`http://127.0.0.1:${port}/v1`);
    await card.locator('input[name="api_key"]').fill('sk-new');
    await card.locator('input[name="api_key"]').press('Enter');
    const dialog = page.locator('[role="alertdialog"]');
    await dialog.waitFor();
    assert.equal(await dialog.locator('h2').textContent(), 'Clé non vérifiée');
    assert.match(await dialog.textContent(), /minimax n’a pas pu vérifier la clé : connection failed: /);
    // The focus is in the dialog, on Cancel.
    assert.equal(await page.evaluate(() => document.activeElement?.getAttribute('name')), 'cancel-save');
    await page.keyboard.press('Escape');
    await dialog.waitFor({ state: 'detached' });
    assert.equal(await page.evaluate(() => document.activeElement?.getAttribute('name')), 'api_key');
    assert.deepEqual(saves, []);

    await page.keyboard.press('Enter');
    await dialog.waitFor();
    await dialog.locator('button[name="save-anyway"]').click();
    await card.locator('[data-save="saved"]').waitFor();
    // Only the fields the user changed go; the model left as it was keeps the stored one.
    assert.deepEqual(saves, [{ name: 'minimax', api_key: 'sk-new', model: '', base_url: `http://127.0.0.1:${port}/v1` }]);
    const minimax = (await api(server, '/providers')).providers.find((p) => p.name === 'minimax');
    assert.equal(minimax.base_url, `http://127.0.0.1:${port}/v1`);
    assert.equal(minimax.model, 'fake-model');
    assert.deepEqual(unexpected(problems, /HTTP (401|502): .*\/api\/providers\/validate/, /console error: .*status of (401|502)/), []);
    await page.close();
  });

  test('"/model change" does not switch to a provider without a key', async () => {
    server = await startServer({ configYaml: twoProviders(fake), env: fakeEnv(fake) });
    const { page, problems } = await openPage(browser.context);
    const saves = [];
    page.on('request', (r) => new URL(r.url()).pathname === '/api/config/provider' && saves.push(r.postDataJSON()));
    await openStudio(page, server.url);
    await send(page, '/model change');
    const said = feed(page).locator('.notice-warn');
    await said.waitFor();
    assert.equal((await said.textContent()).trim(), 'MiniMax et MiMo doivent être configurés pour utiliser /model change.');
    assert.deepEqual(saves, []);
    const active = (await api(server, '/providers')).providers.filter((p) => p.active).map((p) => p.name);
    assert.deepEqual(active, ['minimax']);
    assert.deepEqual(problems, []);
    await page.close();
  });

  test('after a reload, a message that got no answer says so', async () => {
    const t = '2026-01-01T10:00:00+01:00';
    const conversation = {
      messages: [
        { id: '1', role: 'user', content: 'première', time: t },
        { id: '2', role: 'assistant', content: 'réponse', time: t },
        { id: '3', role: 'user', content: 'restée sans réponse', time: t },
      ],
      created_at: t,
      updated_at: t,
    };
    server = await startServer({ configYaml: fakeConfig(fake), configFiles: { 'conversation.json': JSON.stringify(conversation) }, env: fakeEnv(fake) });
    const { page, problems } = await openPage(browser.context);
    await openStudio(page, server.url);
    const items = feed(page).locator('.feed-content > *');
    await eventually(async () =>
      assert.deepEqual(await items.evaluateAll((els) => els.map((e) => e.className)), [
        'msg msg-user',
        'msg msg-assistant',
        'msg msg-user',
        'notice notice-warn msg-unanswered',
      ]),
    );
    assert.equal((await items.last().textContent()).trim(), 'Aucune réponse reçue pour ce message.');
    assert.deepEqual(problems, []);
    await page.close();
  });

  test('an image the vision service could not describe says so under it, with the reason, also after a reload', async () => {
    // Named minimax with a key: the vision service is asked, and the refusing proxy fails it.
    server = await startServer({ configYaml: fakeConfig(fake), env: fakeEnv(fake) });
    const { page, problems } = await openPage(browser.context);
    await openStudio(page, server.url);
    await page.locator('#screen-studio [data-testid="image-input"]').setInputFiles({ name: 'pixel.png', mimeType: 'image/png', buffer: PNG });
    fake.push({ content: 'Je ne la vois pas.' });
    const settled = turnSettled(page);
    await send(page, 'que vois-tu ?');
    const note = feed(page).locator('.msg-user [data-image-error="pixel.png"]');
    await note.waitFor({ timeout: 20_000 });
    const shown = (await note.textContent()).trim();
    assert.match(shown, /^pixel\.png n’a pas pu être décrite : le modèle ne l’a pas vue\. vlm request: /);
    // The model was told the same.
    await feed(page).locator('.msg-assistant', { hasText: 'Je ne la vois pas.' }).waitFor();
    const sent = fake.requests.at(-1).json.messages.at(-1).content;
    assert.match(sent, /\[Image 1 \(pixel\.png\): \(description unavailable: vlm request: /);
    await settled;

    await openStudio(page, server.url);
    const again = feed(page).locator('.msg-user [data-image-error="pixel.png"]');
    await again.waitFor();
    assert.equal((await again.textContent()).trim(), shown);
    assert.deepEqual(problems, []);
    await page.close();
  });

  test('copy says it is done, the name field takes the focus, checkboxes take the theme, radio buttons sit beside their labels', async () => {
    server = await startServer({ configYaml: fakeConfig(fake), env: fakeEnv(fake) });
    await browser.context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: server.url });
    const { page, problems } = await openPage(browser.context);
    await openStudio(page, server.url);
    fake.push({ content: '```sh\necho copie\n```' });
    await send(page, 'un bloc');
    const copy = feed(page).locator('.md-copy');
    await copy.waitFor({ timeout: 20_000 });
    await copy.click();
    await page.locator('.toasts .toast', { hasText: 'Code copié dans le presse-papiers.' }).waitFor();
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), 'echo copie');

    // The Profile panel picked from the list puts the focus on the name.
    await page.locator('#tab-config').click();
    await page.locator('.config-nav [data-panel="terminal"]').click();
    await page.locator('.config-nav [data-panel="profile"]').click();
    await eventually(async () => assert.equal(await page.evaluate(() => document.activeElement?.getAttribute('name')), 'name'));

    // The theme's accent as the browser resolves it, beside the checkbox's own.
    const accent = await page.evaluate(() => {
      const probe = document.createElement('span');
      probe.style.color = 'var(--accent)';
      document.body.append(probe);
      const c = getComputedStyle(probe).color;
      probe.remove();
      return c;
    });
    const checkbox = page.locator('input[name="auto_update"]');
    assert.equal(await checkbox.evaluate((el) => getComputedStyle(el).accentColor), accent);

    await page.locator('.config-nav [data-panel="language"]').click();
    const choice = page.locator('.choice', { hasText: 'English' });
    await choice.waitFor();
    const [radio, label] = await choice.evaluate((el) => {
      const box = (n) => n.getBoundingClientRect();
      const range = document.createRange();
      range.selectNodeContents(el.lastChild);
      const r = box(el.querySelector('input'));
      const l = range.getBoundingClientRect();
      return [{ x: r.x, y: r.y, w: r.width, h: r.height }, { x: l.x, y: l.y, w: l.width, h: l.height }];
    });
    assert.ok(radio.x + radio.w <= label.x, `the radio is left of its label: ${JSON.stringify({ radio, label })}`);
    assert.ok(radio.y < label.y + label.h && label.y < radio.y + radio.h, `on the same line: ${JSON.stringify({ radio, label })}`);
    assert.deepEqual(problems, []);
    await page.close();
  });

  test('the status bar shows every shortcut at 1000 px and below', async () => {
    server = await startServer({ configYaml: fakeConfig(fake), env: fakeEnv(fake) });
    const { page, problems } = await openPage(browser.context);
    for (const [width, height] of [
      [1000, 700],
      [800, 900],
    ]) {
      await page.setViewportSize({ width, height });
      for (const screen of ['studio', 'shell']) {
        await page.goto(`${server.url}/#/${screen}`);
        await page.locator('.statusbar .shortcut').first().waitFor();
        const clipped = await page.evaluate(() => {
          const bar = document.querySelector('.statusbar').getBoundingClientRect();
          return [...document.querySelectorAll('.statusbar .shortcut, .statusbar .status-layout')]
            .map((el) => [el.textContent, el.getBoundingClientRect()])
            .filter(([, r]) => r.left < bar.left || r.right > bar.right + 0.5 || r.top < bar.top || r.bottom > bar.bottom + 0.5 || r.width === 0)
            .map(([text]) => text);
        });
        assert.deepEqual(clipped, [], `${screen} at ${width}×${height}`);
        const scroll = await page.evaluate(() => [document.documentElement.scrollWidth, document.documentElement.scrollHeight]);
        assert.deepEqual(scroll, [width, height], `${screen} at ${width}×${height}: the page itself does not scroll`);
      }
    }
    assert.deepEqual(problems, []);
    await page.close();
  });
});
