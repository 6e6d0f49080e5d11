// Helpers of the Node channel tests: the socketio_fixture executable (path in
// SOCKETIO_FIXTURE) on a free loopback port, and socket.io-client sockets closed at the end.
import { after } from 'node:test';
import { spawn } from 'node:child_process';
import { io } from 'socket.io-client';

const fixtures = [];

export async function startFixture(args = []) {
  const proc = spawn(process.env.SOCKETIO_FIXTURE, ['--port', '0', ...args], {
    stdio: ['ignore', 'pipe', 'inherit'],
  });
  fixtures.push(proc);
  let out = '';
  for await (const chunk of proc.stdout) {
    out += chunk;
    const m = out.match(/PORT (\d+)/);
    if (m) return { proc, port: Number(m[1]), url: `http://127.0.0.1:${m[1]}` };
  }
  throw new Error('fixture ended without a port');
}

after(() => {
  for (const p of fixtures) p.kill('SIGTERM');
});

const sockets = [];
export function client(url, opts = {}) {
  const s = io(url, { forceNew: true, reconnection: false, ...opts });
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
