// The UI event channel against the real socket.io-client: the product's channel code in the
// socketio_fixture executable (path in SOCKETIO_FIXTURE), on a free loopback port.
// Binary payloads: socketio_binary.test.mjs.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { api_fetch, client, closeAll, connected, startFixture, withTimeout } from './socketio_support.mjs';

// Collects `tick` events until `expected` arrived.
function collectTicks(socket, expected) {
  const ticks = [];
  const done = new Promise((resolve) => {
    socket.on('tick', (p) => {
      ticks.push(p);
      if (ticks.length === expected) resolve(ticks);
    });
  });
  return withTimeout(done, 15000, `${expected} ticks`);
}

function assertOrderedPerSender(ticks, threads, count) {
  assert.equal(ticks.length, threads * count);
  const next = new Array(threads).fill(0);
  for (const { t, i } of ticks) {
    assert.equal(i, next[t], `sender ${t} out of order`);
    next[t]++;
  }
  assert.deepEqual(next, new Array(threads).fill(count));
}

const fixture = await startFixture();

const kinds = {
  polling: { transports: ['polling'] },
  websocket: { transports: ['websocket'] },
  default: {},
};

for (const [kind, opts] of Object.entries(kinds)) {
  test(`${kind}: events from several C++ threads arrive, in order per sender`, async () => {
    const s = client(fixture.url, opts);
    await connected(s);
    const threads = 4;
    const count = 250;
    const ticks = collectTicks(s, threads * count);
    const acked = await withTimeout(s.emitWithAck('burst', { threads, count }), 10000, 'burst');
    assert.deepEqual(acked, threads * count);
    assertOrderedPerSender(await ticks, threads, count);
    const cleared = new Promise((resolve) => s.once('grid_cleared', (...args) => resolve(args)));
    s.emit('clear');
    assert.deepEqual(await withTimeout(cleared, 5000, 'grid_cleared'), []);
    if (kind === 'default') {
      assert.equal(s.io.engine.transport.name, 'websocket');
    } else {
      assert.equal(s.io.engine.transport.name, opts.transports[0]);
    }
    closeAll();
  });
}

test('default session: events sent across the upgrade arrive in order', async () => {
  const s = client(fixture.url);
  await connected(s);
  const ticks = collectTicks(s, 2 * 2000);
  s.emit('burst', { threads: 2, count: 2000 });
  assertOrderedPerSender(await ticks, 2, 2000);
  closeAll();
});

test('incoming events reach their handlers, each on its own thread', async () => {
  const s = client(fixture.url);
  await connected(s);
  const payload = new Promise((resolve) => s.once('payload', resolve));
  s.emit('echo_payload', { cmd: 'CLR', n: [1, 'ž'] }, 'second argument');
  assert.deepEqual(await withTimeout(payload, 5000, 'payload'), { cmd: 'CLR', n: [1, 'ž'] });

  const order = [];
  const both = new Promise((resolve) => {
    const seen = (name) => () => {
      order.push(name);
      if (order.length === 2) resolve();
    };
    s.once('slow-done', seen('slow'));
    s.once('fast-done', seen('fast'));
  });
  s.emit('slow');
  s.emit('fast');
  await withTimeout(both, 5000, 'slow and fast');
  assert.deepEqual(order, ['fast', 'slow']);
  closeAll();
});

test('three clients each get every broadcast', async () => {
  const clients = [
    client(fixture.url, kinds.polling),
    client(fixture.url, kinds.websocket),
    client(fixture.url),
  ];
  await Promise.all(clients.map(connected));
  const all = clients.map((c) => collectTicks(c, 3 * 300));
  await clients[0].emitWithAck('burst', { threads: 3, count: 300 });
  for (const ticks of await Promise.all(all)) assertOrderedPerSender(ticks, 3, 300);
  closeAll();
});

