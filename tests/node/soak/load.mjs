// The steady mixed load of a soak and the replug loop: touches on the deck, edits and page
// switches through the HTTP API, image uploads, raw lines from the UI, and, N times, the
// deck unplugged at a busy moment and a new one plugged in on a new pseudo-terminal.
import { api, plug_deck, sleep, upload_image } from './processes.mjs';
import { differing_slots } from './faces.mjs';
import { gradient_png } from './png.mjs';

export const PAGES = ['main', 'soak_a', 'soak_b'];
export const HOTKEY_SLOT = 1;
// A brightness value the load never sends while the deck is connected: a reply to it means
// a line queued while the deck was away reached it later.
export const AWAY_BRIGHTNESS = 7;
const AWAY_BURST = 1500;
export const FACE_IMAGE_BYTES = 85 * 85 * 2;

// The starting configuration: three pages with a way between them on slot 0, a hotkey on
// slot 1, text faces on 2 to 9 (edited by the load) and image slots 10 to 14.
export function soak_config() {
  const page = (nav) => {
    const g = { 0: nav, 1: { type: 'hotkey', value: 'f13', title: 'Key', color: '#2a6fdb' } };
    for (let s = 2; s < 15; s++) g[s] = { type: 'delay', value: '5', title: `T${s}`, color: '#20262e' };
    return g;
  };
  return {
    main: page({ type: 'folder', value: 'soak_a', title: 'A', color: '#3a7d44' }),
    soak_a: page({ type: 'back', title: 'Back', color: '#444444' }),
    soak_b: page({ type: 'folder', value: 'soak_a', title: 'A', color: '#3a7d44' }),
  };
}

export function rng(seed) {
  let a = seed >>> 0;
  const next = () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
  return {
    next,
    between: (lo, hi) => lo + next() * (hi - lo),
    pick: (xs) => xs[Math.floor(next() * xs.length)],
  };
}

export const image_id_of = (filename) => filename.split('.')[0].slice(0, 16);

// Waits until the deck shows what the current page asks for; the time it took, or null.
export async function wait_redrawn(deck, since, ms) {
  const end = since + ms;
  let last = null;
  while (Date.now() < end) {
    try {
      const [state, grid] = await Promise.all([deck.state(), api('/api/grid')]);
      last = differing_slots(state.cells, grid.json.grid);
      if (last.length === 0) return { ms: Date.now() - since };
    } catch (e) {
      last = e.message;
    }
    await sleep(25);
  }
  return { ms: null, last };
}

// Waits until every image face of the current page has its complete file on the deck.
async function wait_images(deck, ms) {
  const start = Date.now();
  let missing = [];
  while (Date.now() - start < ms) {
    try {
      const state = await deck.state();
      const sizes = new Map(state.files.map((f) => [f.name, f.size]));
      missing = state.cells.filter((c) => c && c.startsWith('BTN_IMG:'))
        .map((c) => c.split(',')[2]).filter((id) => sizes.get(`/${id}`) !== FACE_IMAGE_BYTES);
      if (missing.length === 0) return { ms: Date.now() - start };
    } catch (e) {
      missing = [e.message];
    }
    await sleep(100);
  }
  return { ms: null, missing };
}

export class Load {
  constructor({ clients, deck, deck_options, rand, fail }) {
    this.clients = clients;
    this.deck = deck;
    this.deck_options = deck_options;
    this.rand = rand;
    this.fail = fail;
    this.paused = false;
    this.stopping = false;
    this.flooding = false;
    this.finger = Promise.resolve();
    this.taps = [];        // {at, slot}
    this.edits = [];       // acknowledged: {at, slot, title}
    this.edit_errors = 0;
    this.switches = 0;
    this.uploads = [];     // acknowledged: {at, slot, filename}
    this.upload_errors = 0;
    this.raw = [];         // {at, value}
    this.away_sent = 0;
    this.replugs = [];     // {t, kind, noticed_ms, connect_ms, redraw_ms, images_ms}
    this.busy = [];        // [from, to] spans in which the deck was not steadily connected
    this.image_seq = 0;
    this.watches = [];     // transfer watches, one per replug
  }

  async until_unpaused() {
    while (this.paused && !this.stopping) await sleep(50);
  }

