// 10 socket.io-client clients over WebSocket; 20,000 small events broadcast by the server;
// the time until every client has every event. Tavro's channel (the socketio_fixture built
// beside the tests) and the official Node socket.io server, side by side in one run.
import { spawn } from 'node:child_process';
import path from 'node:path';
import { io } from 'socket.io-client';

const CLIENTS = 10;
const EVENTS = 20000;
const ROUNDS = 3;

async function start(cmd, args) {
  const proc = spawn(cmd, args, { stdio: ['ignore', 'pipe', 'inherit'] });
  let out = '';
  for await (const chunk of proc.stdout) {
    out += chunk;
    const m = out.match(/PORT (\d+)/);
    if (m) return { proc, url: `http://127.0.0.1:${m[1]}` };
  }
  throw new Error(`${cmd} ended without a port`);
}

async function measure(url) {
  const clients = Array.from({ length: CLIENTS }, () =>
    io(url, { transports: ['websocket'], forceNew: true, reconnection: false }));
  await Promise.all(clients.map((c) => new Promise((resolve, reject) => {
    c.once('connect', resolve);
    c.once('connect_error', reject);
  })));
  let best = Infinity;
  for (let round = 0; round < ROUNDS; round++) {
    const done = clients.map((c) => new Promise((resolve) => {
      let n = 0;
      const on = () => {
        if (++n === EVENTS) {
          c.off('tick', on);
          resolve();
        }
      };
      c.on('tick', on);
    }));
    const t0 = process.hrtime.bigint();
    clients[0].emit('burst', { threads: 1, count: EVENTS });
    await Promise.all(done);
    best = Math.min(best, Number(process.hrtime.bigint() - t0) / 1e6);
  }
  for (const c of clients) c.close();
  return best;
}

const binDir = process.env.TAVRO_BINARY_DIR ?? 'build/release';
const fixture = path.join(binDir, 'tests/server/socketio_fixture');
const ours = await start(fixture, ['--port', '0']);
const peer = await start(process.execPath, [new URL('./node/socketio_peer.mjs', import.meta.url).pathname]);
try {
  const tavroMs = await measure(ours.url);
  const nodeMs = await measure(peer.url);
  console.log(`socketio_broadcast_tavro: ${tavroMs.toFixed(1)} ms`);
  console.log(`socketio_broadcast_node_socketio: ${nodeMs.toFixed(1)} ms`);
  console.log(`ratio: ${(nodeMs / tavroMs).toFixed(2)} (goal >= 2: node time / tavro time)`);
} finally {
  ours.proc.kill('SIGTERM');
  peer.proc.kill('SIGTERM');
}
