// A small stand-in for Tavro's control server, for UI tests that need no deck: it renders
// the page templates, serves the static files and answers the page and grid routes and
// the event channel with an in-memory deck. POST /__test/emit {event, payload} makes it
// emit an event; GET /__test/state shows what it holds; GET /__test/lines the lines
// the UI sent.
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
fs.mkdirSync(uploads, { recursive: true });

const empty_grid = () => Object.fromEntries(Array.from({ length: 15 }, (_, i) => [String(i), {}]));
const seed = process.env.TAVRO_STUB_CONFIG ? JSON.parse(fs.readFileSync(process.env.TAVRO_STUB_CONFIG, 'utf8')) : null;
const state = {
  pages: seed || { main: empty_grid() },
  current: 'main',
  stack: [],
  tx: [],
  actions: [],
};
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

async function api(req, res, url) {
  const p = url.pathname;
  if (req.method === 'GET') {
    if (p === '/api/grid') {
      return reply(res, 200, { grid: grid(), page: state.current, status: false, port: '',
        discord_mute: false, discord_deaf: false, discord_authorized: false, auto_profiles_enabled: true });
    }
    if (p === '/api/version') return reply(res, 200, { version: '1.0.11' });
    if (p === '/api/ping') return reply(res, 200, { success: true, version: '1.0.11' });
    if (p === '/api/pages/all') {
      const ids = Object.keys(state.pages).sort().filter((k) => k !== 'main');
      return reply(res, 200, { success: true, pages: ['main', ...ids] });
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
    if (p === '/__test/state') return reply(res, 200, state);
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
      return reply(res, 200, { success: true, page_id: id, name });
    }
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
    case '/api/refresh':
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
