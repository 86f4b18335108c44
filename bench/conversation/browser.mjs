// The Studio in Debian's Chromium over stored conversations of growing length: navigation →
// the last message on screen, the longest main-thread task while opening and while scrolling
// to the first message (older pages read as it goes), and the most DOM nodes in the feed.
// Usage: ORVEX=<orvex binary with the console embedded> node bench/conversation/browser.mjs
//          [--sizes 100,1000,5000,10000] [--rounds N]
// Needs web/node_modules (`cd web && npm ci`) and /usr/bin/chromium.

import { dirname, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { fakeConfig, fakeEnv, startFakeProvider } from '../../web/tests/e2e/fake-provider.mjs';
import { launchBrowser, startServer } from '../../web/tests/e2e/harness.mjs';
import { storedConversation } from '../../web/tests/e2e/long-conversation.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const args = process.argv.slice(2);
const opt = (name, def) => {
  const i = args.indexOf(`--${name}`);
  return i >= 0 ? args[i + 1] : def;
};
const SIZES = opt('sizes', '100,1000,5000,10000').split(',').map(Number);
const ROUNDS = Number(opt('rounds', '3'));
process.env.ORVEX_BIN ??= process.env.ORVEX ?? resolve(here, '../../build/src/orvex');

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  const m = s.length >> 1;
  return s.length % 2 ? s[m] : (s[m - 1] + s[m]) / 2;
};

// Runs in the page before its scripts: long tasks, the moment the last message is on screen
// and the largest node count of the feed seen at each mutation.
function probe(last) {
  window.__tasks = [];
  new PerformanceObserver((l) => {
    for (const e of l.getEntries()) window.__tasks.push([e.startTime, e.duration]);
  }).observe({ type: 'longtask', buffered: true });
  window.__maxNodes = 0;
  const prefix = `Message n° ${last} —`;
  new MutationObserver(() => {
    const feed = document.querySelector('#screen-studio .feed');
    if (!feed) return;
    const n = feed.querySelectorAll('*').length;
    if (n > window.__maxNodes) window.__maxNodes = n;
    if (window.__lastShown !== undefined) return;
    const box = feed.getBoundingClientRect();
    for (const row of feed.querySelectorAll('.feed-content > *')) {
      const r = row.getBoundingClientRect();
      if (r.bottom > box.top && r.top < box.bottom && row.textContent.includes(prefix)) {
        window.__lastShown = performance.now();
        return;
      }
    }
  }).observe(document, { subtree: true, childList: true, characterData: true });
}

const longest = (tasks, from, to) =>
  tasks.filter(([s, d]) => s + d >= from && s <= to).reduce((m, [, d]) => Math.max(m, d), 0);

async function round(browser, server, count) {
  const page = await browser.context.newPage();
  await page.addInitScript(probe, count - 1);
  await page.goto(`${server.url}/#/studio`);
  await page.waitForFunction(() => window.__lastShown !== undefined, null, { timeout: 30_000 });
  await page.waitForTimeout(500);
  const shown = await page.evaluate(() => window.__lastShown);
  const tasks = await page.evaluate(() => window.__tasks);
  const opening = longest(tasks, 0, shown + 500);
  // To the first message: the view at the top, again each time a page has come in above it.
  const t0 = await page.evaluate(() => performance.now());
  await page.evaluate(async () => {
    const feed = document.querySelector('#screen-studio .feed');
    const first = () => [...feed.querySelectorAll('.feed-content > *')].some((r) => r.textContent.includes('Message n° 0 —'));
    const deadline = performance.now() + 300_000;
    while (!first() && performance.now() < deadline) {
      feed.scrollTop = 0;
      await new Promise((r) => setTimeout(r, 30));
    }
    if (!first()) throw new Error('the first message never came');
  });
  const t1 = await page.evaluate(() => performance.now());
  await page.waitForTimeout(300);
  const all = await page.evaluate(() => window.__tasks);
  const scrolling = longest(all, t0, t1 + 300);
  const nodes = await page.evaluate(() => window.__maxNodes);
  await page.close();
  return { shown, opening, scrolling, toTop: t1 - t0, nodes };
}

const fake = await startFakeProvider();
const rows = [];
for (const count of SIZES) {
  const server = await startServer({ configYaml: fakeConfig(fake), configFiles: { 'conversation.json': storedConversation(count) }, env: fakeEnv(fake) });
  const browser = await launchBrowser({ viewport: { width: 1280, height: 800 } });
  const samples = [];
  try {
    for (let i = 0; i < ROUNDS; i++) samples.push(await round(browser, server, count));
  } finally {
    await browser.close();
    await server.stop();
  }
  const pick = (k) => samples.map((s) => s[k]);
  rows.push({
    count,
    shown: median(pick('shown')),
    shownMax: Math.max(...pick('shown')),
    opening: Math.max(...pick('opening')),
    scrolling: Math.max(...pick('scrolling')),
    toTop: median(pick('toTop')),
    nodes: Math.max(...pick('nodes')),
  });
  console.error(`${count}: ${JSON.stringify(samples)}`);
}

await fake.close();

console.log(`| stored messages | navigation → last message shown (median, max of ${ROUNDS}) | longest task opening | to the first message (median) | longest task scrolling to it | most DOM nodes in the feed |`);
console.log('|---:|---:|---:|---:|---:|---:|');
for (const r of rows) {
  const ms = (x) => `${x.toFixed(0)} ms`;
  console.log(`| ${r.count.toLocaleString('en')} | ${ms(r.shown)} (${ms(r.shownMax)}) | ${r.opening ? ms(r.opening) : 'none > 50 ms'} | ${(r.toTop / 1000).toFixed(1)} s | ${r.scrolling ? ms(r.scrolling) : 'none > 50 ms'} | ${r.nodes.toLocaleString('en')} |`);
}
