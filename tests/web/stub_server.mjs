// A small stand-in for Tavro's control server, for UI tests that need no deck: it renders
// the page templates, serves the static files and answers the page and grid routes and
// the event channel with an in-memory deck. POST /__test/emit {event, payload} makes it
// emit an event; GET /__test/state shows what it holds; GET /__test/lines the lines
// the UI sent. With TAVRO_STUB_VDECK set it has a virtual deck (its screen is the logo;
// touches are kept in the state). The audio routes answer from a small fixed catalogue and an in-memory
// routing; a recording lands on its button after its duration. As Tavro's router does, a
// GET of a route that takes only POST is answered with 405. POST /__test/absent
// {absent, failing, without} makes routes answer 404, or close the connection without an
// answer, and leaves subsystems out of GET /api/subsystems.
//
// Usage: node stub_server.mjs [port] [web dir] [data dir]  — prints "listening {port}".

import http from 'node:http';
import fs from 'node:fs';
import path from 'node:path';
import crypto from 'node:crypto';
import { fileURLToPath } from 'node:url';
import { Server } from 'socket.io';

const here = path.dirname(fileURLToPath(import.meta.url));
const port = Number(process.argv[2] || 0);
const web = path.resolve(process.argv[3] || path.join(here, '../../web'));
const data = path.resolve(process.argv[4] || fs.mkdtempSync('/tmp/tavro-stub-'));
const uploads = path.join(data, 'uploads');
const sounds = path.join(data, 'sounds');
fs.mkdirSync(uploads, { recursive: true });
fs.mkdirSync(sounds, { recursive: true });
for (const name of ['airhorn.mp3', 'applause.wav', 'drumroll.ogg']) fs.writeFileSync(path.join(sounds, name), '');

const empty_grid = () => Object.fromEntries(Array.from({ length: 15 }, (_, i) => [String(i), {}]));
const seed = process.env.TAVRO_STUB_CONFIG ? JSON.parse(fs.readFileSync(process.env.TAVRO_STUB_CONFIG, 'utf8')) : null;
const state = {
  pages: seed || { main: empty_grid() },
  current: 'main',
  stack: [],
  tx: [],
  actions: [],
  names: {},
  audio: { mic_in_id: -1, virtual_out_id: -1, mic_passthrough: false, sound_device: 'default',
    secondary_sound_device: 'none', master_volume: 100 },
  deck_settings: { brightness: 100, idle_seconds: 600, hold_ms: 500, double_tap_ms: 300 },
};
const DEVICES = [
  { id: 0, name: 'Microphone (USB Audio)', is_input: true, is_output: false, is_default: true, engine: 'sd_iso' },
  { id: 3, name: 'CABLE Output (VB-Audio Virtual Cable)', is_input: true, is_output: false, is_default: false, engine: 'sd_iso' },
  { id: 4, name: 'Speakers (Realtek Audio)', is_input: false, is_output: true, is_default: true, engine: 'sd_iso' },
  { id: 5, name: 'Headphones (USB Audio)', is_input: false, is_output: true, is_default: false, engine: 'sd_iso' },
  { id: 7, name: 'CABLE Input (VB-Audio Virtual C', is_input: false, is_output: true, is_default: false, engine: 'sd_iso' },
];
const NO_DEVICE = [null, undefined, '', -1, 'none', 'default', 'None'];
const as_int = (v) => (/^-?\d+$/.test(String(v)) ? Number(v) : v);

if (!state.pages.main) state.pages.main = empty_grid();

const TYPES = { '.html': 'text/html; charset=utf-8', '.js': 'text/javascript', '.css': 'text/css',
  '.png': 'image/png', '.svg': 'image/svg+xml', '.jpg': 'image/jpeg', '.json': 'application/json' };

function render(name, depth = 0) {
  let text = fs.readFileSync(path.join(web, 'templates', name), 'utf8');
  text = text.replace(/\{\{\s*version\s*\}\}/g, `1.0.11_${Math.floor(Date.now() / 1000)}`);
  return text.replace(/\{%\s*include\s+'([a-z_/]+\.html)'\s*%\}/g, (_, inc) => (depth < 4 ? render(inc, depth + 1) : ''));
}

