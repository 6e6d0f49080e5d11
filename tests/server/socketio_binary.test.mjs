// Binary payloads on the UI channel against the real socket.io-client: Buffers alone and
// nested in objects and arrays, in events and acknowledgements both ways, over polling only,
// WebSocket only and polling upgraded to WebSocket.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { once } from 'node:events';
import { client, closeAll, connected, startFixture, withTimeout } from './socketio_support.mjs';

// Binary data compared by its bytes, whichever of Buffer, ArrayBuffer or typed array the
// client hands out.
function plain(v) {
  if (v instanceof ArrayBuffer) return { bytes: [...new Uint8Array(v)] };
  if (ArrayBuffer.isView(v)) return { bytes: [...new Uint8Array(v.buffer, v.byteOffset, v.byteLength)] };
  if (Array.isArray(v)) return v.map(plain);
  if (v && typeof v === 'object') {
    return Object.fromEntries(Object.entries(v).map(([k, x]) => [k, plain(x)]));
  }
  return v;
}

function echo(socket, ...args) {
  const answer = new Promise((resolve) => socket.emit('echo', ...args, (...r) => resolve(r)));
  return withTimeout(answer, 10000, 'echo');
}

const fixture = await startFixture();

// Every byte value, and more than one polling batch of it.
const big = Buffer.from(Array.from({ length: 300000 }, (_, i) => (i * 7) % 256));
const echoArgs = [
  Buffer.from([1, 2, 3]),
  { a: [Buffer.from([0xff]), { b: Buffer.alloc(0), c: 'ž' }], n: 1 },
  'text',
  [[Buffer.from('deep')]],
];

const kinds = {
  polling: { opts: { transports: ['polling'] }, transport: 'polling' },
  websocket: { opts: { transports: ['websocket'] }, transport: 'websocket' },
  upgraded: { opts: {}, transport: 'websocket' },
};

for (const [kind, { opts, transport }] of Object.entries(kinds)) {
  test(`${kind}: binary in events and acknowledgements both ways`, async () => {
    const s = client(fixture.url, opts);
    await connected(s);
    // Client -> server event with an ack request; the server's ack carries the bytes back.
    const first = echo(s, ...echoArgs);
    if (kind === 'upgraded' && s.io.engine.transport.name !== 'websocket') {
      await withTimeout(once(s.io.engine, 'upgrade'), 10000, 'upgrade');
    }
    assert.deepEqual(plain(await first), plain(echoArgs));
    assert.deepEqual(plain(await echo(s, big)), plain([big]));
    assert.deepEqual(await echo(s, { no: 'binary' }), [{ no: 'binary' }]);

    // Server -> client binary event asking for an ack; the client's ack carries binary too.
    const acked = new Promise((resolve) => s.once('binary_acked', (...a) => resolve(a)));
    const got = new Promise((resolve) =>
      s.once('binary', (payload, ack) => {
        ack({ got: Buffer.from([9, 8]) }, [Buffer.from([7])]);
        resolve(payload);
      }),
    );
    s.emit('send_binary');
    assert.deepEqual(
      plain(await withTimeout(got, 5000, 'binary')),
      plain({
        bytes: Buffer.from([0, 1, 2, 254, 255]),
        nested: [{ deep: Buffer.from([42]) }, Buffer.alloc(0)],
        text: 'ž',
      }),
    );
    assert.deepEqual(
      plain(await withTimeout(acked, 5000, 'binary_acked')),
      plain([{ got: Buffer.from([9, 8]) }, [Buffer.from([7])]]),
    );

    // A broadcast whose payload holds binary data.
    const payload = new Promise((resolve) => s.once('payload', resolve));
    s.emit('echo_payload', { img: Buffer.from([5, 6]), list: [Buffer.from([1])] });
    assert.deepEqual(
      plain(await withTimeout(payload, 5000, 'payload')),
      plain({ img: Buffer.from([5, 6]), list: [Buffer.from([1])] }),
    );
    assert.equal(s.io.engine.transport.name, transport);
    assert.equal(s.connected, true);
    closeAll();
  });
}

test('binary events sent across the upgrade arrive complete and in order', async () => {
  const s = client(fixture.url);
  const answers = [];
  const send = () => {
    const i = answers.length;
    answers.push(echo(s, i, Buffer.from([i % 256, 255 - (i % 256)])));
  };
  // Emits made before the connection go out over polling as soon as it is up, ...
  for (let i = 0; i < 20; i++) send();
  const upgraded = once(s.io.engine, 'upgrade');
  let done = false;
  upgraded.then(() => (done = true));
  await connected(s);
  // ... more while the upgrade runs, and some after it.
  while (!done) {
    send();
    await new Promise((r) => setTimeout(r, 2));
  }
  for (let i = 0; i < 20; i++) send();
  const got = await Promise.all(answers);
  got.forEach((r, i) => assert.deepEqual(plain(r), plain([i, Buffer.from([i % 256, 255 - (i % 256)])])));
  assert.equal(s.io.engine.transport.name, 'websocket');
  closeAll();
});
