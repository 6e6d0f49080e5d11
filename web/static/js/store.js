// The editor's state and every operation on it. One Alpine store ("deck") holds the current
// page and grid as Tavro reported them, the selection, the undo history, the deck's link,
// the console and the toasts. Edits go to Tavro first; the grid shown is what Tavro answers
// and announces, never a guess. The settings sections keep their own state in stores of
// their own (sections.js); the faces' live values are the monitors' and Discord's.

import { get_json, post_json, post_form } from './api.js';
import { face_of, color_for_picker } from './faces.js';
import { new_record, type_info, type_name } from './catalogue.js';

export const SLOTS = Array.from({ length: 15 }, (_, i) => String(i));
const CONSOLE_LIMIT = 600;
const HISTORY_LIMIT = 100;

function clone(v) {
  return v === undefined ? undefined : JSON.parse(JSON.stringify(v));
}

function is_empty_record(r) {
  return !r || typeof r !== 'object' || Object.keys(r).length === 0;
}

// The extra actions a button on the deck may carry, with the inspector's names for them.
export const GESTURES = [
  { field: 'on_hold', label: 'When held' },
  { field: 'on_double_tap', label: 'When tapped twice' },
];

// One step down the inspector's path: a number is a step of a multi action, a text one of
// the button's extra actions (GESTURES).
function child_of(r, key) {
  if (!r || typeof r !== 'object') return null;
  const c = typeof key === 'number' ? (Array.isArray(r.actions) ? r.actions[key] : null) : r[key];
  return c && typeof c === 'object' ? c : null;
}

function same(a, b) {
  return JSON.stringify(a ?? {}) === JSON.stringify(b ?? {});
}

// A readable name for a page id: "pg_my_page_1a2b" reads "my page".
export function page_label(id) {
  if (id === 'main') return 'Main';
  let m = /^pg_(.*)_[0-9a-f]{4}$/.exec(id);
  if (m) return m[1].replace(/_/g, ' ') || id;
  m = /^folder_([0-9a-f]{6})$/.exec(id);
  if (m) return `Folder ${m[1]}`;
  return id;
}

