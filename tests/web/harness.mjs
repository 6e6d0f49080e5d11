// Shared set-up of the browser tests: Debian's chromium driven by playwright-core with a
// fresh profile, and the back end the page talks to (the stub server, or the real tavro).

import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const here = path.dirname(fileURLToPath(import.meta.url));
export const SOURCE_DIR = process.env.TAVRO_SOURCE_DIR || path.resolve(here, '../..');
export const BINARY_DIR = process.env.TAVRO_BINARY_DIR || path.join(SOURCE_DIR, 'build/debug');
export const CHROMIUM = process.env.TAVRO_CHROMIUM || '/usr/bin/chromium';

const FLAGS = [
  '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync',
];

export function temp_dir(prefix) {
  return fs.mkdtempSync(path.join(os.tmpdir(), prefix));
}

// A browser with a fresh profile; close() removes the profile.
export async function open_browser({ width = 1400, height = 950 } = {}) {
  const profile = temp_dir('tavro-chromium-');
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    args: FLAGS,
    viewport: { width, height },
  });
  const errors = [];
  context.on('page', (p) => p.on('pageerror', (e) => errors.push(e.message)));
  for (const p of context.pages()) p.on('pageerror', (e) => errors.push(e.message));
  return {
    context,
    errors,
    async page() {
      const existing = context.pages().find((p) => p.url() === 'about:blank');
      return existing || context.newPage();
    },
    async close() {
      await context.close();
      fs.rmSync(profile, { recursive: true, force: true });
    },
  };
}

function wait_line(child, pattern, ms) {
  return new Promise((resolve, reject) => {
    let seen = '';
    const timer = setTimeout(() => reject(new Error(`no "${pattern}" within ${ms} ms:\n${seen}`)), ms);
    const on_data = (chunk) => {
      seen += chunk.toString();
      const m = seen.match(pattern);
      if (m) {
        clearTimeout(timer);
        resolve(m);
      }
    };
    child.stdout.on('data', on_data);
    child.stderr.on('data', on_data);
    child.on('exit', (code) => {
      clearTimeout(timer);
      reject(new Error(`exited with ${code} before "${pattern}":\n${seen}`));
    });
  });
}

// The stub server on a free port, with an optional starting configuration.
export async function start_stub({ config, port = 0 } = {}) {
  const data = temp_dir('tavro-stub-');
  const env = { ...process.env };
  if (config) {
    const file = path.join(data, 'seed.json');
    fs.writeFileSync(file, JSON.stringify(config));
    env.TAVRO_STUB_CONFIG = file;
  }
  const child = spawn(process.execPath, [path.join(here, 'stub_server.mjs'), String(port), path.join(SOURCE_DIR, 'web'), data],
    { env, stdio: ['ignore', 'pipe', 'pipe'] });
  const m = await wait_line(child, /listening (\d+)/, 10000);
  const base = `http://127.0.0.1:${m[1]}`;
  return {
    base,
    port: Number(m[1]),
    async emit(event, payload) {
      await post(base, '/__test/emit', { event, payload });
    },
    async state() {
      return (await fetch(`${base}/__test/state`)).json();
    },
    async stop() {
      child.kill('SIGTERM');
      await new Promise((r) => (child.exitCode !== null ? r() : child.on('exit', r)));
      fs.rmSync(data, { recursive: true, force: true });
    },
  };
}

export async function post(base, route, body) {
  const r = await fetch(`${base}${route}`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify(body ?? {}),
  });
  return r.json();
}

export async function get(base, route) {
  return (await fetch(`${base}${route}`)).json();
}

// Waits until fn() gives a truthy value, or fails with what it last gave.
export async function until(fn, { ms = 10000, step = 50, what = 'condition' } = {}) {
  const end = Date.now() + ms;
  let last;
  for (;;) {
    try {
      last = await fn();
      if (last) return last;
    } catch (e) {
      last = e;
    }
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}; last: ${last && last.stack ? last.stack : JSON.stringify(last)}`);
    await new Promise((r) => setTimeout(r, step));
  }
}

// Opens the UI and waits for the grid to be drawn from /api/grid.
export async function open_ui(page, base) {
  await page.goto(`${base}/`);
  await page.waitForFunction(() => window.tavro && window.tavro.loaded && window.tavro.link === 'online');
}
