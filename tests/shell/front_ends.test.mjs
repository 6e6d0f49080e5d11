// The real program's front ends, each in a private folder laid out like a build tree:
// the window under Xvfb and openbox, a second start beside a headless first one, web storage
// across restarts, and the tray on a private session bus with a watcher stand-in. Every run
// serves on 127.0.0.1:5000 (CTest resource lock "port5000").
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { auth_headers, read_api_token } from '../support/api_token.mjs';

const SOURCE_DIR = process.env.TAVRO_SOURCE_DIR;
const BINARY_DIR = process.env.TAVRO_BINARY_DIR;
const UI = 'http://127.0.0.1:5000';
const cleanups = [];
after(async () => { for (const c of cleanups.reverse()) await c(); });

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
async function until(fn, { ms = 20000, what = 'condition' } = {}) {
  const end = Date.now() + ms;
  for (;;) {
    try { const v = await fn(); if (v) return v; } catch { /* not yet */ }
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await sleep(100);
  }
}
const ping = async () => (await fetch(`${UI}/api/ping`, { signal: AbortSignal.timeout(1000) })).ok;
const port_free = async () => !(await ping().catch(() => false));
const exited = (child) => child.exitCode !== null || child.signalCode !== null;

function temp_dir(prefix) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), prefix));
  cleanups.push(() => fs.rmSync(dir, { recursive: true, force: true }));
  return dir;
}

// A folder that is tavro's DATA_DIR and BASE_DIR; `templates` replaces the UI's own, and
// with `statics` the static folder holds those files and the UI's vendor scripts only.
function layout({ templates, statics } = {}) {
  const dir = temp_dir('tavro-shell-');
  fs.copyFileSync(path.join(BINARY_DIR, 'tavro'), path.join(dir, 'tavro'));
  fs.chmodSync(path.join(dir, 'tavro'), 0o755);
  for (const m of ['tavro-window', 'libtavro_tray.so']) fs.symlinkSync(path.join(BINARY_DIR, m), path.join(dir, m));
  if (statics) {
    fs.mkdirSync(path.join(dir, 'static'));
    fs.cpSync(path.join(SOURCE_DIR, 'web', 'static', 'vendor'), path.join(dir, 'static', 'vendor'), { recursive: true, dereference: true });
    for (const [name, text] of Object.entries(statics)) fs.writeFileSync(path.join(dir, 'static', name), text);
  } else {
    fs.symlinkSync(path.join(SOURCE_DIR, 'web', 'static'), path.join(dir, 'static'));
  }
  if (templates) {
    fs.mkdirSync(path.join(dir, 'templates'));
    for (const [name, text] of Object.entries(templates)) fs.writeFileSync(path.join(dir, 'templates', name), text);
  } else {
    fs.symlinkSync(path.join(SOURCE_DIR, 'web', 'templates'), path.join(dir, 'templates'));
  }
  fs.copyFileSync(path.join(SOURCE_DIR, 'web', 'default_config.json'), path.join(dir, 'default_config.json'));
  return dir;
}

function start_tavro(dir, { args = [], env = {} } = {}) {
  // NO_AT_BRIDGE: GTK starts no accessibility bus, which would outlive the test.
  // The runtime folder (run/) holds the token file: run/tavro/api-token.
  fs.mkdirSync(path.join(dir, 'run'), { recursive: true, mode: 0o700 });
  const full = { ...process.env, HOME: dir, XDG_CONFIG_HOME: path.join(dir, 'xdg'), XDG_RUNTIME_DIR: path.join(dir, 'run'), TAVRO_REGISTRY_DIR: path.join(dir, 'reg'), NO_AT_BRIDGE: '1' };
  delete full.DISPLAY;
  delete full.WAYLAND_DISPLAY;
  delete full.DBUS_SESSION_BUS_ADDRESS;
  Object.assign(full, env);
  const child = spawn(path.join(dir, 'tavro'), args, { cwd: dir, env: full, stdio: ['ignore', 'pipe', 'pipe'] });
  const run = { child, log: '', done: new Promise((r) => child.on('exit', (code, signal) => r({ code, signal }))) };
  child.stdout.on('data', (c) => { run.log += c; });
  child.stderr.on('data', (c) => { run.log += c; });
  cleanups.push(async () => { if (!exited(child)) { child.kill('SIGKILL'); await run.done; } });
  return run;
}