export function create_store() {
  // Edits, copy, paste, undo and redo take turns, in the order they were asked for: an undo
  // pressed while an edit is still being saved undoes that edit, and a redo right after an
  // undo sees the entry the undo hands over. Kept outside the store so Alpine does not wrap
  // the promise.
  let history_turn = Promise.resolve();
  const in_turn = (fn) => {
    const run = history_turn.then(fn);
    history_turn = run.catch(() => {});
    return run;
  };

  // The sections that read their part of the /api/grid reply (follow_grid). Kept outside the
  // store so Alpine does not wrap them.
  const grid_readers = [];

  return {
    page: '',
    grid: {},
    pages: [], // page ids in the order the user arranged them, Main first
    page_names: {}, // the names the user gave, by page id
    loaded: false,
    deck_status: 'DISCONNECTED',
    deck_connected: false,
    // Why the deck's port cannot be opened and what to do (a port refused this user), or ''.
    deck_problem: '',
    port: '',
    // The connected deck's firmware version (0: no deck, or it has not said yet; 1: a
    // firmware from before versions) and the version this Tavro carries and can flash.
    firmware_version: 0,
    firmware_carried: 0,
    link: 'connecting', // the event channel to Tavro: connecting, online, offline
    now: new Date(),
    selected: null,
    path: [],
    clipboard: null,
    undo_stack: [],
    redo_stack: [],
    busy: 0,
    flashes: {},
    lines: [],
    line_seq: 0,
    sync: { active: false, percent: 0, img_id: '', queue_size: 0 },
    toasts: [],
    toast_seq: 0,
    assets: [],
    settings_open: false,
    console_open: true,

    // ---------- reading ----------

    async load_grid() {
      try {
        // The first read takes the answer the page's preload asked for (a preload is only
        // used by a request that may use the cache); the rest ask afresh.
        const g = this.loaded
          ? await get_json('/api/grid', 'Loading the deck')
          : await get_json('/api/grid', 'Loading the deck', { cache: 'default' });
        this.grid = g.grid && typeof g.grid === 'object' ? g.grid : {};
        this.page = g.page ?? '';
        this.deck_connected = !!g.status;
        this.port = g.port ?? '';
        this.deck_status = g.status ? `CONNECTED (${this.port})` : 'DISCONNECTED';
        this.firmware_version = Number.isInteger(g.firmware_version) ? g.firmware_version : 0;
        this.firmware_carried = Number.isInteger(g.firmware_carried) ? g.firmware_carried : 0;
        for (const read of grid_readers) read(g);
        if (!this.loaded) {
          // The frame that paints the first grid (read by bench/ui_load).
          requestAnimationFrame(() => performance.mark('tavro-grid-drawn'));
        }
        this.loaded = true;
        this.fix_path();
      } catch (e) {
        this.error(e);
      }
    },

    async load_pages() {
      try {
        const r = await get_json('/api/pages/all', 'Loading the pages');
        this.pages = Array.isArray(r.order) ? r.order : Array.isArray(r.pages) ? r.pages : [];
        this.page_names = r.names && typeof r.names === 'object' ? r.names : {};
      } catch (e) {
        this.error(e);
      }
    },

    // fn(reply) is given every /api/grid reply, for the fields a section keeps.
    follow_grid(fn) {
      grid_readers.push(fn);
    },

    async load_assets() {
      try {
        const r = await get_json('/api/assets/all', 'Listing the uploaded images');
        this.assets = Array.isArray(r.assets) ? r.assets : [];
      } catch (e) {
        this.error(e);
      }
    },

    record(slot) {
      const r = this.grid[slot];
      return r && typeof r === 'object' ? r : {};
    },

    faces: {},

    face(slot) {
      return this.faces[slot] || face_of(this.record(slot), {}, this.now);
    },

    cell_label(slot) {
      const r = this.record(slot);
      const n = Number(slot) + 1;
      if (is_empty_record(r) || (!r.type && !r.image)) return `Button ${n}: empty`;
      const parts = [`Button ${n}: ${r.type ? type_name(r.type) : 'Picture'}`];
      if (r.title) parts.push(`titled ${r.title}`);
      if (r.value && typeof r.value === 'string' && r.type !== 'multi') parts.push(r.value);
      return parts.join(', ');
    },

    page_label(id) {
      const name = this.page_names[id];
      return typeof name === 'string' && name ? name : page_label(id);
    },

    // ---------- page names and order (undoable) ----------

    async rename_page(id, name) {
      const before = this.page_label(id);
      const after = await this.write_page_name(id, name);
      if (after === null || after === before) return;
      this.push_page_entry('Rename page', () => this.write_page_name(id, before),
        () => this.write_page_name(id, after));
    },

    async write_page_name(id, name) {
      try {
        const r = await post_json('/api/pages/rename', { page_id: id, name },
          `Renaming the page "${this.page_label(id)}"`);
        this.page_names = { ...this.page_names, [id]: r.name };
        return r.name;
      } catch (e) {
        this.error(e);
        return null;
      }
    },

    // Moves a page one place up (-1) or down (1); Main stays first.
    async move_page(id, by) {
      const from = this.pages.indexOf(id);
      const to = from + by;
      if (from < 1 || to < 1 || to >= this.pages.length) return;
      if (!(await this.write_page_place(id, to))) return;
      this.push_page_entry('Move page', () => this.write_page_place(id, from),
        () => this.write_page_place(id, to));
    },

    async write_page_place(id, index) {
      try {
        const r = await post_json('/api/pages/move', { page_id: id, index },
          `Moving the page "${this.page_label(id)}"`);
        if (Array.isArray(r.order)) this.pages = r.order;
        return true;
      } catch (e) {
        this.error(e);
        return false;
      }
    },

    // An undo entry of the page list: `undo` and `redo` answer whether they were done.
    push_page_entry(label, undo, redo) {
      this.undo_stack.push({ kind: 'pages', label, undo, redo });
      this.redo_stack = [];
    },

    // ---------- selection and the inspector's target ----------

    select(slot) {
      if (this.selected !== slot) this.path = [];
      this.selected = slot;
    },

    // The record the inspector edits: the selected slot's record, or a step inside it.
    target() {
      if (this.selected === null) return null;
      let r = this.record(this.selected);
      for (const key of this.path) {
        r = child_of(r, key);
        if (!r) return null;
      }
      return r;
    },

    fix_path() {
      while (this.path.length && this.target() === null) this.path.pop();
    },

    open_step(i) {
      this.path = [...this.path, i];
    },

    close_steps(depth) {
      this.path = this.path.slice(0, depth);
    },

    crumbs() {
      const out = [{ depth: 0, label: `Button ${Number(this.selected) + 1}` }];
      this.path.forEach((key, k) => out.push({ depth: k + 1, label: this.path_label(key) }));
      return out;
    },

    path_label(key) {
      if (typeof key === 'number') return `Step ${key + 1}`;
      return GESTURES.find((g) => g.field === key)?.label ?? key;
    },

    // Sets (type) or removes ('') the button's extra action `field`; the inspector then
    // edits it.
    async set_gesture(field, type) {
      if (type && !type_info(type)) return;
      await this.set_target((t) => {
        if (!type) delete t[field];
        else if (t[field]?.type !== type) t[field] = new_record(type);
      }, type ? `Set ${field}` : `Remove ${field}`);
      if (type) this.path = [...this.path, field];
    },

    // A hold needs a deck that reports releases.
    hold_needs_update() {
      return this.deck_connected && this.firmware_version === 1;
    },

    // ---------- editing ----------

    // changes: [{ slot, after }], or a function giving them that is called when the edit's
    // turn comes, so that it builds on every edit before it. The before state is taken then
    // too. One history entry.
    apply_edit(changes, label) {
      return in_turn(() => this.apply_now(typeof changes === 'function' ? changes() : changes, label));
    },

    async apply_now(changes, label) {
      const page = this.page;
      const entry = { page, label, changes: changes.map((c) => ({
        slot: c.slot, before: clone(this.record(c.slot)), after: clone(c.after ?? {}),
      })) };
      entry.changes = entry.changes.filter((c) => !same(c.before, c.after));
      if (!entry.changes.length) return true;
      const ok = await this.push_records(entry.changes.map((c) => [c.slot, c.after]));
      if (ok) {
        this.undo_stack.push(entry);
        if (this.undo_stack.length > HISTORY_LIMIT) this.undo_stack.shift();
        this.redo_stack = [];
      }
      return ok;
    },

    // Sends records to Tavro slot by slot; the grid shown follows each answer.
    async push_records(pairs) {
      this.busy++;
      try {
        for (const [slot, rec] of pairs) {
          const payload = is_empty_record(rec) ? {} : rec;
          await post_json('/api/update', { id: slot, payload }, `Saving button ${Number(slot) + 1}`);
          this.grid = { ...this.grid, [slot]: clone(payload) };
        }
        this.fix_path();
        return true;
      } catch (e) {
        this.error(e);
        await this.load_grid();
        return false;
      } finally {
        this.busy--;
      }
    },

    async set_record(slot, record, label = 'Edit') {
      return this.apply_edit([{ slot, after: record }], label);
    },

    // Sets one field of the inspector's target (a slot's record or a step in it).
    async set_field(field, value) {
      await this.set_target((t) => {
        if (value === undefined) delete t[field];
        else t[field] = value;
      }, `Change ${field}`);
    },

    // Changes the inspector's target in place. The target is the one shown now; its record is
    // read when the edit's turn comes. A step that is gone by then is left alone.
    async set_target(fn, label) {
      if (this.selected === null) return;
      const slot = this.selected;
      const path = [...this.path];
      await this.apply_edit(() => {
        const rec = clone(this.record(slot)) || {};
        let t = rec;
        for (const key of path) t = child_of(t, key);
        if (!t) return [];
        fn(t);
        return [{ slot, after: rec }];
      }, label);
    },

    // A new action keeps the title, colour and picture of the old one.
    async set_type(type) {
      if (!type_info(type)) return;
      await this.set_target((t) => {
        const keep = { title: t.title ?? '' };
        if (t.color) keep.color = t.color;
        if (t.image) keep.image = t.image;
        for (const k of Object.keys(t)) delete t[k];
        Object.assign(t, new_record(type), keep);
      }, 'Change action');
    },

    async drop_type(slot, type) {
      if (!type_info(type)) return;
      this.select(slot);
      await this.set_record(slot, new_record(type), `New ${type_name(type)}`);
    },

    // Moves a button onto another cell; the two swap when both hold one. With copy the
    // source stays.
    async move_cell(from, to, copy = false) {
      if (from === to) return;
      await this.apply_edit(() => {
        const changes = [{ slot: to, after: clone(this.record(from)) }];
        if (!copy) changes.push({ slot: from, after: clone(this.record(to)) });
        return changes;
      }, copy ? 'Copy button' : 'Move button');
      this.select(to);
    },

    // Copy and paste take their turn with the edits, so they see every edit asked for before.
    copy_selected() {
      if (this.selected === null) return undefined;
      const slot = this.selected;
      return in_turn(() => {
        const r = this.record(slot);
        if (is_empty_record(r)) {
          this.toast({ type: 'info', title: 'Nothing to copy', message: 'This button is empty.' });
          return;
        }
        this.clipboard = clone(r);
        try {
          localStorage.setItem('tavro.clipboard', JSON.stringify(this.clipboard));
        } catch { /* private mode: the copy stays in this tab */ }
        this.toast({ type: 'info', title: 'Copied', message: `Button ${Number(slot) + 1} copied.` });
      });
    },

    paste_to_selected() {
      if (this.selected === null) return undefined;
      const slot = this.selected;
      return this.apply_edit(() => {
        let c = this.clipboard;
        try {
          const s = localStorage.getItem('tavro.clipboard');
          if (s) c = JSON.parse(s);
        } catch { /* keep the tab's own copy */ }
        if (!c) {
          this.toast({ type: 'info', title: 'Nothing to paste', message: 'Copy a button first.' });
          return [];
        }
        return [{ slot, after: clone(c) }];
      }, 'Paste button');
    },

    can_paste() {
      return !!this.clipboard;
    },

    async clear_selected() {
      if (this.selected === null) return;
      if (this.path.length) {
        const depth = this.path.length;
        const i = this.path[depth - 1];
        this.path = this.path.slice(0, depth - 1);
        if (typeof i === 'string') {
          await this.set_target((t) => { delete t[i]; }, `Remove ${i}`);
          return;
        }
        await this.set_target((t) => t.actions.splice(i, 1), 'Remove step');
        return;
      }
      await this.set_record(this.selected, {}, 'Clear button');
    },

    // ---------- sequence steps ----------

    async add_step(type) {
      if (!type_info(type)) return;
      await this.set_target((t) => {
        if (!Array.isArray(t.actions)) t.actions = [];
        t.actions.push(new_record(type));
      }, 'Add step');
    },

    async remove_step(i) {
      await this.set_target((t) => t.actions.splice(i, 1), 'Remove step');
    },

    async move_step(i, delta) {
      await this.set_target((t) => {
        const j = i + delta;
        if (j < 0 || j >= t.actions.length) return;
        const [s] = t.actions.splice(i, 1);
        t.actions.splice(j, 0, s);
      }, 'Reorder steps');
    },

    // ---------- undo and redo ----------

    undo() {
      if (this.link === 'offline') return Promise.resolve();
      return in_turn(() => (this.undo_stack.at(-1)?.kind === 'pages'
        ? this.replay_pages('undo_stack', 'redo_stack', 'undo')
        : this.replay('undo_stack', 'redo_stack',
          (entry) => [...entry.changes].reverse().map((c) => [c.slot, c.before]))));
    },

    redo() {
      if (this.link === 'offline') return Promise.resolve();
      return in_turn(() => (this.redo_stack.at(-1)?.kind === 'pages'
        ? this.replay_pages('redo_stack', 'undo_stack', 'redo')
        : this.replay('redo_stack', 'undo_stack',
          (entry) => entry.changes.map((c) => [c.slot, c.after]))));
    },

    // Takes the newest entry of one stack, writes the records it gives on its page and hands
    // it to the other stack. When that fails the entry stays where it was.
    async replay(from, to, records_of) {
      const entry = this[from].pop();
      if (!entry) return;
      if (!(await this.reach_page(entry.page))) {
        this[from].push(entry);
        return;
      }
      const ok = await this.push_records(records_of(entry));
      this[ok ? to : from].push(entry);
      this.select(entry.changes[0].slot);
    },

    async replay_pages(from, to, how) {
      const entry = this[from].pop();
      if (!entry) return;
      const ok = await entry[how]();
      this[ok === false || ok === null ? from : to].push(entry);
    },

    // An edit belongs to the page it was made on: undo shows that page first.
    async reach_page(page) {
      if (page === this.page) return true;
      if (!this.pages.includes(page) && this.pages.length) {
        this.error(new Error(`Undo: the page "${this.page_label(page)}" no longer exists`));
        return false;
      }
      return this.switch_page(page);
    },

    // ---------- images ----------

    async upload_image(slot, file) {
      if (!file) return;
      const before = clone(this.record(slot));
      const form = new FormData();
      form.append('image', file, file.name || 'image.png');
      form.append('id', slot);
      this.busy++;
      try {
        const r = await post_form('/api/upload_image', form, 'Uploading the picture');
        const after = { ...(before || {}), image: r.filename, title: '' };
        this.grid = { ...this.grid, [slot]: after };
        this.undo_stack.push({ page: this.page, label: 'Upload picture', changes: [{ slot, before, after }] });
        this.redo_stack = [];
        this.load_assets();
      } catch (e) {
        this.error(e);
      } finally {
        this.busy--;
      }
    },

    async choose_image(name) {
      if (this.selected === null) return;
      await this.set_field('image', name);
    },

    // Pictures the page could not load: their cells show the deck's ghost icon, as the deck
    // does for a picture it cannot get.
    missing: {},

    image_failed(name, failed) {
      if (!!this.missing[name] === failed) return;
      const m = { ...this.missing };
      if (failed) m[name] = true;
      else delete m[name];
      this.missing = m;
    },

    image_url(name) {
      return name ? `/static/uploads/${encodeURIComponent(name)}` : '';
    },

    color_of_target() {
      const t = this.target();
      return color_for_picker(t ? t.color : undefined);
    },

    // ---------- pages ----------

    async switch_page(id) {
      try {
        await post_json('/api/pages/switch', { page_id: id }, `Opening the page "${this.page_label(id)}"`);
        await this.load_grid();
        return true;
      } catch (e) {
        this.error(e);
        return false;
      }
    },

    async create_page(name) {
      try {
        const r = await post_json('/api/pages/create', { name: name ?? '' }, 'Creating the page');
        await this.load_pages();
        this.toast({ type: 'success', title: 'Page created', message: `"${r.name}" is ready.` });
        return r.page_id;
      } catch (e) {
        this.error(e);
        return null;
      }
    },

    async delete_page(id) {
      try {
        await post_json('/api/pages/delete', { page_id: id }, `Deleting the page "${this.page_label(id)}"`);
        await this.load_pages();
        await this.load_grid();
        return true;
      } catch (e) {
        this.error(e);
        return false;
      }
    },

    // Back runs the deck's own Back action: the page history lives in Tavro.
    go_back() {
      this.emit('execute_action', { data: { type: 'back' } });
    },

    // ---------- deck-wide operations ----------

    run_selected() {
      const t = this.target();
      if (!t || !t.type) {
        this.toast({ type: 'info', title: 'Nothing to run', message: 'This button has no action.' });
        return;
      }
      this.emit('execute_action', { data: clone(t), id: Number(this.selected) });
    },

    async refresh_deck() {
      try {
        await post_json('/api/refresh', {}, 'Redrawing the deck');
        this.toast({ type: 'success', title: 'Deck redrawn', message: 'Every button was sent again.' });
      } catch (e) {
        this.error(e);
      }
    },

    async clear_page() {
      const before = SLOTS.map((s) => ({ slot: s, before: clone(this.record(s)), after: {} }))
        .filter((c) => !is_empty_record(c.before));
      try {
        await post_json('/api/clear', {}, 'Clearing the page');
        const blank = {};
        for (const s of SLOTS) blank[s] = {};
        this.grid = blank;
        if (before.length) {
          this.undo_stack.push({ page: this.page, label: 'Clear page', changes: before });
          this.redo_stack = [];
        }
        return true;
      } catch (e) {
        this.error(e);
        return false;
      }
    },

    async wipe() {
      try {
        await post_json('/api/wipe', {}, 'Wiping everything');
        this.undo_stack = [];
        this.redo_stack = [];
        await this.load_pages();
        await this.load_grid();
        this.toast({ type: 'warning', title: 'Everything wiped', message: 'Pages, deck storage and Discord login were reset.' });
        return true;
      } catch (e) {
        this.error(e);
        return false;
      }
    },

    send_line(cmd) {
      const line = (cmd ?? '').trim();
      if (!line) return false;
      this.emit('serial_tx', { cmd: line });
      this.add_line('tx', line);
      return true;
    },

    // Replaced by the event channel once it exists.
    emit() {
      this.error(new Error('Not connected to Tavro: the action was not sent'));
    },

    // ---------- events from Tavro ----------

    on_page_changed(p) {
      if (!p || typeof p !== 'object') return;
      this.page = p.page ?? this.page;
      if (p.grid && typeof p.grid === 'object') this.grid = p.grid;
      this.path = [];
      if (!this.pages.includes(this.page)) this.load_pages();
    },

    on_grid_updated(p) {
      if (!p || p.id === undefined) return;
      this.grid = { ...this.grid, [String(p.id)]: p.payload && typeof p.payload === 'object' ? p.payload : {} };
      this.fix_path();
    },

    on_grid_cleared() {
      const blank = {};
      for (const s of SLOTS) blank[s] = {};
      this.grid = blank;
      this.path = [];
    },

    on_status(p) {
      const s = p && typeof p.status === 'string' ? p.status : '';
      if (!s) return;
      this.deck_status = s;
      this.deck_connected = s.startsWith('CONNECTED');
      if (!this.deck_connected) this.firmware_version = 0;
      const problem = !this.deck_connected && typeof p.problem === 'string' ? p.problem : '';
      if (problem && problem !== this.deck_problem) {
        this.toast({ type: 'warning', title: "No access to the deck's port", message: problem });
      }
      this.deck_problem = problem;
      const m = /^CONNECTED \((.*)\)$/.exec(s);
      if (m) this.port = m[1];
    },

    on_deck_firmware(p) {
      if (!p || !Number.isInteger(p.version)) return;
      this.firmware_version = p.version;
      if (Number.isInteger(p.carried)) this.firmware_carried = p.carried;
    },

    // The carried firmware is newer than the deck's.
    firmware_outdated() {
      return this.deck_connected && this.firmware_version >= 1 &&
        this.firmware_carried > this.firmware_version;
    },

    on_hardware_touch(p) {
      if (!p || p.id === undefined) return;
      const slot = String(p.id);
      this.flashes = { ...this.flashes, [slot]: (this.flashes[slot] || 0) + 1 };
    },

    on_sync_start(p) {
      this.sync = { active: true, percent: 0, img_id: p?.img_id ?? '', queue_size: p?.queue_size ?? 1 };
    },

    on_sync_progress(p) {
      this.sync = { ...this.sync, active: true, percent: Number(p?.percent) || 0 };
    },

    on_sync_end() {
      this.sync = { ...this.sync, active: false, percent: 100 };
    },

    add_line(dir, text) {
      this.lines.push({ n: ++this.line_seq, dir, text: String(text), at: new Date().toLocaleTimeString() });
      if (this.lines.length > CONSOLE_LIMIT) this.lines.splice(0, this.lines.length - CONSOLE_LIMIT);
    },

    // ---------- toasts ----------

    toast({ type = 'info', title = '', message = '' }) {
      const id = ++this.toast_seq;
      this.toasts.push({ id, type, title, message });
      const life = type === 'error' || type === 'warning' ? 9000 : 5000;
      setTimeout(() => this.dismiss(id), life);
    },

    dismiss(id) {
      this.toasts = this.toasts.filter((t) => t.id !== id);
    },

    error(e) {
      const message = e && e.message ? e.message : String(e);
      console.warn(message);
      this.toast({ type: 'error', title: 'Something went wrong', message });
    },
  };
}
