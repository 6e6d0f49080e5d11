// The processes of a soak run: the deck simulator (a deck that can be unplugged and plugged
// back on a new pseudo-terminal) and Tavro itself, in a private folder laid out like an
// unpackaged install, plus the /proc figures of a running process.

import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { auth_headers, read_api_token } from '../../support/api_token.mjs';

export const BASE = 'http://127.0.0.1:5000';

// The running Tavro's API token, read from its token file at each start (a new one each run).
let token = null;
export function current_token() {
  return token;
}

export function sleep(ms) {
  return new Promise((r) => setTimeout(r, ms));
}

function first_line(child, ms, what) {
  return new Promise((resolve, reject) => {
    let seen = '';
    const timer = setTimeout(() => reject(new Error(`${what}: no announcement within ${ms} ms`)), ms);
    const on_data = (chunk) => {
      seen += chunk.toString();
      const nl = seen.indexOf('\n');
      if (nl < 0) return;
      clearTimeout(timer);
      child.stdout.off('data', on_data);
      resolve(seen.slice(0, nl));
    };
    child.stdout.on('data', on_data);
    child.once('exit', (code, signal) => {
      clearTimeout(timer);
      reject(new Error(`${what} ended (${code ?? signal}) before announcing itself`));
    });
  });
}

// One plugged-in deck: the simulator on a fresh pseudo-terminal, its flash store in
// `flash_dir` (kept across replugs, as a real deck keeps its files), registered where Tavro
// looks for ports. unplug() is a SIGKILL: the port vanishes and the registration stays
// behind, as a crashed simulator leaves it.
export async function plug_deck({ simulator, flash_dir, registry_dir }) {
  const child = spawn(simulator, ['--flash-dir', flash_dir, '--seed-calibration', '--registry-dir', registry_dir],
    { stdio: ['ignore', 'pipe', 'ignore'] });
  const exited = new Promise((r) => child.once('exit', r));
  const hello = JSON.parse(await first_line(child, 10000, 'deck simulator'));
  const control = `http://127.0.0.1:${hello.http_port}`;
  // The control port serves one request at a time: callers queue here.
  let chain = Promise.resolve();
  const serial = (fn) => {
    const next = chain.then(fn, fn);
    chain = next.catch(() => {});
    return next;
  };
  const request = (method, route, body) => serial(async () => {
    const r = await fetch(`${control}${route}`, {
      method,
      headers: body ? { 'Content-Type': 'application/json' } : {},
      body: body ? JSON.stringify(body) : undefined,
      signal: AbortSignal.timeout(5000),
    });
    if (!r.ok) throw new Error(`deck ${route}: HTTP ${r.status}`);
    return r.json();
  });
  return {
    port: hello.port,
    pid: hello.pid,
    plugged_at: Date.now(),
    alive: () => child.exitCode === null && child.signalCode === null,
    state: () => request('GET', '/state'),
    // A finger down on the centre of a cell, held 80 ms, lifted.
    async tap(slot) {
      const x = 10 + (slot % 5) * 95 + 42;
      const y = 20 + Math.floor(slot / 5) * 95 + 42;
      await request('POST', '/touch', { x, y });
      await sleep(80);
      await request('POST', '/release');
    },
    async unplug() {
      if (child.exitCode === null && child.signalCode === null) child.kill('SIGKILL');
      await exited;
    },
  };
}

// A private folder that Tavro runs from, as the browser tests lay it out: the executable
// (copied, so the folder is its data and resource directory), the web files, the default
// configuration and a starting config.json.
export function prepare_run_dir({ dir, exe, source_dir, config }) {
  fs.mkdirSync(dir, { recursive: true });
  fs.copyFileSync(exe, path.join(dir, 'tavro'));
  fs.chmodSync(path.join(dir, 'tavro'), 0o755);
  for (const name of ['templates', 'static']) {
    fs.symlinkSync(path.join(source_dir, 'web', name), path.join(dir, name));
  }
  fs.copyFileSync(path.join(source_dir, 'web', 'default_config.json'), path.join(dir, 'default_config.json'));
  fs.writeFileSync(path.join(dir, 'config.json'), JSON.stringify(config, null, 4));
  const runtime = path.join(dir, 'run');
  fs.mkdirSync(path.join(runtime, 'tavro'), { recursive: true, mode: 0o700 });
  fs.chmodSync(runtime, 0o700);
  return { dir, registry_dir: path.join(runtime, 'tavro'), runtime };
}

