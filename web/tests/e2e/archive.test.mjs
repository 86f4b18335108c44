// The Studio's archive against the real server: a new conversation archives the current one,
// the drawer lists, searches, opens, exports and deletes, and nothing stored is lost on the way.

import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import { mkdir, readFile, rm, writeFile } from 'node:fs/promises';
import { join } from 'node:path';
import { after, before, beforeEach, describe, test } from 'node:test';
import { fakeConfig, fakeEnv, startFakeProvider } from './fake-provider.mjs';
import { eventually, launchBrowser, openPage, startServer } from './harness.mjs';
import { feed, openStudio, PNG, send, turnSettled, unexpected } from './studio-helpers.mjs';

const IMAGE = '1714550400000-older.png';

// An entry written before the server starts: older than anything the test adds, with an image.
const OLDER = {
  id: 'older-1',
  title: 'Installer Docker sur Debian',
  created_at: '2024-04-01T08:00:00.5+02:00',
  updated_at: '2024-04-01T09:00:00+02:00',
  messages: [
    { id: 'x1', role: 'user', content: 'Comment installer Docker sur Debian ?', time: '2024-04-01T08:00:00+02:00', images: [IMAGE] },
    { id: 'x2', role: 'assistant', content: 'Avec le dépôt officiel : apt install docker-ce.', time: '2024-04-01T08:00:05+02:00' },
  ],
};

async function api(server, path, init) {
  const res = await fetch(`${server.url}/api${path}`, init);
  assert.equal(res.status, 200, `${init?.method ?? 'GET'} ${path}: ${res.status}`);
  return res.json();
}

const archived = async (server) => (await api(server, '/conversations?messages=false')).conversations ?? [];

const drawer = (page) => page.locator('#screen-studio .drawer.archive');
const newButton = (page) => page.locator('#screen-studio button[name="new-conversation"]');

// One finished turn: the message sent and the fake's answer in the feed.
async function turn(page, fake, text, answer) {
  fake.push({ content: answer });
  const settled = turnSettled(page);
  await send(page, text);
  await feed(page).locator('.msg-assistant', { hasText: answer }).waitFor();
  await settled;
}

