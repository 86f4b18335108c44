// Measures the console in Debian's Chromium against the real binary (embedded console files):
//   weight  — what the browser fetches before the console has drawn its first screen (the
//             dashboard, at `/`) and before the Studio is usable (at `/#/studio`), gzip as served;
//   load    — navigation start → interactive Studio (history loaded, composer enabled);
//   stream  — a streamed answer of 2,000 events: long tasks (> 50 ms) while they arrive;
//   term    — `head -c 20000000 /dev/zero | base64` in a shell tab, against termbench's
//             WebSocket client on the same server.
// Usage: ORVEX=<orvex binary> node bench/console/bench.mjs [--rounds N] [--only weight,load,stream,term]
//   BENCH_JSON=<file> writes every sample; PROFILE=1 prints, for the stream, what the browser
//   did inside its long tasks and, for the first terminal round, a summary of its trace.
//   TERMBENCH=<dir> is the termbench client (needs `apt-get install python3-websockets`).

import { spawnSync } from 'node:child_process';
import { mkdtemp, readFile, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { fakeConfig, fakeEnv, startFakeProvider } from '../../web/tests/e2e/fake-provider.mjs';
import { launchBrowser, startServer } from '../../web/tests/e2e/harness.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const args = process.argv.slice(2);
const opt = (name, def) => {
  const i = args.indexOf(`--${name}`);
  return i >= 0 ? args[i + 1] : def;
};
const ROUNDS = Number(opt('rounds', '10'));
const ONLY = new Set(opt('only', 'weight,load,stream,term').split(','));
const TERMBENCH = process.env.TERMBENCH ?? '/work/shared/bench/termbench';
process.env.ORVEX_BIN ??= process.env.ORVEX ?? resolve(here, '../../build/src/orvex');

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  const m = s.length >> 1;
  return s.length % 2 ? s[m] : (s[m - 1] + s[m]) / 2;
};
const kib = (n) => (n / 1024).toFixed(1);
const out = { date: new Date().toISOString() };

// Marks the moment the Studio becomes usable, on the page's own clock.
function studioReadyProbe() {
  const check = () => {
    const s = document.querySelector('.studio[data-ready="true"] .composer-input:not([disabled])');
    if (s && window.__studioReady === undefined) window.__studioReady = performance.now();
    return s !== null;
  };
  new MutationObserver((_, obs) => {
    if (check()) obs.disconnect();
  }).observe(document, { subtree: true, childList: true, attributes: true });
}

// The files fetched up to `until` (on the page's clock), with their sizes as sent and as read.
function fetchedUntil(until) {
  const nav = performance.getEntriesByType('navigation')[0];
  const res = performance.getEntriesByType('resource').filter((r) => r.startTime <= until);
  const files = [{ name: 'index.html', type: 'document', bytes: nav.encodedBodySize, raw: nav.decodedBodySize }];
  for (const r of res) {
    files.push({ name: new URL(r.name).pathname, type: r.initiatorType, bytes: r.encodedBodySize, raw: r.decodedBodySize });
  }
  return files;
}

function codeWeight(files) {
  const code = files.filter((f) => /\.(js|css)$/.test(f.name) || f.type === 'document');
  return { files, script_style_gzip: code.reduce((a, f) => a + f.bytes, 0), script_style_raw: code.reduce((a, f) => a + f.raw, 0) };
}

function printWeight(title, weight) {
  console.log(`\n## weight (${title})`);
  for (const f of weight.files) console.log(`  ${f.name.padEnd(40)} ${kib(f.bytes).padStart(8)} KiB as sent   ${kib(f.raw).padStart(8)} KiB`);
  console.log(`  script+style+document: ${kib(weight.script_style_gzip)} KiB gzip (${kib(weight.script_style_raw)} KiB raw)`);
}

