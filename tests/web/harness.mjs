// Shared set-up of the browser tests: Debian's chromium driven by playwright-core with a
// fresh profile, and the back end the page talks to (the stub server, or the real tavro).

import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import { auth_headers, read_api_token } from '../support/api_token.mjs';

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
export async function start_stub({ config, port = 0, virtual_deck = false } = {}) {
  const data = temp_dir('tavro-stub-');
  const env = { ...process.env };
  if (virtual_deck) env.TAVRO_STUB_VDECK = '1';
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

// The API token of each real tavro that start_tavro runs, by its base address (the stub
// server wants none).
const tokens = new Map();

// A back end started elsewhere whose token file the test has read.
export function use_token(base, token) {
  tokens.set(base, token);
}

// fetch on a back end, presenting its token when it has one.
export function api_fetch(base, route, init = {}) {
  return fetch(`${base}${route}`, { ...init, headers: auth_headers(tokens.get(base), init.headers) });
}

export async function post(base, route, body) {
  const r = await api_fetch(base, route, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify(body ?? {}),
  });
  return r.json();
}

export async function get(base, route) {
  return (await api_fetch(base, route)).json();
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

// Opens the UI (through the token address, as the window does, when the back end has a
// token) and waits for the grid to be drawn from /api/grid.
// The address that opens the UI of `base` and gives the browser its session.
export function ui_url(base) {
  const token = tokens.get(base);
  return token ? `${base}/?token=${token}` : `${base}/`;
}

export async function open_ui(page, base) {
  await page.goto(ui_url(base));
  await page.waitForFunction(() => window.tavro && window.tavro.loaded && window.tavro.link === 'online');
}

// The real tavro, unpackaged, in a private folder laid out as a build tree: the executable
// (copied, so the folder is its DATA_DIR and BASE_DIR), links to the web files and the deck
// simulator, and a config.json when one is given. It serves on 127.0.0.1:5000, so tests that
// use it hold the CTest resource lock "port5000".
export function tavro_executable() {
  const candidates = [process.env.TAVRO_EXE, path.join(BINARY_DIR, 'tavro')].filter(Boolean);
  return candidates.find((f) => fs.existsSync(f)) || null;
}

function simulator_executable() {
  const candidates = [path.join(BINARY_DIR, 'sim', 'tavro-deck-sim'), path.join(BINARY_DIR, 'tavro-deck-sim')];
  return candidates.find((f) => fs.existsSync(f)) || null;
}

export async function port_5000_free() {
  try {
    await fetch('http://127.0.0.1:5000/api/ping', { signal: AbortSignal.timeout(1000) });
    return false;
  } catch {
    return true;
  }
}

export async function start_tavro({ config, virtual_deck = true, args = [], env: extra_env = {} } = {}) {
  const exe = tavro_executable();
  if (!exe) throw new Error(`no tavro executable in ${BINARY_DIR}`);
  if (!(await port_5000_free())) throw new Error('port 5000 is taken by another program');
  const dir = temp_dir('tavro-run-');
  fs.copyFileSync(exe, path.join(dir, 'tavro'));
  fs.chmodSync(path.join(dir, 'tavro'), 0o755);
  for (const name of ['templates', 'static']) {
    fs.symlinkSync(path.join(SOURCE_DIR, 'web', name), path.join(dir, name));
  }
  fs.copyFileSync(path.join(SOURCE_DIR, 'web', 'default_config.json'), path.join(dir, 'default_config.json'));
  const sim = simulator_executable();
  if (sim) {
    fs.mkdirSync(path.join(dir, 'sim'));
    fs.symlinkSync(sim, path.join(dir, 'sim', 'tavro-deck-sim'));
    fs.symlinkSync(sim, path.join(dir, 'tavro-deck-sim'));
  }
  if (config) fs.writeFileSync(path.join(dir, 'config.json'), JSON.stringify(config, null, 4));
  const runtime = path.join(dir, 'run');
  fs.mkdirSync(runtime, { mode: 0o700 });
  const env = {
    ...process.env,
    // The virtual deck registers itself here, out of other tests' sight.
    XDG_RUNTIME_DIR: runtime,
    TAVRO_REGISTRY_DIR: path.join(runtime, 'tavro'),
    XDG_CONFIG_HOME: path.join(dir, 'xdg'),
    HOME: dir,
  };
  delete env.DISPLAY;
  // Requests to outside services (the forecast, updates) go to a loopback port where nothing
  // listens, so a test never reaches the network; loopback addresses are reached directly.
  for (const name of ['http_proxy', 'https_proxy', 'HTTPS_PROXY', 'all_proxy', 'ALL_PROXY']) {
    env[name] = 'http://127.0.0.1:9';
  }
  env.no_proxy = '127.0.0.1,localhost,::1';
  env.NO_PROXY = env.no_proxy;
  Object.assign(env, extra_env);
  const argv = [...(virtual_deck ? ['--virtual-deck'] : []), '--hidden', ...args];
  const child = spawn(path.join(dir, 'tavro'), argv, { cwd: dir, env, detached: true, stdio: ['ignore', 'pipe', 'pipe'] });
  let log = '';
  child.stdout.on('data', (c) => { log += c; });
  child.stderr.on('data', (c) => { log += c; });
  const base = 'http://127.0.0.1:5000';
  const handle = {
    base,
    dir,
    log: () => log,
    async stop() {
      if (child.exitCode === null) {
        try { process.kill(-child.pid, 'SIGTERM'); } catch { /* gone */ }
        const ended = await Promise.race([
          new Promise((r) => child.on('exit', () => r(true))),
          new Promise((r) => setTimeout(() => r(false), 5000)),
        ]);
        if (!ended) {
          try { process.kill(-child.pid, 'SIGKILL'); } catch { /* gone */ }
        }
      }
      await until(port_5000_free, { ms: 10000, what: 'port 5000 released' }).catch(() => {});
      tokens.delete(base);
      fs.rmSync(dir, { recursive: true, force: true });
    },
  };
  try {
    await until(async () => child.exitCode === null && (await fetch(`${base}/api/ping`)).ok, { ms: 20000, what: 'tavro answering' });
    // As a user's script finds it: the token file in the runtime folder.
    handle.token = await until(() => read_api_token(env.XDG_RUNTIME_DIR), { ms: 5000, what: 'the API token file' });
    tokens.set(base, handle.token);
    if (virtual_deck) {
      await until(async () => (await get(base, '/api/grid')).status === true, { ms: 20000, what: 'virtual deck connected' });
    }
  } catch (e) {
    await handle.stop();
    throw new Error(`${e.message}\n--- tavro output ---\n${log}`);
  }
  return handle;
}