async function stop_within(run, ms, what) {
  const r = await Promise.race([run.done, sleep(ms).then(() => null)]);
  assert.ok(r, `${what}: still running after ${ms} ms\n${run.log}`);
  return r;
}

// Xvfb on a display of its own choosing, with openbox when asked.
async function x_server({ wm = true } = {}) {
  const xvfb = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', '1600x1000x24', '-nolisten', 'tcp'], { stdio: ['ignore', 'ignore', 'ignore', 'pipe'] });
  let out = '';
  xvfb.stdio[3].on('data', (c) => { out += c; });
  cleanups.push(() => xvfb.kill());
  const display = ':' + (await until(() => /\d+\n/.test(out) && out.trim(), { ms: 10000, what: 'Xvfb' }));
  if (wm) {
    const ob = spawn('openbox', [], { env: { ...process.env, DISPLAY: display }, stdio: 'ignore' });
    cleanups.push(() => ob.kill());
    await until(() => x(display, ['search', '--class', 'openbox']) !== null || true, { ms: 2000 });
    await sleep(300);
  }
  return display;
}
function x(display, args) {
  try { return execFileSync('xdotool', args, { env: { ...process.env, DISPLAY: display }, encoding: 'utf8', stdio: ['ignore', 'pipe', 'ignore'] }).trim(); } catch { return null; }
}
const windows_named = (display, name) => (x(display, ['search', '--onlyvisible', '--name', `^${name}$`]) || '').split('\n').filter(Boolean);
const close_through_wm = (display, win) => x(display, ['windowactivate', '--sync', win, 'key', '--clearmodifiers', 'alt+F4']);

// The process ids listening on 127.0.0.1:5000. (Other programs may take the port as soon as
// ours lets it go, so a test asks about its own process.)
function listeners() {
  const out = execFileSync('ss', ['-Htlnp', 'sport = :5000'], { encoding: 'utf8' });
  return [...out.matchAll(/pid=(\d+)/g)].map((m) => Number(m[1]));
}

test('window: one "Pultaro Pro" window of 1280 x 850 showing the UI; closing it ends the process', async () => {
  await until(port_free, { ms: 120000, what: 'port 5000 free (another program holds it)' });
  const display = await x_server();
  const dir = layout();
  const run = start_tavro(dir, { env: { DISPLAY: display } });
  await until(ping, { what: 'tavro answering' });
  const [win] = await until(() => windows_named(display, 'Pultaro Pro').length && windows_named(display, 'Pultaro Pro'), { what: 'the window' });
  await sleep(500);
  assert.equal(windows_named(display, 'Pultaro Pro').length, 1);
  assert.match(x(display, ['getwindowgeometry', win]), /Geometry: 1280x850/);
  // The UI has drawn once the screen holds far more colours than a blank page (~400).
  const shot = path.join(dir, 'window.png');
  const xenv = { env: { ...process.env, DISPLAY: display } };
  await until(() => {
    execFileSync('import', ['-window', 'root', shot], xenv);
    return Number(execFileSync('identify', ['-format', '%k', shot], { encoding: 'utf8' })) > 2000;
  }, { ms: 40000, what: 'the UI drawn in the window' });
  await sleep(1000);
  if (process.env.TAVRO_SHELL_SCREENSHOT) execFileSync('import', ['-window', 'root', process.env.TAVRO_SHELL_SCREENSHOT], xenv);
  close_through_wm(display, win);
  const end = await stop_within(run, 10000, 'after the window closed');
  assert.equal(end.code, 0, run.log);
  await until(() => !listeners().includes(run.child.pid), { ms: 5000, what: 'port 5000 released' });
  assert.match(run.log, /\[INIT\] Starting Tavro with UI/);
});

