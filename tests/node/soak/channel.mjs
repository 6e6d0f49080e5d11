// Three UI channel clients, one per transport (polling only, WebSocket only, polling
// upgraded to WebSocket), each recording every event it receives. The WebSocket client also
// keeps a timed log of the events the soak's checks follow.
import { io } from 'socket.io-client';
import { auth_headers } from '../../support/api_token.mjs';
import { current_token } from './processes.mjs';

const MODES = {
  polling: { transports: ['polling'], upgrade: false },
  websocket: { transports: ['websocket'] },
  upgraded: { transports: ['polling', 'websocket'] },
};

const FOLLOWED = new Set(['hardware_touch', 'status', 'page_changed', 'sync_start', 'sync_end', 'grid_updated']);
// Of the deck's lines, the touch reports are followed too.
const followed = (name, payload) => FOLLOWED.has(name) || (name === 'serial_rx' && /^TOUCH:/.test(payload?.line ?? ''));

class Recorder {
  constructor(base, mode, keep_log) {
    this.mode = mode;
    this.counts = new Map();  // event name + payload text -> how many times it arrived
    this.total = 0;
    this.last_at = 0;
    this.disconnects = [];
    this.connect_errors = 0;
    this.log = keep_log ? [] : null;
    this.brightness = new Map();  // value -> replies seen (serial_rx)
    this.listeners = new Set();
    this.socket = io(base, { forceNew: true, reconnection: true, reconnectionDelay: 200, ...MODES[mode],
      extraHeaders: auth_headers(current_token()) });
    // A restarted Tavro has a new token: each attempt presents the current one.
    this.socket.io.on('reconnect_attempt', () => { this.socket.io.opts.extraHeaders = auth_headers(current_token()); });
    this.socket.onAny((name, payload) => this.record(name, payload));
    this.socket.on('disconnect', (reason) => this.disconnects.push({ at: Date.now(), reason }));
    this.socket.on('connect_error', () => { this.connect_errors += 1; });
  }

  record(name, payload) {
    const key = `${name}\u0000${payload === undefined ? '' : JSON.stringify(payload)}`;
    this.counts.set(key, (this.counts.get(key) || 0) + 1);
    this.total += 1;
    this.last_at = Date.now();
    if (name === 'serial_rx') {
      const m = /^DEBUG: Setting brightness to (\d+)$/.exec(payload?.line ?? '');
      if (m) this.brightness.set(Number(m[1]), (this.brightness.get(Number(m[1])) || 0) + 1);
    }
    if (this.log && followed(name, payload)) {
      const entry = { at: Date.now(), name, payload };
      this.log.push(entry);
      for (const fn of this.listeners) fn(entry);
    }
  }

  transport() {
    return this.socket.io.engine?.transport?.name ?? 'none';
  }

  connected() {
    return new Promise((resolve, reject) => {
      if (this.socket.connected) return resolve();
      const timer = setTimeout(() => reject(new Error(`${this.mode} client did not connect`)), 10000);
      this.socket.once('connect', () => { clearTimeout(timer); resolve(); });
    });
  }

  close() {
    this.socket.close();
  }
}

export class Clients {
  constructor(base) {
    this.all = Object.keys(MODES).map((mode) => new Recorder(base, mode, mode === 'websocket'));
    this.main = this.all.find((c) => c.mode === 'websocket');
    this.next_sender = 0;
  }

  async ready() {
    await Promise.all(this.all.map((c) => c.connected()));
    // The upgraded client starts on polling; wait for its switch.
    const up = this.all.find((c) => c.mode === 'upgraded');
    const end = Date.now() + 5000;
    while (up.transport() !== 'websocket' && Date.now() < end) await new Promise((r) => setTimeout(r, 50));
  }

  // A raw device line from the UI, sent by each client in turn. Resolves true once the server
  // has handled it (its acknowledgement), false if that does not come within 15 s.
  serial_tx(cmd) {
    const c = this.all[this.next_sender++ % this.all.length];
    return c.socket.timeout(15000).emitWithAck('serial_tx', { cmd }).then(() => true, () => false);
  }

  // Resolves with the first followed event (on the WebSocket client) after now that passes
  // `test`, or null after `ms`.
  wait_for(test, ms) {
    return new Promise((resolve) => {
      const fn = (entry) => {
        if (!test(entry)) return;
        this.main.listeners.delete(fn);
        clearTimeout(timer);
        resolve(entry);
      };
      const timer = setTimeout(() => { this.main.listeners.delete(fn); resolve(null); }, ms);
      this.main.listeners.add(fn);
    });
  }

  // Waits until no client has received anything for `quiet_ms` and all have the same count.
  async settle(quiet_ms = 1500, max_ms = 20000) {
    const end = Date.now() + max_ms;
    while (Date.now() < end) {
      const last = Math.max(...this.all.map((c) => c.last_at));
      const same = this.all.every((c) => c.total === this.all[0].total);
      if (same && Date.now() - last >= quiet_ms) return true;
      await new Promise((r) => setTimeout(r, 100));
    }
    return false;
  }

  // The events some client missed or got more often than another: [{event, counts}].
  differences() {
    const keys = new Set();
    for (const c of this.all) for (const k of c.counts.keys()) keys.add(k);
    const out = [];
    for (const k of keys) {
      const counts = this.all.map((c) => c.counts.get(k) || 0);
      if (counts.some((n) => n !== counts[0])) {
        out.push({ event: k.replace('\u0000', ' '), counts: Object.fromEntries(this.all.map((c, i) => [c.mode, counts[i]])) });
      }
    }
    return out;
  }

  close() {
    for (const c of this.all) c.close();
  }
}