describe('archive', () => {
  let fake;
  let server;
  let browser;

  before(async () => {
    fake = await startFakeProvider();
    server = await startServer({
      configYaml: fakeConfig(fake),
      configFiles: { 'conversations.json': JSON.stringify({ items: [OLDER] }, null, 2) },
      env: fakeEnv(fake),
    });
    await mkdir(join(server.configDir, 'images'), { recursive: true });
    await writeFile(join(server.configDir, 'images', IMAGE), PNG);
    browser = await launchBrowser();
  });

  after(async () => {
    await browser?.close();
    await server?.stop();
    await fake?.close();
  });

  beforeEach(() => fake.reset());

  test('new conversation, search, open the older one, export and delete', async () => {
    const { page, problems } = await openPage(browser.context);
    await openStudio(page, server.url);
    await feed(page).locator('.welcome').waitFor();

    // "New conversation" waits for the turn: the conversation must not be swapped under it.
    fake.push({ content: 'Voici comment configurer nginx.', delay: 800 });
    const settled = turnSettled(page);
    await send(page, 'Configurer nginx en proxy inverse');
    await eventually(async () => assert.equal(await newButton(page).isDisabled(), true));
    await feed(page).locator('.msg-assistant', { hasText: 'configurer nginx' }).waitFor();
    await settled;
    await eventually(async () => assert.equal(await newButton(page).isDisabled(), false));

    await newButton(page).click();
    await feed(page).locator('.welcome').waitFor();
    assert.equal(await feed(page).locator('.msg-user').count(), 0);
    assert.deepEqual((await api(server, '/chat/history')).messages ?? [], []);
    const afterNew = await archived(server);
    assert.deepEqual(
      afterNew.map((c) => [c.title, c.message_count]),
      [
        ['Installer Docker sur Debian', 2],
        ['Configurer nginx en proxy inverse', 2],
      ],
    );

    // A conversation in progress, so that opening another one has something to archive.
    await turn(page, fake, 'Une question sur Redis', 'Redis répond.');

    // The drawer has its own address; the list is newest first, with dates.
    await page.locator('#screen-studio a[data-link="archive"]').click();
    await drawer(page).waitFor();
    assert.equal(new URL(page.url()).hash, '#/studio/archive');
    const items = drawer(page).locator('.archive-item');
    assert.deepEqual(await items.locator('.archive-item-title').allTextContents(), ['Configurer nginx en proxy inverse', 'Installer Docker sur Debian']);
    const olderMeta = await items.nth(1).locator('.archive-item-meta').textContent();
    assert.match(olderMeta, /2024/);
    assert.match(olderMeta, /2 message/);

    // Search across the archive and the current conversation: without case or accents, the
    // hits marked; characters of a pattern are plain text.
    const search = drawer(page).locator('input[name="archive-search"]');
    await search.fill('DEPOT OFFICIEL');
    const hits = drawer(page).locator('.archive-hit');
    await eventually(async () => assert.equal(await hits.count(), 1));
    assert.equal(await hits.first().getAttribute('data-conversation'), 'older-1');
    assert.deepEqual(await hits.first().locator('mark').allTextContents(), ['dépôt officiel']);

    await search.fill('redis');
    await eventually(async () => assert.equal(await hits.count(), 2));
    assert.deepEqual(await hits.evaluateAll((els) => els.map((e) => e.dataset.current)), ['true', 'true']);
    assert.match(await hits.first().locator('.archive-hit-head').textContent(), /Conversation actuelle/);
    assert.equal(await hits.first().locator('button[name="open-hit"]').count(), 0);

    await search.fill('(a|b]*');
    await drawer(page).locator('.archive-hits [role="status"]', { hasText: 'Aucun message trouvé.' }).waitFor();
    await search.fill('');
    await items.first().waitFor();

    // Exports of an archived entry, as downloads.
    const older = drawer(page).locator('.archive-item[data-id="older-1"]');
    const [md] = await Promise.all([page.waitForEvent('download'), older.locator('button[name="export-md"]').click()]);
    assert.equal(md.suggestedFilename(), 'installer-docker-sur-debian-older-1.md');
    const mdText = await readFile(await md.path(), 'utf8');
    assert.match(mdText, /^# Conversation Export\n\nExporté le: \S+\n\n## Messages\n\n### \[1\] 👤 Utilisateur \(2024-04-01 08:00\)\n\nComment installer Docker sur Debian \?\n/);
    const [js] = await Promise.all([page.waitForEvent('download'), older.locator('button[name="export-json"]').click()]);
    assert.equal(js.suggestedFilename(), 'installer-docker-sur-debian-older-1.json');
    const exported = JSON.parse(await readFile(await js.path(), 'utf8'));
    assert.deepEqual(
      exported.messages.map((m) => [m.id, m.content, m.images ?? []]),
      [
        ['x1', OLDER.messages[0].content, [IMAGE]],
        ['x2', OLDER.messages[1].content, []],
      ],
    );

    // Opening the older one: it becomes the current conversation, the Redis one is archived,
    // the drawer closes and the feed shows the opened messages.
    await older.locator('button[name="open"]').click();
    await drawer(page).waitFor({ state: 'detached' });
    await feed(page).locator('.msg-assistant', { hasText: 'apt install docker-ce' }).waitFor();
    assert.equal(await feed(page).locator('.msg', { hasText: 'Redis' }).count(), 0);
    const history = await api(server, '/chat/history');
    assert.deepEqual(
      history.messages.map((m) => m.content),
      OLDER.messages.map((m) => m.content),
    );
    assert.deepEqual(
      (await archived(server)).map((c) => c.title).sort(),
      ['Configurer nginx en proxy inverse', 'Une question sur Redis'],
    );
    assert.ok(existsSync(join(server.configDir, 'images', IMAGE)), 'the opened conversation keeps its image');

    // Delete asks first; cancel keeps the entry.
    await page.locator('#screen-studio a[data-link="archive"]').click();
    const redis = drawer(page).locator('.archive-item', { hasText: 'Une question sur Redis' });
    await redis.locator('button[name="delete"]').click();
    const confirm = page.locator('[role="alertdialog"]');
    await confirm.waitFor();
    assert.match(await confirm.textContent(), /Une question sur Redis/);
    await confirm.locator('button', { hasText: 'Annuler' }).click();
    await confirm.waitFor({ state: 'detached' });
    assert.equal((await archived(server)).length, 2);

    await redis.locator('button[name="delete"]').click();
    await confirm.locator('button[name="confirm-delete"]').click();
    await redis.waitFor({ state: 'detached' });
    assert.deepEqual(
      (await archived(server)).map((c) => c.title),
      ['Configurer nginx en proxy inverse'],
    );
    assert.deepEqual(await drawer(page).locator('.archive-item-title').allTextContents(), ['Configurer nginx en proxy inverse']);
    // The current conversation is untouched by a delete in the archive.
    assert.equal((await api(server, '/chat/history')).messages.length, 2);

    // Escape closes the drawer and leaves its address.
    await page.keyboard.press('Escape');
    await drawer(page).waitFor({ state: 'detached' });
    assert.equal(new URL(page.url()).hash, '#/studio');
    assert.deepEqual(unexpected(problems), []);
  });

  test('an archive that cannot be written: nothing is cleared and the error is shown', async () => {
    const { page, problems } = await openPage(browser.context);
    await openStudio(page, server.url);
    const before = (await api(server, '/chat/history')).messages ?? [];
    if (before.length === 0) await turn(page, fake, 'Un message à garder', 'Gardé.');
    const kept = (await api(server, '/chat/history')).messages;
    const shown = await feed(page).locator('.msg').count();

    // A directory where the file should be: neither read nor written.
    const file = join(server.configDir, 'conversations.json');
    const saved = await readFile(file);
    await rm(file);
    await mkdir(file);
    try {
      await newButton(page).click();
      const notice = feed(page).locator('.notice-error', { hasText: 'Nouvelle conversation impossible, rien n’a été effacé' });
      await notice.waitFor();
      assert.match(await notice.textContent(), /is a directory/);
      assert.equal(await feed(page).locator('.msg').count(), shown);
      assert.deepEqual((await api(server, '/chat/history')).messages, kept);

      // The drawer says the same, instead of an empty list.
      await page.locator('#screen-studio a[data-link="archive"]').click();
      await drawer(page).locator('[role="alert"]', { hasText: 'Archive illisible' }).waitFor();
      await page.keyboard.press('Escape');
    } finally {
      await rm(file, { recursive: true });
      await writeFile(file, saved);
    }
    assert.deepEqual(unexpected(problems, /HTTP 500: .*\/api\/conversations/, /console error: .*status of 500/), []);
  });

  test('opening or deleting an entry another tab already removed says so and refreshes the list', async () => {
    const { page, problems } = await openPage(browser.context);
    await openStudio(page, server.url);
    await page.locator('#screen-studio a[data-link="archive"]').click();
    const item = drawer(page).locator('.archive-item').first();
    await item.waitFor();
    const id = await item.getAttribute('data-id');
    await api(server, `/conversations/${encodeURIComponent(id)}`, { method: 'DELETE' });

    await item.locator('button[name="open"]').click();
    await drawer(page).locator('[role="alert"]', { hasText: 'Ouverture impossible' }).waitFor();
    assert.match(await drawer(page).locator('[role="alert"]').textContent(), /conversation not found/);
    await drawer(page).locator(`.archive-item[data-id="${id}"]`).waitFor({ state: 'detached' });
    assert.deepEqual(unexpected(problems, /HTTP 404: .*\/api\/conversations\/open\//, /console error: .*status of 404/), []);
  });
});