// The process ids whose parent is `pid`, with their program names.
function children_of(pid) {
  const found = [];
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${entry}/stat`, 'utf8');
      const close = stat.lastIndexOf(')');
      const fields = stat.slice(close + 2).split(' ');
      if (Number(fields[1]) === pid) found.push({ pid: Number(entry), name: stat.slice(stat.indexOf('(') + 1, close) });
    } catch { /* ended meanwhile */ }
  }
  return found;
}
// Gone, or ended and waiting for a parent that does not reap it.
function process_gone(pid) {
  try {
    const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
    return /^[ZX]/.test(stat.slice(stat.lastIndexOf(')') + 2));
  } catch { return true; }
}

test('window: the window host ends when Tavro is killed, and one whose parent is not the given one does not start', async () => {
  await until(port_free, { ms: 120000, what: 'port 5000 free (another program holds it)' });
  const display = await x_server({ wm: false });
  const dir = layout();
  const run = start_tavro(dir, { env: { DISPLAY: display } });
  await until(ping, { what: 'tavro answering' });
  await until(() => windows_named(display, 'Pultaro Pro').length, { what: 'the window' });
  const [host] = children_of(run.child.pid).filter((c) => c.name === 'tavro-window');
  assert.ok(host, `no tavro-window under ${run.child.pid}\n${run.log}`);
  cleanups.push(() => { if (!process_gone(host.pid)) process.kill(host.pid, 'SIGKILL'); });
  run.child.kill('SIGKILL');  // a crash, or the update hand-over's immediate exit
  await run.done;
  await until(() => process_gone(host.pid), { ms: 10000, what: 'the window host to end with its parent' });
  await until(() => windows_named(display, 'Pultaro Pro').length === 0, { ms: 5000, what: 'the window gone' });

  // Started for a parent that has already gone: it ends at once, showing nothing.
  const orphan = spawn(path.join(dir, 'tavro-window'), ['Orphan', UI, '300', '200', '1', path.join(dir, 'orphan'), String(process.pid + 1)], {
    env: { ...process.env, DISPLAY: display, NO_AT_BRIDGE: '1' }, stdio: ['ignore', 'pipe', 'inherit'],
  });
  let said = '';
  orphan.stdout.on('data', (c) => { said += c; });
  const exit = new Promise((r) => orphan.on('exit', (code) => r(code)));
  cleanups.push(async () => { if (!exited(orphan)) { orphan.kill('SIGKILL'); await exit; } });
  assert.equal(await Promise.race([exit, sleep(20000).then(() => 'still running')]), 0);
  assert.equal(said, '');
});

// The page a second window shows: it reports what it finds into slots 10 to 12 of the
// serving instance's grid, through the API (the UI's policy allows its own origin and no
// inline script).
const PROBE_PAGE = '<!doctype html><html><head><title>probe</title></head><body><script type="module" src="/static/probe.js"></script></body></html>';
function probe_script() {
  return `import { io } from '/static/vendor/socket.io.esm.min.js';
const report = (slot, value) => fetch('/api/update', { method: 'POST', headers: { 'Content-Type': 'application/json' },
  body: JSON.stringify({ id: slot, payload: { type: 'url', value } }) });
const found = localStorage.getItem('probe') || '';
if (!found) localStorage.setItem('probe', 'kept-' + Date.now());
report(10, 'storage:' + found);
// An address off the UI's origin (a port WebKit does not refuse outright, and one nobody
// serves): for the default browser, and this page stays.
if (!found) location.href = 'http://127.0.0.1:5999/elsewhere';
const socket = io({ transports: ['websocket'] });
socket.on('connect', () => report(11, 'socket:' + socket.id));
socket.on('grid_updated', (p) => { if (String(p.id) === '3') report(12, 'event:grid_updated'); });
`;
}

test('headless first start, second start opens a window on its UI, outside links leave, web storage survives a restart', async () => {
  await until(port_free, { ms: 120000, what: 'port 5000 free (another program holds it)' });
  const probe = { templates: { 'index.html': PROBE_PAGE }, statics: { 'probe.js': probe_script() } };
  // Both starts are the same user's: one runtime folder, where the first leaves its token.
  const runtime = temp_dir('tavro-shell-run-');
  const api = (route, init = {}) => fetch(`${UI}${route}`, { ...init, headers: auth_headers(read_api_token(runtime), init.headers) });
  const post = (route, body) => api(route, { method: 'POST', headers: { 'content-type': 'application/json' }, body: JSON.stringify(body) });
  const report = async (slot) => (await (await api('/api/grid')).json()).grid[slot]?.value || null;

  // No display: serves, says so, and keeps serving.
  const first = start_tavro(layout(probe), { env: { XDG_RUNTIME_DIR: runtime } });
  await until(ping, { what: 'the headless instance answering' }).catch((e) => { throw new Error(e.message + '\n' + first.log + JSON.stringify(first.child.exitCode)); });
  await until(() => /\[INIT\] No display found: serving the UI on http:\/\/127\.0\.0\.1:5000 until stopped/.test(first.log), { ms: 5000, what: 'the headless line' });

  const display = await x_server();
  const second_dir = layout(probe);
  const opened = path.join(second_dir, 'opened.txt');
  fs.mkdirSync(path.join(second_dir, 'bin'));
  fs.writeFileSync(path.join(second_dir, 'bin', 'xdg-open'), `#!/bin/sh\nprintf '%s\\n' "$*" >> '${opened}'\n`, { mode: 0o755 });
  const open_second = async () => {
    for (const slot of [10, 11, 12]) assert.equal((await post('/api/update', { id: slot, payload: {} })).status, 200);
    const run = start_tavro(second_dir, { env: { DISPLAY: display, XDG_RUNTIME_DIR: runtime, PATH: `${path.join(second_dir, 'bin')}:${process.env.PATH}` } });
    const [win] = await until(() => windows_named(display, 'Pultaro Pro').length && windows_named(display, 'Pultaro Pro'), { what: 'the second window' });
    const seen = await until(() => report(10), { what: 'the page loaded' });
    return { run, win, storage: seen.slice('storage:'.length) };
  };

  const a = await open_second();
  assert.equal(a.storage, '', 'fresh storage');
  assert.deepEqual(listeners(), [first.child.pid], 'only the first instance listens');
  // The page's Socket.IO connection reaches the first instance's server: its broadcast comes back.
  await until(() => report(11), { what: 'the socket connected' });
  const r = await post('/api/update', { id: 3, payload: { type: 'url', value: 'https://example.com', title: 'probe' } });
  assert.equal(r.status, 200);
  await until(async () => (await report(12)) === 'event:grid_updated', { what: 'grid_updated through the window' });
  await until(() => fs.existsSync(opened) && fs.readFileSync(opened, 'utf8') === 'http://127.0.0.1:5999/elsewhere\n', { what: 'the outside address handed to the browser' });
  close_through_wm(display, a.win);
  assert.equal((await stop_within(a.run, 10000, 'the second instance')).code, 0, a.run.log);
  assert.doesNotMatch(a.run.log, /SocketIO failed|No display/);
  assert.ok(await ping(), 'the first instance still serves');

  const b = await open_second();
  assert.match(b.storage, /^kept-\d+$/, 'local storage kept across the restart');
  close_through_wm(display, b.win);
  await stop_within(b.run, 10000, 'the restarted second instance');

  first.child.kill('SIGTERM');
  const end = await stop_within(first, 10000, 'the headless instance after SIGTERM');
  assert.deepEqual(end, { code: 0, signal: null }, first.log);
  await until(() => !listeners().includes(first.child.pid), { ms: 5000, what: 'port 5000 released' });
});