function reply(res, status, body) {
  res.writeHead(status, { 'Content-Type': 'application/json' });
  res.end(JSON.stringify(body));
}

// The pages in the order the user arranged them: Main, then as created or moved.
function page_order() {
  const kept = (state.order ?? []).filter((id) => id in state.pages && id !== 'main');
  const rest = Object.keys(state.pages).filter((id) => id !== 'main' && !kept.includes(id));
  state.order = [...kept, ...rest];
  return ['main', ...state.order];
}

function grid() {
  if (!state.pages[state.current]) state.pages[state.current] = empty_grid();
  return state.pages[state.current];
}

let io;
function switch_to(page, use_stack) {
  if (!state.pages[page]) return false;
  if (page === state.current) return true;
  if (use_stack) state.stack.push(state.current);
  else state.stack = [];
  state.current = page;
  io.emit('page_changed', { page, grid: grid() });
  return true;
}

async function body_of(req) {
  const chunks = [];
  for await (const c of req) chunks.push(c);
  return Buffer.concat(chunks);
}

// The routes Tavro has that take only POST, those the stub answers and those it does not.
const POST_ONLY = new Set([
  '/api/upload_image', '/api/upload_sound', '/api/record_sound', '/api/test_sound', '/api/install_vbcable',
  '/api/update', '/api/pages/create', '/api/pages/switch', '/api/pages/delete', '/api/pages/rename', '/api/pages/move', '/api/clear', '/api/wipe',
  '/api/audio/save_routing', '/api/save_audio_settings', '/api/refresh', '/api/flash', '/api/do_update',
  '/api/create_startup', '/api/auth/discord', '/api/auth/discord/logout', '/api/auto_profiles/toggle',
  '/api/auto_profiles/delete', '/api/page_process',
]);

// The parts a whole Tavro has; POST /__test/absent {without: [name]} leaves some out.
const SUBSYSTEMS = ['deck', 'pages', 'actions', 'server', 'firmware', 'update', 'discord', 'shell',
  'monitors', 'audio', 'mixer', 'backup'];

