// The Config screen in Chromium against the real server, with the providers played by a fake.

import assert from 'node:assert/strict';
import { access, mkdir, readFile, writeFile } from 'node:fs/promises';
import { join } from 'node:path';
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

  test('a skill of the store is deployed to the agents of its target and removed from them', async () => {
    const store = join(server.home, '.orvex', 'skills');
    const skills = {
      review: { target: 'both', dirs: ['.config/crush/skills', '.claude/skills'] },
      lint: { target: 'crush', dirs: ['.config/crush/skills'] },
      notes: { target: '', dirs: [] },
    };
    for (const [name, { target }] of Object.entries(skills)) {
      await mkdir(join(store, name), { recursive: true });
      const front = `name: ${name}\ndescription: "Checks: the ${name} steps"\nversion: 1.2.0\n${target ? `target: ${target}\n` : ''}`;
      await writeFile(join(store, name, 'SKILL.md'), `---\n${front}---\n\nDo the ${name} steps.\n`);
    }
    const copies = (name) => ['.config/crush/skills', '.claude/skills'].map((d) => join(server.home, d, name, 'SKILL.md'));
    const present = (files) => Promise.all(files.map((f) => access(f).then(() => true, () => false)));

    const { page, problems } = await openPage(browser.context);
    await openPanel(page, server.url, 'skills');
    const item = (name) => page.locator(`.skill[data-skill="${name}"]`);
    assert.deepEqual(await page.locator('.skill').evaluateAll((li) => li.map((l) => l.dataset.skill)), ['lint', 'notes', 'review']);
    assert.equal(await item('review').locator('.skill-text').textContent(), 'review v1.2.0Checks: the review steps');
    assert.equal(await item('review').locator('.badge').textContent(), 'non déployé');
    assert.equal(await item('review').locator('button', { hasText: 'Retirer' }).isDisabled(), true);

    const listed = () => page.waitForResponse((r) => new URL(r.url()).pathname === '/api/skills');
    for (const [name, { target, dirs }] of Object.entries(skills)) {
      const reloaded = listed();
      await item(name).locator('button', { hasText: 'Déployer' }).click();
      await reloaded;
      const expected = ['.config/crush/skills', '.claude/skills'].map((d) => dirs.includes(d));
      assert.deepEqual(await present(copies(name)), expected, name);
      // A skill without a target goes nowhere and stays undeployed, without an error.
      await page.locator(`.skill[data-skill="${name}"][data-deployed="${target ? 'true' : 'false'}"]`).waitFor();
      assert.equal(await item(name).locator('.badge').textContent(), target ? `déployé (${target})` : 'non déployé', name);
      for (const file of copies(name).filter((_, i) => expected[i])) {
        const copy = await readFile(file, 'utf8');
        assert.match(copy, new RegExp(`^---\\nname: ${name}\\n(.*\\n)*---\\n\\nDo the ${name} steps\\.\\n$`), file);
        assert.ok(copy.includes(`Checks: the ${name} steps`), file);
      }
    }
    assert.equal(await page.locator('.skills [role="alert"]').count(), 0);

    const reloaded = listed();
    await item('review').locator('button', { hasText: 'Retirer' }).click();
    await reloaded;
    await page.locator('.skill[data-skill="review"][data-deployed="false"]').waitFor();
    assert.equal(await item('review').locator('button', { hasText: 'Retirer' }).isDisabled(), true);
    assert.deepEqual(await present(copies('review')), [false, false]);
    // The store copy and the other deployed skill stay.
    await access(join(store, 'review', 'SKILL.md'));
    assert.deepEqual(await present(copies('lint')), [true, false]);

    // A deployment that stops half-way says why and shows the copy it left.
    await writeFile(join(server.home, '.claude', 'skills', 'review'), 'in the way');
    await item('review').locator('button', { hasText: 'Déployer' }).click();
    const alert = page.locator('.skills [role="alert"]');
    await alert.waitFor();
    // A short sentence in the interface's language, the server's text as its detail.
    assert.match(await alert.textContent(), /^Échec : Le serveur a rencontré une erreur\. \(create skill dir: /);
    await page.locator('.skill[data-skill="review"][data-deployed="true"]').waitFor();
    assert.deepEqual(await present(copies('review')), [true, false]);
    assert.deepEqual(unexpected(problems, /HTTP 500: .*\/api\/skills\/deploy/, /console error: .*status of 500/), []);
    await page.close();
  });

  test('two windows: a save based on an older profile is told, shows what changed and keeps the edit', async () => {
    const a = await openPage(browser.context);
    const b = await openPage(browser.context);
    await openPanel(a.page, server.url, 'profile');
    await openPanel(b.page, server.url, 'profile');
    const before = (await api(server, '/config')).profile;

    await a.page.locator('input[name="pseudo"]').fill('from-a');
    await a.page.locator('.config-panel button[type="submit"]').click();
    await a.page.locator('[data-save="saved"]').waitFor();

    // Window B still shows the profile from before A's save; its user changes another field.
    assert.equal(await b.page.locator('input[name="pseudo"]').inputValue(), before.pseudo);
    await b.page.locator('input[name="email"]').fill('b@example.com');
    await b.page.locator('.config-panel button[type="submit"]').click();
    const notice = b.page.locator('[data-conflict]');
    await notice.waitFor();
    assert.match(await notice.textContent(), /^Modifié ailleurs entre-temps : Pseudo\./);
    assert.match(await b.page.locator('[data-save="failed"]').textContent(), /changed elsewhere/);
    // The form now holds A's change and still B's own edit; nothing of B's stale form landed.
    assert.equal(await b.page.locator('input[name="pseudo"]').inputValue(), 'from-a');
    assert.equal(await b.page.locator('input[name="email"]').inputValue(), 'b@example.com');
    let profile = (await api(server, '/config')).profile;
    assert.equal(profile.pseudo, 'from-a');
    assert.equal(profile.email, before.email);

    await b.page.locator('.config-panel button[type="submit"]').click();
    await b.page.locator('[data-save="saved"]').waitFor();
    assert.equal(await b.page.locator('[data-conflict]').count(), 0);
    profile = (await api(server, '/config')).profile;
    assert.equal(profile.pseudo, 'from-a');
    assert.equal(profile.email, 'b@example.com');
    assert.equal(profile.name, before.name);

    // A's form is based on its own save, and B has saved since: A is told too, and keeps its edit.
    await a.page.locator('input[name="editor"]').fill('helix');
    await a.page.locator('.config-panel button[type="submit"]').click();
    await a.page.locator('[data-conflict]').waitFor();
    assert.equal(await a.page.locator('input[name="email"]').inputValue(), 'b@example.com');
    await a.page.locator('.config-panel button[type="submit"]').click();
    await a.page.locator('[data-save="saved"]').waitFor();
    profile = (await api(server, '/config')).profile;
    assert.equal(profile.preferences.editor, 'helix');
    assert.equal(profile.email, 'b@example.com');

    const conflicts = [/HTTP 409: .*\/api\/config\/profile/, /console error: .*status of 409/];
    assert.deepEqual(unexpected(a.problems, ...conflicts), []);
    assert.deepEqual(unexpected(b.problems, ...conflicts), []);
    await a.page.close();
    await b.page.close();
  });

  test('two windows on the providers: a save carries only its own fields, and a clash is told', async () => {
    const a = await openPage(browser.context);
    const b = await openPage(browser.context);
    await openPanel(a.page, server.url, 'providers');
    await openPanel(b.page, server.url, 'providers');
    const mimoA = a.page.locator('[data-provider="mimo"]');
    const mimoB = b.page.locator('[data-provider="mimo"]');
    const stored = async () => (await api(server, '/providers')).providers.find((p) => p.name === 'mimo');
    const save = async (card) => {
      await card.locator('button[type="submit"]').click();
      await card.locator('[data-save="saved"], [data-save="failed"]').waitFor();
      return card.locator('[data-save]').getAttribute('data-save');
    };

    await mimoA.locator('input[name="model"]').fill('model-a');
    assert.equal(await save(mimoA), 'saved');
    // B still shows the old model; its user types a new key only, which leaves A's model alone.
    await mimoB.locator('input[name="api_key"]').fill('mk-b');
    assert.equal(await save(mimoB), 'saved');
    assert.equal((await stored()).model, 'model-a');
    assert.equal(await mimoB.locator('input[name="model"]').inputValue(), 'model-a');

    // A's form predates B's save, which did not touch the model: A's next model goes through.
    await mimoA.locator('input[name="model"]').fill('model-a2');
    assert.equal(await save(mimoA), 'saved');
    assert.equal((await stored()).model, 'model-a2');

    // B changes the model A changed meanwhile: told, nothing stored, B's typing kept.
    await mimoB.locator('input[name="model"]').fill('model-b');
    assert.equal(await save(mimoB), 'failed');
    assert.equal(await mimoB.locator('[data-changed-elsewhere]').getAttribute('data-changed-elsewhere'), 'model');
    assert.equal((await stored()).model, 'model-a2');
    assert.equal(await mimoB.locator('input[name="model"]').inputValue(), 'model-b');
    assert.equal(await save(mimoB), 'saved');
    assert.equal((await stored()).model, 'model-b');
    assert.equal(await mimoB.locator('[data-changed-elsewhere]').count(), 0);

    const conflicts = [/HTTP 409: .*\/api\/config\/provider/, /console error: .*status of 409/];
    assert.deepEqual(unexpected(a.problems, ...conflicts), []);
    assert.deepEqual(unexpected(b.problems, ...conflicts), []);
    await a.page.close();
    await b.page.close();
  });

  test('a deployed copy that differs from the store shows as out of date and is deployed again', async () => {
    const store = join(server.home, '.orvex', 'skills', 'stale');
    await mkdir(store, { recursive: true });
    const text = (body) => `---\nname: stale\ndescription: d\ntarget: claude\n---\n\n${body}\n`;
    await writeFile(join(store, 'SKILL.md'), text('first'));
    const res = await fetch(`${server.url}/api/skills/deploy`, { method: 'POST', body: '{"name":"stale"}' });
    assert.equal(res.status, 200);
    // The store copy changes after the deployment (one cut short leaves the same state).
    await writeFile(join(store, 'SKILL.md'), text('second'));

    const { page, problems } = await openPage(browser.context);
    await openPanel(page, server.url, 'skills');
    const item = page.locator('.skill[data-skill="stale"][data-out-of-date="true"]');
    await item.waitFor();
    assert.equal(await item.locator('.badge-warn').textContent(), 'copie pas à jour');
    await item.locator('button', { hasText: 'Redéployer' }).click();
    await page.locator('.skill[data-skill="stale"][data-out-of-date="false"]').waitFor();
    const copy = await readFile(join(server.home, '.claude', 'skills', 'stale', 'SKILL.md'), 'utf8');
    assert.ok(copy.includes('second'), copy);
    assert.equal(await page.locator('.skill[data-skill="stale"] .badge-warn').count(), 0);
    assert.deepEqual(unexpected(problems), []);
    await page.close();
  });

  test('the system panel shows the last refused requests and the last tool runs, keys masked', async () => {
    const refused = await fetch(`${server.url}/api/info`, { headers: { Origin: 'http://evil.example' } });
    assert.equal(refused.status, 403);
    const runTool = async (url) => {
      const res = await fetch(`${server.url}/api/tool/call`, {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify({ tool: 'web_fetch', args: { url, api_key: 'sk-e2e-0123456789' } }),
      });
      assert.equal(res.status, 200);
    };
    await runTool('ftp://first.example');

    const { page, problems } = await openPage(browser.context);
    await openPanel(page, server.url, 'system');
    const refusals = page.locator('.system-log[data-log="refusals"]');
    const runs = page.locator('.system-log[data-log="runs"]');
    assert.equal(await refusals.locator('h3').textContent(), 'Dernières requêtes refusées');
    const refusal = refusals.locator('tbody tr').first();
    await refusal.waitFor();
    assert.equal(await refusal.getAttribute('data-status'), '403');
    assert.match(await refusal.textContent(), /GET \/api\/info.*403 · origin not allowed/);

    const run = runs.locator('tbody tr[data-tool="web_fetch"]');
    await run.first().waitFor();
    assert.equal(await run.count(), 1);
    assert.equal(await run.first().getAttribute('data-outcome'), 'error');
    assert.match(await run.first().textContent(), /\/api\/tool\/call/);
    assert.match(await run.first().locator('.log-args').textContent(), /"api_key":"\*\*\*"/);
    assert.equal(await run.first().locator('.badge').textContent(), 'échec');

    // A new run shows once asked again, newest first; no key reaches the page.
    await runTool('ftp://second.example');
    await page.locator('button[name="refresh-logs"]').click();
    await eventually(async () => assert.equal(await run.count(), 2));
    assert.match(await run.first().locator('.log-args').textContent(), /second\.example/);
    assert.equal((await page.content()).includes('sk-e2e'), false);
    assert.deepEqual(unexpected(problems), []);
    await page.close();
  });

  // Last: it empties the configuration.
  test('reset asks first, then erases the settings and reloads the page', async () => {
    const { page, problems } = await openPage(browser.context);
    await openPanel(page, server.url, 'system');
    // The panel's logs are read as it opens: the reload below must not cut those reads.
    await page.waitForLoadState('networkidle');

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