// Stand-ins that hold 127.0.0.1:5000 and are not Tavro: one admits every request with a
// Tavro-like answer, one refuses every token. A token file of an earlier run is in place.
test('second start: a port 5000 held by another program is named in words, and nothing opens', async () => {
  await until(port_free, { ms: 120000, what: 'port 5000 free (another program holds it)' });
  const display = await x_server({ wm: false });
  const stand_ins = [
    { what: 'admits anyone', status: 200, body: '{"version":"1.0.11"}', args: [] },
    { what: 'refuses every token', status: 401, body: '401 Unauthorized', args: ['--open'] },
  ];
  for (const stand_in of stand_ins) {
    const seen = [];
    const holder = http.createServer((req, res) => {
      seen.push(req.headers.authorization || '');
      res.writeHead(stand_in.status, { 'Content-Type': 'application/json', Connection: 'close' });
      res.end(stand_in.body);
    });
    await new Promise((r) => holder.listen(5000, '127.0.0.1', r));
    try {
      const dir = layout();
      fs.mkdirSync(path.join(dir, 'run', 'tavro'), { recursive: true, mode: 0o700 });
      fs.chmodSync(path.join(dir, 'run'), 0o700);
      fs.writeFileSync(path.join(dir, 'run', 'tavro', 'api-token'), `${'ab'.repeat(32)}\n`, { mode: 0o600 });
      const bin = path.join(dir, 'bin');
      fs.mkdirSync(bin);
      const opened = path.join(dir, 'opened.txt');
      fs.writeFileSync(path.join(bin, 'xdg-open'), `#!/bin/sh\nprintf '%s\\n' "$*" >> '${opened}'\n`, { mode: 0o755 });
      const run = start_tavro(dir, { args: stand_in.args, env: { DISPLAY: display, PATH: `${bin}:${process.env.PATH}` } });
      const end = await stop_within(run, 20000, `beside a stand-in that ${stand_in.what}`);
      assert.equal(end.code, 1, run.log);
      assert.match(run.log, /\[ERROR\] Port 5000 on 127\.0\.0\.1 is held by another program, not by Tavro \(.+\)/, stand_in.what);
      assert.ok(seen.length > 0, 'it asked the holder');
      assert.equal(windows_named(display, 'Pultaro Pro').length, 0, stand_in.what);
      assert.ok(!fs.existsSync(opened), `${stand_in.what}: the browser was asked to open ${fs.existsSync(opened) && fs.readFileSync(opened, 'utf8')}`);
      assert.doesNotMatch(run.log, /SocketIO failed/);
    } finally {
      holder.closeAllConnections();
      await new Promise((r) => holder.close(r));
    }
  }
});