function tavro_env(run) {
  const env = {
    ...process.env,
    XDG_RUNTIME_DIR: run.runtime,
    TAVRO_REGISTRY_DIR: run.registry_dir,
    XDG_CONFIG_HOME: path.join(run.dir, 'xdg'),
    HOME: run.dir,
  };
  for (const name of ['DISPLAY', 'WAYLAND_DISPLAY', 'DBUS_SESSION_BUS_ADDRESS']) delete env[name];
  if (run.display) env.DISPLAY = run.display;  // the soak's private display, when it has one
  // Outside services (forecast, updates) go to a loopback port where nothing listens.
  for (const name of ['http_proxy', 'https_proxy', 'HTTPS_PROXY', 'all_proxy', 'ALL_PROXY']) {
    env[name] = 'http://127.0.0.1:9';
  }
  env.no_proxy = '127.0.0.1,localhost,::1';
  env.NO_PROXY = env.no_proxy;
  return env;
}

// Starts Tavro from the run folder and waits until it answers /api/ping. Its output is
// appended to `log` (a write stream).
export async function start_tavro(run, log, { ready_ms = 20000 } = {}) {
  const child = spawn(path.join(run.dir, 'tavro'), ['--hidden'],
    { cwd: run.dir, env: tavro_env(run), stdio: ['ignore', 'pipe', 'pipe'] });
  child.stdout.pipe(log, { end: false });
  child.stderr.pipe(log, { end: false });
  const exited = new Promise((r) => child.once('exit', (code, signal) => r({ code, signal })));
  const started = Date.now();
  for (;;) {
    if (child.exitCode !== null || child.signalCode !== null) {
      throw new Error(`tavro ended (${child.exitCode ?? child.signalCode}) before answering`);
    }
    try {
      const r = await fetch(`${BASE}/api/ping`, { signal: AbortSignal.timeout(1000) });
      // The token file is written before Tavro serves, so it is the new run's by now.
      if (r.ok && (token = read_api_token(run.runtime))) break;
    } catch { /* not serving yet */ }
    if (Date.now() - started > ready_ms) {
      child.kill('SIGKILL');
      throw new Error(`tavro did not answer /api/ping within ${ready_ms} ms`);
    }
    await sleep(20);
  }
  return {
    pid: child.pid,
    ready_ms: Date.now() - started,
    alive: () => child.exitCode === null && child.signalCode === null,
    exited,
    async kill(signal = 'SIGKILL') {
      if (child.exitCode === null && child.signalCode === null) child.kill(signal);
      const ended = await Promise.race([exited, sleep(5000).then(() => null)]);
      if (!ended) {
        child.kill('SIGKILL');
        return exited;
      }
      return ended;
    },
  };
}

// Resident memory (kB), thread count and open descriptors of a running process, or null.
export function proc_figures(pid) {
  try {
    const status = fs.readFileSync(`/proc/${pid}/status`, 'utf8');
    const field = (name) => Number((status.match(new RegExp(`^${name}:\\s+(\\d+)`, 'm')) || [])[1]);
    return {
      rss_kb: field('VmRSS'),
      threads: field('Threads'),
      fds: fs.readdirSync(`/proc/${pid}/fd`).length,
    };
  } catch {
    return null;
  }
}

export async function api(route, body, { method = body === undefined ? 'GET' : 'POST', ms = 15000 } = {}) {
  const r = await fetch(`${BASE}${route}`, {
    method,
    headers: auth_headers(token, body === undefined ? {} : { 'Content-Type': 'application/json' }),
    body: body === undefined ? undefined : JSON.stringify(body),
    signal: AbortSignal.timeout(ms),
  });
  const text = await r.text();
  let json = null;
  try { json = JSON.parse(text); } catch { /* not JSON */ }
  return { status: r.status, json, text };
}

// POST /api/upload_image with a PNG for a slot.
export async function upload_image(slot, png) {
  const form = new FormData();
  form.append('id', String(slot));
  form.append('image', new Blob([png], { type: 'image/png' }), `soak_${slot}.png`);
  const r = await fetch(`${BASE}/api/upload_image`, { method: 'POST', headers: auth_headers(token), body: form, signal: AbortSignal.timeout(15000) });
  return { status: r.status, json: await r.json().catch(() => null) };
}