  // One finger: a tap (down, held, up) never overlaps another.
  tap(slot) {
    const run = async () => {
      this.taps.push({ at: Date.now(), slot });
      try { await this.deck.tap(slot); } catch { /* the deck was unplugged under the finger */ }
    };
    this.finger = this.finger.then(run);
    return this.finger;
  }

  async touch_loop() {
    while (!this.stopping) {
      await this.until_unpaused();
      if (this.stopping) break;
      // One finger: no touch of this loop while a flood is under way.
      if (!this.flooding) await this.tap(this.rand.pick([0, 1, 1, 2]));
      await sleep(this.rand.between(350, 700));
    }
  }

  // Each edit loop has slots of its own, so each acknowledged edit shows in its own
  // grid_updated (two edits of one slot at once may both report the later record).
  async edit_loop(name, slots) {
    let n = 0;
    while (!this.stopping) {
      await this.until_unpaused();
      if (this.stopping) break;
      const slot = this.rand.pick(slots);
      const title = `${name}${n++}`;
      const color = `#${Math.floor(this.rand.next() * 0xffffff).toString(16).padStart(6, '0')}`;
      try {
        const r = await api('/api/update', { id: String(slot), payload: { type: 'delay', value: '5', title, color } });
        if (r.json?.success) this.edits.push({ at: Date.now(), slot, title });
        else this.edit_errors += 1;
      } catch {
        this.edit_errors += 1;
      }
      await sleep(this.rand.between(300, 800));
    }
  }

  async switch_loop() {
    while (!this.stopping) {
      await sleep(this.rand.between(2000, 5000));
      await this.until_unpaused();
      if (this.stopping) break;
      try {
        const r = await api('/api/pages/switch', { page_id: this.rand.pick(PAGES) });
        if (r.json?.success) this.switches += 1;
      } catch { /* counted by the event checks */ }
    }
  }

  async upload(slot) {
    const r = await upload_image(slot, gradient_png(this.image_seq++));
    if (r.status === 200 && r.json?.success) {
      this.uploads.push({ at: Date.now(), slot, filename: r.json.filename });
      return r.json.filename;
    }
    this.upload_errors += 1;
    return null;
  }

  async upload_loop() {
    while (!this.stopping) {
      await sleep(this.rand.between(2500, 3500));
      await this.until_unpaused();
      if (this.stopping) break;
      try { await this.upload(10 + Math.floor(this.rand.next() * 5)); } catch { this.upload_errors += 1; }
    }
  }

  async raw_loop() {
    let n = 0;
    while (!this.stopping) {
      await this.until_unpaused();
      if (this.stopping) break;
      // Never 255: Tavro gives the deck its saved brightness (255 by default) at every connect.
      const value = 16 + (n++ % 239);
      this.raw.push({ at: Date.now(), value });
      this.clients.serial_tx(`BRIGHT:${value}`);
      await sleep(this.rand.between(400, 800));
    }
  }

  // The moment of an unplug: during an image transfer, a redraw, or a flood of touches.
  async busy_moment(kind) {
    if (kind === 'image') {
      const started = this.clients.wait_for((e) => e.name === 'sync_start', 8000);
      await this.upload(10 + Math.floor(this.rand.next() * 5)).catch(() => null);
      await started;
      await sleep(this.rand.between(0, 500));
    } else if (kind === 'redraw') {
      const page = (await api('/api/grid')).json.page;
      api('/api/pages/switch', { page_id: PAGES.find((p) => p !== page) }).catch(() => {});
      await sleep(this.rand.between(0, 200));
    } else {
      this.flooding = true;
      (async () => {
        for (let i = 0; i < 12 && !this.paused; i++) {
          await this.tap(this.rand.pick([1, 2, 1, 0]));
          await sleep(200);
        }
        this.flooding = false;
      })();
      await sleep(this.rand.between(300, 1500));
    }
  }