// A session bus of our own, with the watcher stand-in on it unless told otherwise.
async function session_bus({ watcher = true } = {}) {
  const daemon = spawn('dbus-daemon', ['--session', '--nofork', '--print-address=1'], { stdio: ['ignore', 'pipe', 'ignore'] });
  cleanups.push(() => daemon.kill());
  let out = '';
  daemon.stdout.on('data', (c) => { out += c; });
  const address = await until(() => out.includes('\n') && out.trim(), { ms: 10000, what: 'dbus-daemon' });
  const bus = { address, lines: [] };
  bus.start_watcher = async () => {
    const child = spawn(process.env.SNI_WATCHER, [], { env: { ...process.env, DBUS_SESSION_BUS_ADDRESS: address }, stdio: ['ignore', 'pipe', 'inherit'] });
    cleanups.push(() => child.kill());
    let buf = '';
    child.stdout.on('data', (c) => { buf += c; const parts = buf.split('\n'); buf = parts.pop(); bus.lines.push(...parts); });
    await until(() => bus.lines.includes('READY'), { ms: 10000, what: 'the watcher' });
  };
  if (watcher) await bus.start_watcher();
  return bus;
}
function dbus(address, dest, object, method, ...args) {
  return execFileSync('gdbus', ['call', '--session', '--dest', dest, '--object-path', object, '--method', method, '--', ...args],
    { env: { ...process.env, DBUS_SESSION_BUS_ADDRESS: address }, encoding: 'utf8' }).trim();
}