async function api(req, res, url) {
  const p = url.pathname;
  if (state.failing?.includes(p)) return req.socket.destroy();
  if (state.absent?.includes(p)) return reply(res, 404, { success: false, error: 'Not found' });
  if (req.method === 'GET') {
    if (p === '/api/grid') {
      return reply(res, 200, { grid: grid(), page: state.current, status: false, port: '',
        discord_mute: false, discord_deaf: false, discord_authorized: false, auto_profiles_enabled: true });
    }
    if (p === '/api/version') return reply(res, 200, { version: '1.0.11' });
    if (p === '/api/virtual_deck/screen.png' && process.env.TAVRO_STUB_VDECK) {
      res.writeHead(200, { 'Content-Type': 'image/png', 'Cache-Control': 'no-store' });
      return res.end(fs.readFileSync(path.join(web, 'static/logo.png')));
    }
    if (p === '/api/subsystems') {
      const without = new Set(state.without ?? []);
      return reply(res, 200, { subsystems: SUBSYSTEMS.filter((n) => !without.has(n)) });
    }
    if (p === '/api/ping') return reply(res, 200, { success: true, version: '1.0.11' });
    if (p === '/api/pages/all') {
      const ids = Object.keys(state.pages).sort().filter((k) => k !== 'main');
      return reply(res, 200, { success: true, pages: ['main', ...ids], order: page_order(), names: state.names });
    }
    if (p === '/api/assets/all') {
      const names = fs.readdirSync(uploads).map((n) => [n, fs.statSync(path.join(uploads, n)).mtimeMs]);
      return reply(res, 200, { success: true, assets: names.sort((a, b) => b[1] - a[1]).map((x) => x[0]) });
    }
    if (p === '/api/auto_profiles/list') return reply(res, 200, { success: true, profiles: state.profiles ?? {} });
    if (p === '/api/list_running_apps') return reply(res, 200, { success: true, apps: [] });
    if (p === '/api/monitors/live') {
      return reply(res, 200, { success: true, cpu: 12, ram: 48, temp: '?' });
    }
    if (p === '/api/sound_info') {
      await new Promise((r) => setTimeout(r, 300));
      return reply(res, 200, { success: true, devices: state.devices ?? DEVICES, version: '1.0.11' });
    }
    if (p === '/api/audio/status') {
      const a = state.audio;
      return reply(res, 200, { enabled: a.mic_passthrough, mic_in: a.mic_in_id, virtual_out: a.virtual_out_id,
        sound_device: a.sound_device, master_volume: a.master_volume,
        is_running: !NO_DEVICE.includes(a.virtual_out_id) });
    }
    if (p === '/api/list_sounds') {
      return reply(res, 200, { success: true, sounds: fs.readdirSync(sounds).filter((n) => /\.(mp3|wav|ogg)$/i.test(n)) });
    }
    if (p === '/api/auth/discord/status') return reply(res, 200, { authorized: false });
    if (p === '/api/backups') return reply(res, 200, { success: true, backups: state.backups ?? [] });
    if (p === '/api/deck/settings') return reply(res, 200, { success: true, ...state.deck_settings });
    if (p === '/__test/state') return reply(res, 200, state);
    if (POST_ONLY.has(p)) return reply(res, 405, { success: false, error: 'Method not allowed' });
    return reply(res, 404, { success: false, error: 'Not found' });
  }
  if (req.method !== 'POST') return reply(res, 405, { success: false, error: 'Method not allowed' });
  const raw = await body_of(req);
  if (p === '/api/upload_image') {
    const request = new Request('http://x/', { method: 'POST', headers: req.headers, body: raw });
    const form = await request.formData();
    const file = form.get('image');
    if (!file || typeof file === 'string') return reply(res, 400, { error: 'No file' });
    const id = String(form.get('id') ?? '');
    if (!/^(\d|1[0-4])$/.test(id)) return reply(res, 400, { success: false, error: 'Invalid slot' });
    const name = `${crypto.randomUUID().replace(/-/g, '').slice(0, 16)}.png`;
    fs.writeFileSync(path.join(uploads, name), Buffer.from(await file.arrayBuffer()));
    const g = grid();
    g[id] = { ...(g[id] || {}), image: name, title: '' };
    io.emit('grid_updated', { id, payload: g[id] });
    return reply(res, 200, { success: true, filename: name });
  }
  if (p === '/api/upload_sound' || p === '/api/record_sound') {
    const request = new Request('http://x/', { method: 'POST', headers: req.headers, body: raw });
    const form = await request.formData();
    const id = String(form.get('id') ?? '');
    const g = grid();
    if (p === '/api/record_sound') {
      const duration = Number(form.get('duration') ?? 5);
      if (!Number.isInteger(duration)) return reply(res, 200, { success: false, error: 'invalid duration' });
      const name = `rec_${crypto.randomUUID().slice(0, 6)}.wav`;
      setTimeout(() => {
        fs.writeFileSync(path.join(sounds, name), '');
        if (!g[id]) return;
        g[id] = { ...g[id], type: 'soundboard', value: name, title: 'REC' };
        io.emit('grid_updated', { id, payload: g[id] });
      }, duration * 1000);
      return reply(res, 200, { success: true, filename: name });
    }
    const file = form.get('sound');
    if (!file || typeof file === 'string') return reply(res, 400, { error: 'No file' });
    if (!/^(\d|1[0-4])$/.test(id)) return reply(res, 400, { success: false, error: 'Invalid slot' });
    const safe = file.name.split(/[\\/]/).pop().replace(/[^A-Za-z0-9._-]/g, '_');
    const name = `${crypto.randomUUID().replace(/-/g, '')}_${safe}`;
    fs.writeFileSync(path.join(sounds, name), Buffer.from(await file.arrayBuffer()));
    const rec = { ...(g[id] || {}), type: 'soundboard', value: name };
    if (!rec.title) rec.title = file.name.split('.')[0].slice(0, 10).toUpperCase();
    g[id] = rec;
    io.emit('grid_updated', { id, payload: rec });
    return reply(res, 200, { success: true, filename: name });
  }
  if (p === '/api/test_sound') return reply(res, 200, { success: true });
  if (p === '/api/install_vbcable') {
    return reply(res, 200, state.vbcable ?? { success: false, error: 'Installer signature check failed' });
  }
  if (!(req.headers['content-type'] || '').startsWith('application/json')) {
    res.writeHead(415);
    return res.end();
  }
  let body;
  try {
    body = JSON.parse(raw.toString('utf8') || '{}');
  } catch {
    res.writeHead(400);
    return res.end();
  }
  switch (p) {
    case '/api/deck/settings': {
      Object.assign(state.deck_settings, body);
      return reply(res, 200, { success: true, ...state.deck_settings });
    }
    case '/api/update': {
      const k = String(body.id);
      const g = grid();
      g[k] = body.payload && Object.keys(body.payload).length ? body.payload : {};
      if (!/^\d+$/.test(k)) return reply(res, 500, { success: false, error: `invalid literal for int(): '${k}'` });
      io.emit('grid_updated', { id: k, payload: g[k] });
      return reply(res, 200, { success: true });
    }
    case '/api/pages/create': {
      const name = (body.name ?? 'New Workspace').trim() || 'New Workspace';
      const id = `pg_${name.toLowerCase().replace(/ /g, '_')}_${crypto.randomUUID().slice(0, 4)}`;
      if (state.pages[id]) return reply(res, 200, { success: false, error: 'Page ID already exists' });
      state.pages[id] = empty_grid();
      state.names[id] = name;
      return reply(res, 200, { success: true, page_id: id, name });
    }
    case '/api/pages/rename': {
      if (!state.pages[body.page_id]) return reply(res, 200, { success: false, error: 'Page not found' });
      const name = String(body.name ?? '').trim();
      if (!name) return reply(res, 200, { success: false, error: 'A page needs a name' });
      state.names[body.page_id] = name;
      return reply(res, 200, { success: true, page_id: body.page_id, name });
    }
    case '/api/pages/move': {
      if (!state.pages[body.page_id]) return reply(res, 200, { success: false, error: 'Page not found' });
      if (body.page_id === 'main') return reply(res, 200, { success: false, error: 'Main stays the first page' });
      const rest = page_order().slice(1).filter((id) => id !== body.page_id);
      rest.splice(Math.max(0, body.index - 1), 0, body.page_id);
      state.order = rest;
      return reply(res, 200, { success: true, order: page_order() });
    }
    case '/api/virtual_deck/touch':
      (state.touches ??= []).push(body);
      return reply(res, 200, { success: true });
    case '/api/pages/switch':
      if (!state.pages[body.page_id]) return reply(res, 200, { success: false, error: 'Page not found' });
      switch_to(body.page_id, true);
      return reply(res, 200, { success: true });
    case '/api/pages/delete':
      if (body.page_id === 'main') return reply(res, 200, { success: false, error: 'Cannot delete main workspace' });
      if (!state.pages[body.page_id]) return reply(res, 200, { success: false, error: 'Page not found' });
      delete state.pages[body.page_id];
      if (state.current === body.page_id) {
        state.stack.push(state.current);
        state.current = 'main';
        io.emit('page_changed', { page: 'main', grid: grid() });
      }
      return reply(res, 200, { success: true });
    case '/api/clear':
      state.pages[state.current] = empty_grid();
      io.emit('grid_cleared');
      return reply(res, 200, { success: true });
    case '/api/wipe':
      state.pages = { main: empty_grid() };
      state.current = 'main';
      io.emit('grid_cleared');
      io.emit('discord_update', { mute: false, deaf: false });
      return reply(res, 200, { success: true });
    case '/api/audio/save_routing': {
      if (state.audio_refusal) return reply(res, 200, { success: false, error: state.audio_refusal });
      const a = state.audio;
      a.mic_in_id = NO_DEVICE.includes(body.mic_in) ? body.mic_in : as_int(body.mic_in);
      a.virtual_out_id = NO_DEVICE.includes(body.virtual_out) ? body.virtual_out : as_int(body.virtual_out);
      a.mic_passthrough = !!body.enabled;
      if (body.sound_device !== undefined && body.sound_device !== null) a.sound_device = body.sound_device;
      if (body.master_volume !== undefined && body.master_volume !== null) a.master_volume = Math.trunc(Number(body.master_volume));
      return reply(res, 200, { success: true });
    }
    case '/api/save_audio_settings': {
      if (state.audio_refusal) return reply(res, 200, { success: false, error: state.audio_refusal });
      const a = state.audio;
      a.sound_device = body.sound_device ?? 'default';
      a.secondary_sound_device = body.secondary_sound_device ?? 'none';
      const v = Number(body.master_volume ?? 100);
      if (!Number.isFinite(v)) return reply(res, 200, { success: false, error: 'invalid master_volume' });
      a.master_volume = Math.trunc(v);
      return reply(res, 200, { success: true });
    }
    case '/api/refresh':
      return reply(res, 200, { success: true });
    case '/__test/audio': // { devices, vbcable, audio, refusal }: what the audio routes answer
      if (body.devices) state.devices = body.devices;
      if ('refusal' in body) state.audio_refusal = body.refusal;
      if (body.vbcable) state.vbcable = body.vbcable;
      Object.assign(state.audio, body.audio ?? {});
      return reply(res, 200, { success: true });
    case '/__test/absent': // { absent: [route], failing: [route], without: [subsystem] }
      state.absent = body.absent ?? [];
      state.failing = body.failing ?? [];
      state.without = body.without ?? [];
      return reply(res, 200, { success: true });
    case '/__test/drop':
      io.disconnectSockets(true);
      return reply(res, 200, { success: true });
    case '/__test/emit':
      if (body.payload === undefined) io.emit(body.event);
      else io.emit(body.event, body.payload);
      return reply(res, 200, { success: true });
    default:
      return reply(res, 404, { success: false, error: 'Not found' });
  }
}