  async replug(kind, t0) {
    await this.busy_moment(kind);
    this.paused = true;
    const killed_at = Date.now();
    const noticed = this.clients.wait_for((e) => e.name === 'status' && e.payload?.status === 'DISCONNECTED', 5000);
    await this.deck.unplug();
    const r = { t: (killed_at - t0) / 1000, kind };
    this.replugs.push(r);
    const seen = await noticed;
    r.noticed_ms = seen ? seen.at - killed_at : null;
    if (!seen) this.fail(`replug ${this.replugs.length} (${kind}): no DISCONNECTED status within 5 s of the unplug`);
    // Raw lines while the deck is away: none of them may reach the next deck.
    // A line counts as sent while the deck was away once the server has handled it: on a
    // loaded machine a polling client's line can reach the server seconds after it was sent.
    const handled = [];
    const gap_end = Date.now() + this.rand.between(200, 1500);
    while (Date.now() < gap_end) {
      handled.push(this.clients.serial_tx(`BRIGHT:${AWAY_BRIGHTNESS}`));
      this.away_sent += 1;
      await sleep(50);
    }
    // And a burst just before the new deck comes, which the writer is still working through
    // when the deck is found.
    for (let i = 0; i < AWAY_BURST; i++) handled.push(this.clients.serial_tx(`BRIGHT:${AWAY_BRIGHTNESS}`));
    this.away_sent += AWAY_BURST;
    r.away_unhandled = (await Promise.all(handled)).filter((ok) => !ok).length;
    const connected = this.clients.wait_for((e) => e.name === 'status' && /^CONNECTED/.test(e.payload?.status ?? ''), 15000);
    this.deck = await plug_deck(this.deck_options);
    const plugged_at = this.deck.plugged_at;
    const c = await connected;
    r.connect_ms = c ? c.at - plugged_at : null;
    const redraw = await wait_redrawn(this.deck, plugged_at, 10000);
    r.redraw_ms = redraw.ms;
    if (redraw.ms === null) {
      this.fail(`replug ${this.replugs.length} (${kind}): deck not redrawn within 10 s; slots differing: ${JSON.stringify(redraw.last)}`);
    }
    // The 3 s goal is a figure of the run (its summary), not a check: a busy machine only
    // makes it slower, and a missing redraw fails above.
    this.busy.push([killed_at - 2500, Date.now() + 500]);
    this.paused = false;
    // Image transfers go on: with the load running again, some image must reach this deck
    // whole. A transfer that was cut off waits out its begin attempt first (12 s).
    this.watches.push(this.watch_transfer(this.deck, r));
  }

  async watch_transfer(deck, r) {
    const start = Date.now();
    let before = null;
    while (Date.now() - start < 40000) {
      if (!deck.alive()) {
        r.images_ms = null;
        r.images_note = 'unplugged again before a transfer ended';
        return;
      }
      try {
        const files = (await deck.state()).files;
        const now = new Map(files.map((f) => [f.name, f.size]));
        if (before === null) {
          before = now;
        } else {
          for (const [name, size] of now) {
            if (size === FACE_IMAGE_BYTES && before.get(name) !== size) {
              r.images_ms = Date.now() - start;
              return;
            }
          }
        }
      } catch { /* asked while being unplugged */ }
      await sleep(250);
    }
    r.images_ms = null;
    this.fail(`replug at ${r.t.toFixed(1)} s (${r.kind}): no image transfer completed within 40 s of the redraw`);
  }

  // Runs the load for `duration_ms`, with `replugs` unplugs spread over it.
  async run(duration_ms, replugs, t0) {
    const loops = [this.touch_loop(), this.edit_loop('E', [3, 4, 5]), this.edit_loop('F', [6, 7, 8, 9]), this.switch_loop(),
      this.upload_loop(), this.raw_loop()];
    const kinds = ['image', 'redraw', 'touches'];
    for (let i = 0; i < replugs; i++) {
      const at = t0 + (duration_ms * (i + 0.25 + 0.5 * this.rand.next())) / replugs;
      if (at > Date.now()) await sleep(at - Date.now());
      // Each replug sees its transfers resume before the next one.
      await Promise.all(this.watches);
      await this.replug(kinds[i % kinds.length], t0);
    }
    const end = t0 + duration_ms;
    if (end > Date.now()) await sleep(end - Date.now());
    // The load goes on until the last replug has seen a transfer end: a replug near the end
    // would otherwise wait for uploads that no longer come.
    await Promise.all(this.watches);
    this.stopping = true;
    await Promise.all(loops);
  }

  steady(at) {
    return !this.busy.some(([from, to]) => at >= from && at <= to);
  }

  wait_images(ms) {
    return wait_images(this.deck, ms);
  }
}