async function weightAndLoad(browser, server) {
  const page = await browser.context.newPage();
  const cdp = await browser.context.newCDPSession(page);
  await page.addInitScript(studioReadyProbe);

  // The first screen: the dashboard, drawn at `/`.
  await cdp.send('Network.setCacheDisabled', { cacheDisabled: true });
  await page.goto(server.url, { waitUntil: 'load' });
  await page.locator('#screen-dash .placeholder').waitFor();
  const initial = await page.evaluate(() => performance.now());
  out.initial = codeWeight(await page.evaluate(fetchedUntil, initial));

  // The Studio opened by its address; a blank page between two loads, so that each is a load
  // of its own rather than a move within the page.
  const studio = `${server.url}/#/studio`;
  const firstLoad = [];
  const warmLoad = [];
  let weight = null;
  for (const [label, cold, into] of [
    ['cold', true, firstLoad],
    ['warm', false, warmLoad],
  ]) {
    await cdp.send('Network.setCacheDisabled', { cacheDisabled: cold });
    for (let i = 0; i < ROUNDS + 1; i++) {
      await page.goto('about:blank');
      await page.goto(studio, { waitUntil: 'load' });
      await page.waitForFunction(() => window.__studioReady !== undefined, null, { timeout: 20_000 });
      const t = await page.evaluate(() => window.__studioReady);
      if (i > 0) into.push(t); // the first navigation warms the server and the disk cache
      if (cold && weight === null) weight = await page.evaluate(fetchedUntil, t);
    }
    console.error(`load ${label}: ${into.map((x) => x.toFixed(0)).join(' ')} ms`);
  }
  await page.close();
  out.weight = codeWeight(weight);
  out.load = { cold_ms: firstLoad, warm_ms: warmLoad, cold_median: median(firstLoad), warm_median: median(warmLoad) };
  printWeight('fetched before the first screen is drawn, at /', out.initial);
  printWeight('fetched before the Studio is usable, at /#/studio', out.weight);
  console.log('\n## load: navigation → interactive Studio');
  console.log(`  cold cache: median ${median(firstLoad).toFixed(0)} ms (min ${Math.min(...firstLoad).toFixed(0)}, max ${Math.max(...firstLoad).toFixed(0)}), n=${firstLoad.length}`);
  console.log(`  warm cache: median ${median(warmLoad).toFixed(0)} ms (min ${Math.min(...warmLoad).toFixed(0)}, max ${Math.max(...warmLoad).toFixed(0)}), n=${warmLoad.length}`);
}

