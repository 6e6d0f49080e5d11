// Helpers of the Node channel tests: the socketio_fixture executable (path in
// SOCKETIO_FIXTURE) on a free loopback port, and socket.io-client sockets closed at the end.
import { after } from 'node:test';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { io } from 'socket.io-client';
import { auth_headers, read_api_token } from '../support/api_token.mjs';

const fixtures = [];
const tokens = new Map();  // fixture url -> its API token

// The fixture on a free port, with a runtime folder of its own for its token file.
export async function startFixture(args = []) {
  const runtime = fs.mkdtempSync(path.join(os.tmpdir(), 'tavro-sio-'));
  const proc = spawn(process.env.SOCKETIO_FIXTURE, ['--port', '0', ...args], {
    stdio: ['ignore', 'pipe', 'inherit'],
    env: { ...process.env, XDG_RUNTIME_DIR: runtime },
  });
  fixtures.push({ proc, runtime });
  let out = '';
  for await (const chunk of proc.stdout) {
    out += chunk;
    const m = out.match(/PORT (\d+)/);
    if (m) {
      const url = `http://127.0.0.1:${m[1]}`;
      const token = read_api_token(runtime);
      tokens.set(url, token);
      return { proc, port: Number(m[1]), url, token };
    }
  }
  throw new Error('fixture ended without a port');
}

after(() => {
  for (const { proc, runtime } of fixtures) {
    proc.kill('SIGTERM');
    fs.rmSync(runtime, { recursive: true, force: true });
  }
});

// fetch with the fixture's token.
export function api_fetch(url, init = {}) {
  const token = tokens.get(new URL(url).origin);
  return fetch(url, { ...init, headers: auth_headers(token, init.headers) });
}

const sockets = [];
// A socket.io-client socket that presents the fixture's token, as the UI's cookie would.
export function client(url, opts = {}) {
  const token = tokens.get(new URL(url).origin);
  const extraHeaders = auth_headers(token, opts.extraHeaders);
  const s = io(url, { forceNew: true, reconnection: false, ...opts, extraHeaders });
  sockets.push(s);
  return s;
}
export function closeAll() {
  while (sockets.length) sockets.pop().close();
}

export function connected(socket) {
  return new Promise((resolve, reject) => {
    socket.once('connect', resolve);
    socket.once('connect_error', reject);
  });
}

export function withTimeout(promise, ms, what) {
  let timer;
  return Promise.race([
    promise,
    new Promise((_, reject) => {
      timer = setTimeout(() => reject(new Error(`timeout: ${what}`)), ms);
    }),
  ]).finally(() => clearTimeout(timer));
}
