// Starts the real server in a throw-away home and drives Debian's Chromium against it.

import { spawn } from 'node:child_process';
import { rmSync } from 'node:fs';
import { chmod, mkdir, mkdtemp, rm, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { chromium } from 'playwright-core';

const CHROMIUM = '/usr/bin/chromium';
const CHROMIUM_ARGS = [
  '--headless',
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];
const LISTEN_TIMEOUT_MS = 30_000;
const LISTENING = /Listening on (http:\/\/127\.0\.0\.1:(\d+))/;

// Servers still running and temp dirs still present: killed and removed when the test process
// ends, also when it is interrupted.
const running = new Set();
const tempDirs = new Set();
process.on('exit', () => {
  for (const child of running) child.kill('SIGKILL');
  for (const dir of tempDirs) rmSync(dir, { recursive: true, force: true, maxRetries: 3 });
});
for (const sig of ['SIGINT', 'SIGTERM', 'SIGHUP']) {
  process.once(sig, () => process.exit(1));
}

export function orvexBinary() {
  const bin = process.env.ORVEX_BIN;
  if (!bin) throw new Error('ORVEX_BIN is not set: give the path of the orvex binary');
  return resolve(bin);
}

// Starts `orvex --no-open --port=0` with its own HOME and XDG_CONFIG_HOME, a stub `starship`
// first on PATH and, when given, `configYaml` as its config.yaml, `configFiles` (name → text)
// beside it, `homeFiles` in its home (a name may hold folders: ".orvex/x.yaml"), `binFiles`
// (name → script) as more programs beside the stub and `env` added to its environment. With
// `onlyStubs` the PATH holds those programs alone.
export async function startServer({
  configYaml,
  configFiles = {},
  homeFiles = {},
  binFiles = {},
  onlyStubs = false,
  env = {},
} = {}) {
  const dir = await mkdtemp(join(tmpdir(), 'orvex-e2e-'));
  tempDirs.add(dir);
  const home = join(dir, 'home');
  const config = join(dir, 'config');
  const bin = join(dir, 'bin');
  await mkdir(home);
  await mkdir(bin);
  await mkdir(join(config, 'orvex'), { recursive: true });
  if (configYaml !== undefined) await writeFile(join(config, 'orvex', 'config.yaml'), configYaml);
  for (const [name, text] of Object.entries(configFiles)) await writeFile(join(config, 'orvex', name), text);
  for (const [name, text] of Object.entries(homeFiles)) {
    await mkdir(dirname(join(home, name)), { recursive: true });
    await writeFile(join(home, name), text);
  }
  const starship = join(bin, 'starship');
  await writeFile(starship, '#!/bin/sh\necho "starship 1.22.1"\n');
  await chmod(starship, 0o755);
  for (const [name, text] of Object.entries(binFiles)) {
    await writeFile(join(bin, name), text);
    await chmod(join(bin, name), 0o755);
  }

  const child = spawn(orvexBinary(), ['--no-open', '--port=0'], {
    cwd: dir,
    env: {
      ...process.env,
      HOME: home,
      XDG_CONFIG_HOME: config,
      PATH: onlyStubs ? bin : `${bin}:${process.env.PATH ?? '/usr/bin:/bin'}`,
      SHELL: '/bin/bash',
      ...env,
    },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  running.add(child);
  let log = '';
  child.stdout.setEncoding('utf8').on('data', (s) => (log += s));
  child.stderr.setEncoding('utf8');

  const stop = async () => {
    if (child.exitCode === null && child.signalCode === null) {
      const exited = new Promise((resolve) => child.once('exit', resolve));
      child.kill('SIGTERM');
      const timer = setTimeout(() => child.kill('SIGKILL'), 5_000);
      await exited;
      clearTimeout(timer);
    }
    running.delete(child);
    await rm(dir, { recursive: true, force: true });
    tempDirs.delete(dir);
  };

  try {
    const url = await new Promise((resolve, reject) => {
      const timer = setTimeout(
        () => reject(new Error(`no "Listening on" line within ${LISTEN_TIMEOUT_MS} ms:\n${log}`)),
        LISTEN_TIMEOUT_MS,
      );
      child.on('error', (err) => {
        clearTimeout(timer);
        reject(err);
      });
      child.on('exit', (code, signal) => {
        clearTimeout(timer);
        reject(new Error(`orvex exited (${code ?? signal}) before listening:\n${log}`));
      });
      child.stderr.on('data', (s) => {
        log += s;
        const m = LISTENING.exec(log);
        if (m) {
          clearTimeout(timer);
          resolve(m[1]);
        }
      });
    });
    return { url, dir, home, configDir: join(config, 'orvex'), log: () => log, stop };
  } catch (err) {
    await stop();
    throw err;
  }
}

// A fresh Chromium profile; the returned close() also removes it.
export async function launchBrowser({ viewport = { width: 1280, height: 800 } } = {}) {
  const profile = await mkdtemp(join(tmpdir(), 'orvex-e2e-chromium-'));
  tempDirs.add(profile);
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    args: CHROMIUM_ARGS,
    // Crash reports and other per-user files land in the profile, not in the real home.
    env: { ...process.env, HOME: profile, XDG_CONFIG_HOME: profile },
    viewport,
  });
  // Fail fast when an element never shows up: a broken page should not stall the run.
  context.setDefaultTimeout(10_000);
  const close = async () => {
    await context.close().catch(() => {});
    await rm(profile, { recursive: true, force: true });
    tempDirs.delete(profile);
  };
  return { context, close };
}

// A page that records script errors, console errors and failed requests.
export async function openPage(context) {
  const page = await context.newPage();
  const problems = [];
  page.on('pageerror', (err) => problems.push(`page error: ${err.message}`));
  page.on('console', (msg) => {
    if (msg.type() === 'error') problems.push(`console error: ${msg.text()}`);
  });
  page.on('requestfailed', (req) => problems.push(`request failed: ${req.url()}`));
  page.on('response', (res) => {
    if (res.status() >= 400) problems.push(`HTTP ${res.status()}: ${res.url()}`);
  });
  return { page, problems };
}

// Retries an async check until it stops throwing, then returns its value; the last failure is
// rethrown after `timeout` ms.
export async function eventually(check, { timeout = 5_000, interval = 50 } = {}) {
  const deadline = Date.now() + timeout;
  for (;;) {
    try {
      return await check();
    } catch (err) {
      if (Date.now() >= deadline) throw err;
      await new Promise((r) => setTimeout(r, interval));
    }
  }
}