async function stream(fake, server, browser) {
  const page = await browser.context.newPage();
  await page.goto(server.url);
  await page.locator('#tab-studio').click();
  await page.locator('.studio[data-ready="true"]').waitFor();
  // 400 model answers of a text and two tool calls (5 events each), then the final answer and
  // done: 2,002 events from 401 model calls (the engine allows 500).
  const ROUNDS_OF_TOOLS = 400;
  for (let i = 0; i < ROUNDS_OF_TOOLS; i++) {
    fake.push({
      content: `Étape ${i + 1} : je relis **notes.txt** pour vérifier la ligne ${i}.`,
      toolCalls: [
        { id: `call-${i}-a`, name: 'read_file', args: { path: `${server.home}/notes.txt` } },
        { id: `call-${i}-b`, name: 'list_files', args: { path: server.home } },
      ],
    });
  }
  fake.push({ content: '## Terminé\n\n```js\nconsole.log("fin");\n```\n\n| étape | état |\n|---|---|\n| 400 | ok |' });
  await page.evaluate(() => {
    window.__long = [];
    window.__events = 0;
    new PerformanceObserver((list) => {
      for (const e of list.getEntries()) window.__long.push({ start: e.startTime, duration: e.duration });
    }).observe({ type: 'longtask' });
    // Counts the events as the page reads them, without changing how the page reads them.
    const orig = window.fetch;
    window.fetch = async (...a) => {
      const res = await orig(...a);
      if (!String(a[0]).endsWith('/api/chat') || !res.body) return res;
      const [mine, theirs] = res.body.tee();
      (async () => {
        const r = mine.getReader();
        const dec = new TextDecoder();
        let buf = '';
        for (;;) {
          const { value, done } = await r.read();
          if (done) break;
          buf += dec.decode(value, { stream: true });
          let n;
          while ((n = buf.indexOf('\n')) >= 0) {
            if (buf.startsWith('data: ')) {
              window.__events++;
              if (window.__firstEvent === undefined) window.__firstEvent = performance.now();
            }
            buf = buf.slice(n + 1);
          }
        }
        window.__lastEvent = performance.now();
      })();
      return new Response(theirs, { status: res.status, statusText: res.statusText, headers: res.headers });
    };
  });
  const box = page.locator('#screen-studio .composer-input');
  await box.fill('relis notes.txt 400 fois');
  const cdp = process.env.PROFILE ? await browser.context.newCDPSession(page) : null;
  const traceEvents = [];
  if (cdp) {
    cdp.on('Tracing.dataCollected', (e) => traceEvents.push(...e.value));
    await cdp.send('Tracing.start', { traceConfig: { includedCategories: ['devtools.timeline', 'blink', 'toplevel', 'v8'] } });
  }
  const t0 = await page.evaluate(() => performance.now());
  await box.press('Enter');
  await page.locator('#screen-studio .btn-stop').waitFor();
  await page.locator('#screen-studio button[type="submit"]').waitFor({ timeout: 600_000 });
  await page.locator('#screen-studio .msg-assistant').last().locator('table').waitFor();
  if (cdp) {
    const done = new Promise((r) => cdp.once('Tracing.tracingComplete', r));
    await cdp.send('Tracing.end');
    await done;
    const sum = new Map();
    // Only what runs inside main-thread tasks longer than 50 ms.
    const longs = traceEvents.filter((e) => e.ph === 'X' && e.name === 'ThreadControllerImpl::RunTask' && e.dur > 50_000);
    const inLong = (e) => longs.some((l) => l.tid === e.tid && e.ts >= l.ts && e.ts + e.dur <= l.ts + l.dur);
    console.log(`${longs.length} long tasks`);
    for (const e of traceEvents) {
      if (e.ph !== 'X' || !e.dur || e.name === 'ThreadControllerImpl::RunTask' || !inLong(e)) continue;
      const v = sum.get(e.name) ?? [0, 0, 0];
      v[0] += e.dur / 1000;
      v[1] += 1;
      v[2] = Math.max(v[2], e.dur / 1000);
      sum.set(e.name, v);
    }
    console.log([...sum.entries()].sort((x, y) => y[1][0] - x[1][0]).slice(0, 20).map(([k, [t, n, m]]) => `${t.toFixed(0).padStart(7)} ms  n=${n} max=${m.toFixed(0)}  ${k}`).join('\n'));
  }
  const r = await page.evaluate(() => ({
    long: window.__long,
    events: window.__events,
    first: window.__firstEvent,
    last: window.__lastEvent,
    now: performance.now(),
    tools: document.querySelectorAll('#screen-studio .msg-assistant .tool').length,
  }));
  await page.close();
  const during = r.long.filter((e) => e.start + e.duration >= r.first && e.start <= r.last);
  const longest = during.reduce((m, e) => Math.max(m, e.duration), 0);
  out.stream = {
    events: r.events,
    tool_blocks: r.tools,
    stream_ms: r.last - r.first,
    request_to_rendered_ms: r.now - t0,
    long_tasks_during: during.length,
    longest_task_ms: longest,
    long_tasks: during,
  };
  console.log('\n## stream: 2,002 events');
  console.log(`  events read ${r.events}, tool blocks shown ${r.tools}, events arriving over ${(r.last - r.first).toFixed(0)} ms`);
  console.log(`  long tasks (> 50 ms) while they arrived: ${during.length}; longest ${longest.toFixed(0)} ms`);
}

async function termbench(server, rounds, mb) {
  const dir = await mkdtemp(join(tmpdir(), 'orvex-termbench-'));
  const json = join(dir, 'out.json');
  const url = `${server.url.replace('http:', 'ws:')}/api/ws/terminal`;
  const r = spawnSync('/usr/bin/python3', [join(TERMBENCH, 'termbench.py'), '--protocol', 'orvex', '--url', url, '--origin', 'auto', '--tests', 'throughput', '--mb', String(mb), '--reps', String(rounds), '--json', json], { encoding: 'utf8' });
  if (r.status !== 0) throw new Error(`termbench failed: ${r.stderr}`);
  const res = JSON.parse(await readFile(json, 'utf8'));
  await rm(dir, { recursive: true, force: true });
  return res.throughput;
}