const server = http.createServer(async (req, res) => {
  try {
    const url = new URL(req.url, 'http://127.0.0.1');
    if (url.pathname === '/') {
      res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
      return res.end(render('index.html'));
    }
    if (url.pathname.startsWith('/static/')) {
      const rel = decodeURIComponent(url.pathname.slice('/static/'.length));
      let file;
      if (rel.startsWith('uploads/') && !rel.slice(8).includes('/')) {
        const name = rel.slice(8);
        file = name.startsWith('def_') ? path.join(web, 'static', 'uploads', name) : path.join(uploads, name);
      } else {
        file = path.join(web, 'static', rel);
      }
      if (!file.startsWith(web) && !file.startsWith(uploads)) return reply(res, 404, {});
      if (!fs.existsSync(file) || !fs.statSync(file).isFile()) return reply(res, 404, {});
      res.writeHead(200, { 'Content-Type': TYPES[path.extname(file)] || 'application/octet-stream' });
      return res.end(fs.readFileSync(file));
    }
    return await api(req, res, url);
  } catch (e) {
    res.writeHead(500);
    res.end(String(e));
  }
});

io = new Server(server);
io.on('connection', (socket) => {
  socket.on('serial_tx', (p) => {
    if (p && p.cmd) state.tx.push(p.cmd);
  });
  socket.on('execute_action', (p) => {
    if (!p || !p.data || !Object.keys(p.data).length) return;
    state.actions.push(p);
    const d = p.data;
    if (d.type === 'back') switch_to(state.stack.pop() ?? 'home', false);
    if (d.type === 'folder' && d.value) switch_to(d.value, true);
  });
});

server.listen(port, '127.0.0.1', () => {
  console.log(`listening ${server.address().port}`);
});
process.on('SIGTERM', () => process.exit(0));
