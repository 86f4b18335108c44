// The Studio and the Shell fit the window at 1280×720 and 1920×1080: every panel is on screen,
// has room, and none covers another.

import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { launchBrowser, openPage, startServer } from './harness.mjs';

const PANELS = {
  studio: ['.studio-bar', '.feed', '.composer', '.statusbar', '.header'],
  shell: ['.term-tabs', '.term-area', '.shell-side .side-tabs', '.shell-side .assistant .feed', '.shell-side .composer', '.statusbar', '.header'],
};

function overlap(a, b) {
  const w = Math.min(a.x + a.width, b.x + b.width) - Math.max(a.x, b.x);
  const h = Math.min(a.y + a.height, b.y + b.height) - Math.max(a.y, b.y);
  return w > 0.5 && h > 0.5;
}

describe('layout', () => {
  let server;
  let browser;

  before(async () => {
    server = await startServer({ configYaml: 'profile:\n    name: Ada Lovelace\n    pseudo: ada\n' });
    browser = await launchBrowser();
  });

  after(async () => {
    await browser?.close();
    await server?.stop();
  });

  for (const [width, height] of [
    [1280, 720],
    [1920, 1080],
  ]) {
    for (const screen of ['studio', 'shell']) {
      test(`${screen} at ${width}×${height}`, async () => {
        const { page, problems } = await openPage(browser.context);
        await page.setViewportSize({ width, height });
        await page.goto(server.url);
        await page.locator(`#tab-${screen}`).click();
        const boxes = {};
        for (const sel of PANELS[screen]) {
          const el = page.locator(sel.startsWith('.header') || sel.startsWith('.statusbar') ? sel : `#screen-${screen} ${sel}`);
          await el.waitFor();
          const box = await el.boundingBox();
          assert.ok(box, `${sel} is shown`);
          assert.ok(box.width >= 200 && box.height >= 24, `${sel} has room: ${JSON.stringify(box)}`);
          assert.ok(box.x >= 0 && box.y >= 0 && box.x + box.width <= width + 0.5 && box.y + box.height <= height + 0.5, `${sel} is on screen: ${JSON.stringify(box)}`);
          boxes[sel] = box;
        }
        const names = Object.keys(boxes);
        for (let i = 0; i < names.length; i++) {
          for (let j = i + 1; j < names.length; j++) {
            assert.ok(!overlap(boxes[names[i]], boxes[names[j]]), `${names[i]} and ${names[j]} overlap`);
          }
        }
        const scroll = await page.evaluate(() => [document.documentElement.scrollWidth, document.documentElement.scrollHeight]);
        assert.deepEqual(scroll, [width, height], 'the page itself does not scroll');
        assert.deepEqual(problems, []);
        await page.close();
      });
    }
  }
});