test('tray: one item with its tooltip and two menu entries; Open Dash runs the browser opener, Exit Tavro ends with 0', async () => {
  await until(port_free, { ms: 120000, what: 'port 5000 free (another program holds it)' });
  const bus = await session_bus();
  const display = await x_server({ wm: false });
  const dir = layout();
  const bin = path.join(dir, 'bin');
  fs.mkdirSync(bin);
  const opened = path.join(dir, 'opened.txt');
  fs.writeFileSync(path.join(bin, 'xdg-open'), `#!/bin/sh\nprintf '%s\\n' "$*" >> '${opened}'\n`, { mode: 0o755 });
  const run = start_tavro(dir, { args: ['--hidden'], env: { DISPLAY: display, DBUS_SESSION_BUS_ADDRESS: bus.address, PATH: `${bin}:${process.env.PATH}` } });

  const line = await until(() => bus.lines.find((l) => l.startsWith('REGISTERED ')), { what: 'the item registered' });
  const service = line.split(' ')[2];
  assert.equal(bus.lines.filter((l) => l.startsWith('REGISTERED ')).length, 1);
  assert.match(run.log, /\[INIT\] Starting Tavro hidden \(tray only\)/);
  const prop = (name) => dbus(bus.address, service, '/StatusNotifierItem', 'org.freedesktop.DBus.Properties.Get', 'org.kde.StatusNotifierItem', name);
  assert.match(prop('ToolTip'), /'Tavro Controller'/);
  assert.match(prop('Id'), /'Tavro'/);
  assert.match(prop('IconPixmap'), /^\(<\[\(64, 64, /);
  const menu = prop('Menu').match(/objectpath '([^']+)'/)[1];
  const layout_text = dbus(bus.address, service, menu, 'com.canonical.dbusmenu.GetLayout', '0', '-1', '[]');
  const labels = [...layout_text.matchAll(/'label': <'([^']*)'>/g)].map((m) => m[1]);
  assert.deepEqual(labels, ['Open Dash (Browser)', 'Exit Tavro']);
  const ids = [...layout_text.matchAll(/\((\d+), \{[^}]*'label'/g)].map((m) => m[1]);

  dbus(bus.address, service, menu, 'com.canonical.dbusmenu.Event', ids[0], 'clicked', '<0>', '0');
  // The browser gets an owner-only page beside the token file, never the token itself (every
  // user can read a program's arguments); the page leads on to this run's token address.
  const token = read_api_token(path.join(dir, 'run'));
  assert.match(token, /^[0-9a-f]{64}$/);
  const page = path.join(dir, 'run', 'tavro', 'open.html');
  await until(() => fs.existsSync(opened) && fs.readFileSync(opened, 'utf8') === `file://${page}\n`, { what: 'the browser opener' });
  assert.equal(fs.statSync(page).mode & 0o777, 0o600);
  assert.match(fs.readFileSync(page, 'utf8'), new RegExp(`content="0;url=${UI}/\\?token=${token}"`));
  assert.ok(!exited(run.child), 'Open Dash keeps the program running');

  dbus(bus.address, service, menu, 'com.canonical.dbusmenu.Event', ids[1], 'clicked', '<0>', '0');
  const end = await stop_within(run, 10000, 'after Exit Tavro');
  assert.deepEqual(end, { code: 0, signal: null }, run.log);
  await until(() => bus.lines.includes(`VANISHED ${service}`), { ms: 5000, what: 'the item gone from the bus' });
  await until(() => !listeners().includes(run.child.pid), { ms: 5000, what: 'port 5000 released' });
});

test('tray: without a tray host it says so, registers when one starts, and ends on SIGTERM', async () => {
  await until(port_free, { ms: 120000, what: 'port 5000 free (another program holds it)' });
  const bus = await session_bus({ watcher: false });
  const display = await x_server({ wm: false });
  const run = start_tavro(layout(), { args: ['--hidden'], env: { DISPLAY: display, DBUS_SESSION_BUS_ADDRESS: bus.address } });
  await until(() => /\[WARNING\] The tray icon cannot be seen \(no tray host/.test(run.log), { what: 'the warning' });
  await bus.start_watcher();
  await until(() => bus.lines.find((l) => l.startsWith('REGISTERED ')), { what: 'the late registration' });
  run.child.kill('SIGTERM');
  assert.deepEqual(await stop_within(run, 10000, 'after SIGTERM'), { code: 0, signal: null }, run.log);
  await until(() => !listeners().includes(run.child.pid), { ms: 5000, what: 'port 5000 released' });
});