test('a foreign Origin is refused on both transports; the UI origins are admitted', async () => {
  for (const transports of [['polling'], ['websocket']]) {
    const evil = client(fixture.url, { transports, extraHeaders: { Origin: 'http://evil.example' } });
    await assert.rejects(withTimeout(connected(evil), 5000, 'refusal'), /error/);
    assert.equal(evil.connected, false);
    for (const origin of [`http://127.0.0.1:${fixture.port}`, `http://localhost:${fixture.port}`]) {
      const ok = client(fixture.url, { transports, extraHeaders: { Origin: origin } });
      await withTimeout(connected(ok), 5000, `${origin} over ${transports}`);
    }
    closeAll();
  }
  // Every later request of a session is checked too, not only the handshake.
  const open = await (await api_fetch(`${fixture.url}/socket.io/?EIO=4&transport=polling`)).text();
  const sid = JSON.parse(open.slice(1)).sid;
  const res = await api_fetch(`${fixture.url}/socket.io/?EIO=4&transport=polling&sid=${sid}`, {
    method: 'POST',
    headers: { Origin: 'http://evil.example', 'Content-Type': 'text/plain;charset=UTF-8' },
    body: '40',
  });
  assert.equal(res.status, 403);
});

test('conformance: auth, message-back, ack, unknown namespace', async () => {
  const s = client(fixture.url, { auth: { token: 'abc' } });
  const auth = new Promise((resolve) => s.once('auth', resolve));
  await connected(s);
  assert.deepEqual(await withTimeout(auth, 5000, 'auth'), { token: 'abc' });

  const back = new Promise((resolve) => s.once('message-back', (...args) => resolve(args)));
  s.emit('message', 1, '2', { 3: [true] });
  assert.deepEqual(await withTimeout(back, 5000, 'message-back'), [1, '2', { 3: [true] }]);
  assert.deepEqual(await s.emitWithAck('message-with-ack', 1, '2', { 3: [true] }), 1);

  const plain = client(fixture.url);
  const plainAuth = new Promise((resolve) => plain.once('auth', resolve));
  await connected(plain);
  assert.deepEqual(await plainAuth, {});

  const admin = client(`${fixture.url}/admin`);
  const err = await new Promise((resolve) => admin.once('connect_error', resolve));
  assert.equal(err.message, 'Invalid namespace');
  closeAll();
});

test('raw Engine.IO echo endpoint', async () => {
  const base = `${fixture.url}/engine.io/?EIO=4&transport=polling`;
  const open = await (await api_fetch(base)).text();
  const sid = JSON.parse(open.slice(1)).sid;
  // A binary message ("b" + base64) comes back as one.
  const body = '4hello\x1ebAQID/w==\x1e4€';
  const post = await api_fetch(`${base}&sid=${sid}`, { method: 'POST', body });
  assert.equal(await post.text(), 'ok');
  assert.equal(await (await api_fetch(`${base}&sid=${sid}`)).text(), body);
});

test('a silent session ends at the heartbeat timeout; a live one stays', async () => {
  // A short interval and a timeout that a loaded machine still meets for the live client.
  const quick = await startFixture(['--ping-interval', '300', '--ping-timeout', '1000']);
  const base = `${quick.url}/socket.io/?EIO=4&transport=polling`;
  const open = JSON.parse((await (await api_fetch(base)).text()).slice(1));
  assert.equal(open.pingInterval, 300);
  assert.equal(open.pingTimeout, 1000);
  await api_fetch(`${base}&sid=${open.sid}`, { method: 'POST', body: '40' });

  const live = client(quick.url);
  await connected(live);
  let disconnected = false;
  live.on('disconnect', () => (disconnected = true));

  await new Promise((r) => setTimeout(r, 2500));
  // The silent session never answered its ping: gone.
  const late = await api_fetch(`${base}&sid=${open.sid}`);
  assert.equal(late.status, 400);
  assert.deepEqual(await late.json(), { code: 1, message: 'Session ID unknown' });
  assert.equal(disconnected, false);
  assert.equal(live.connected, true);
  closeAll();
});

test('a session that sends no CONNECT is closed after the connect timeout', async () => {
  const base = `${fixture.url}/socket.io/?EIO=4&transport=polling`;
  const open = JSON.parse((await (await api_fetch(base)).text()).slice(1));
  const t0 = Date.now();
  const res = await api_fetch(`${base}&sid=${open.sid}`);  // parked until the session ends
  assert.equal(await res.text(), '1');
  assert.ok(Date.now() - t0 >= 900);
  assert.equal((await api_fetch(`${base}&sid=${open.sid}`)).status, 400);
});