async function term(server, browser) {
  const MB = 20;
  const page = await browser.context.newPage();
  await page.setViewportSize({ width: 1280, height: 720 });
  // The DOM renderer: this headless browser has no GPU, and the rows can be read back.
  await page.addInitScript(() => {
    const get = HTMLCanvasElement.prototype.getContext;
    HTMLCanvasElement.prototype.getContext = function (kind, ...rest) {
      return kind === 'webgl2' || kind === 'webgl' ? null : get.call(this, kind, ...rest);
    };
  });
  await page.goto(server.url);
  await page.locator('#tab-shell').click();
  await page.locator('#screen-shell .term[data-status="open"]').waitFor();
  await page.locator('#screen-shell .term-host').click();
  await page.waitForTimeout(500);
  const browserRates = [];
  const browserSecs = [];
  const tbRates = [];
  const tbSecs = [];
  const payloads = [];
  const rawRates = [];
  const ROUNDS_T = Math.max(3, Math.min(ROUNDS, 7));
  for (let i = 0; i < ROUNDS_T; i++) {
    // termbench and the browser take turns on the same server.
    const tb = await termbench(server, 1, MB);
    const payload = tb.payload_bytes[0];
    payloads.push(payload);
    tbRates.push(tb.mb_per_s.median);
    tbSecs.push(payload / 1e6 / tb.mb_per_s.median);

    const tag = `__BR${i}_`;
    await page.evaluate((sentinel) => {
      window.__termDone = undefined;
      const rows = document.querySelector('#screen-shell .term:not([hidden]) .xterm-rows');
      let pending = false;
      const obs = new MutationObserver(() => {
        if (pending) return;
        pending = true;
        requestAnimationFrame(() => {
          pending = false;
          if (window.__termDone === undefined && rows.textContent.includes(sentinel)) {
            window.__termDone = performance.now();
            obs.disconnect();
          }
        });
      });
      obs.observe(rows, { subtree: true, childList: true, characterData: true });
      window.__termStart = undefined;
      const onKey = (e) => {
        if (e.key !== 'Enter') return;
        window.__termStart = performance.now();
        window.removeEventListener('keydown', onKey, true);
      };
      window.addEventListener('keydown', onKey, true);
    }, `${tag}42__`);
    const prof = process.env.PROFILE && i === 0 ? await browser.context.newCDPSession(page) : null;
    const tev = [];
    if (prof) {
      prof.on('Tracing.dataCollected', (e) => tev.push(...e.value));
      await prof.send('Tracing.start', { traceConfig: { includedCategories: ['devtools.timeline', 'blink', 'toplevel'] } });
    }
    await page.keyboard.type(`clear; head -c ${MB * 1000000} /dev/zero | base64; echo ${tag}$((6*7))__`);
    await page.keyboard.press('Enter');
    await page.waitForFunction(() => window.__termDone !== undefined, null, { timeout: 300_000, polling: 200 });
    const ms = await page.evaluate(() => window.__termDone - window.__termStart);
    if (prof) {
      const fin = new Promise((r) => prof.once('Tracing.tracingComplete', r));
      await prof.send('Tracing.end');
      await fin;
      const sum = new Map();
      for (const e of tev) {
        if (e.ph !== 'X' || !e.dur) continue;
        const v = sum.get(e.name) ?? [0, 0];
        v[0] += e.dur / 1000;
        v[1] += 1;
        sum.set(e.name, v);
      }
      console.log([...sum.entries()].sort((x, y) => y[1][0] - x[1][0]).slice(0, 25).map(([k, [t, n]]) => `${t.toFixed(0).padStart(7)} ms  n=${n}  ${k}`).join('\n'));
    }
    // The same output read by a bare WebSocket in the page, without xterm.js: what the browser's
    // own transport costs. It asks for the session the console asks for (one that outlives its
    // socket, whose output comes in fewer, larger frames when plentiful), and ends it after.
    const rawMs = await page.evaluate(
      ({ cmd, sentinel }) =>
        new Promise((resolve, reject) => {
          const ws = new WebSocket(`ws://${location.host}/api/ws/terminal`);
          let tail = '';
          let t0 = 0;
          let sent = false;
          ws.onopen = () => {
            ws.send(JSON.stringify({ type: 'shell', data: '', session: 'new' }));
            ws.send(JSON.stringify({ type: 'resize', data: '', rows: 24, cols: 80 }));
          };
          ws.onmessage = (ev) => {
            const m = JSON.parse(ev.data);
            if (!sent) {
              // the first prompt
              sent = true;
              setTimeout(() => {
                t0 = performance.now();
                ws.send(JSON.stringify({ type: 'input', data: cmd + '\r' }));
              }, 300);
              return;
            }
            const w = tail + m.data;
            if (t0 && w.includes(sentinel)) {
              resolve(performance.now() - t0);
              ws.send(JSON.stringify({ type: 'close', data: '' }));
              ws.close();
            }
            tail = w.slice(-sentinel.length);
          };
          ws.onerror = () => reject(new Error('socket error'));
        }),
      { cmd: `head -c ${MB * 1000000} /dev/zero | base64; echo ${tag}R$((6*7))__`, sentinel: `${tag}R42__` },
    );
    rawRates.push(payload / 1e6 / (rawMs / 1000));
    browserSecs.push(ms / 1000);
    browserRates.push(payload / 1e6 / (ms / 1000));
    console.error(`term round ${i + 1}: termbench ${tbRates.at(-1).toFixed(1)} MB/s, browser ${browserRates.at(-1).toFixed(1)} MB/s, bare page socket ${rawRates.at(-1).toFixed(1)} MB/s`);
  }
  await page.close();
  const ratios = browserRates.map((b, i) => b / tbRates[i]);
  out.term = { payload_bytes: payloads, termbench_mb_s: tbRates, browser_mb_s: browserRates, bare_socket_mb_s: rawRates, termbench_s: tbSecs, browser_s: browserSecs, ratios };
  console.log(`\n## terminal: head -c ${MB}000000 /dev/zero | base64 (${median(payloads)} bytes of output), ${ROUNDS_T} rounds`);
  console.log(`  termbench client: median ${median(tbRates).toFixed(1)} MB/s (${median(tbSecs).toFixed(2)} s)`);
  console.log(`  browser (xterm.js, DOM renderer): median ${median(browserRates).toFixed(1)} MB/s (${median(browserSecs).toFixed(2)} s)`);
  console.log(`  bare WebSocket in the page (no terminal): median ${median(rawRates).toFixed(1)} MB/s`);
  console.log(`  browser / termbench: median of round ratios ${median(ratios).toFixed(2)} (${Math.min(...ratios).toFixed(2)}–${Math.max(...ratios).toFixed(2)})`);
}

const fake = await startFakeProvider();
const benchrc = await readFile(join(TERMBENCH, 'benchhome', '.bashrc'), 'utf8');
const server = await startServer({
  configYaml: fakeConfig(fake),
  homeFiles: { 'notes.txt': 'hello notes\n', '.bashrc': benchrc },
  env: fakeEnv(fake),
});
const browser = await launchBrowser({ viewport: { width: 1280, height: 720 } });
try {
  if (ONLY.has('weight') || ONLY.has('load')) await weightAndLoad(browser, server);
  if (ONLY.has('stream')) await stream(fake, server, browser);
  if (ONLY.has('term')) await term(server, browser);
} finally {
  await browser.close();
  await server.stop();
  await fake.close();
}
if (process.env.BENCH_JSON) {
  const { writeFile } = await import('node:fs/promises');
  await writeFile(process.env.BENCH_JSON, JSON.stringify(out, null, 1));
}
