// Tavro's editor page: sets up the store, the page's components and the event channel.

import Alpine from '../vendor/alpinejs.esm.js';
import { create_store, GESTURES, SLOTS } from './store.js';
import { connect } from './live.js';
import { GROUPS, TYPES, types_of_group, type_icon, type_info, type_name } from './catalogue.js';
import { combo_of, is_modifier } from './keys.js';
import { virtual_deck } from './vdeck.js';
import { face_of } from './faces.js';
import { install_monitors } from './monitors.js';
import { is_sound_file } from './audio.js';
import { follow_events, install_sections, start_sections } from './sections.js';

const TYPE_MIME = 'application/x-tavro-type';
const SLOT_MIME = 'application/x-tavro-slot';

function typing_in(el) {
  if (!el) return false;
  const tag = el.tagName;
  return tag === 'INPUT' || tag === 'TEXTAREA' || tag === 'SELECT' || el.isContentEditable;
}

// The root component: keyboard shortcuts, drag and drop, and the small forms.
function editor() {
  return {
    SLOTS,
    GROUPS,
    GESTURES,
    TYPES,
    toolbox_filter: '',
    new_page_name: '',
    step_type: 'hotkey',
    console_input: '',
    capture: false,
    capture_text: '',
    drop_slot: null,
    confirm: null, // { title, message, word, ok, run }
    confirm_input: '',

    get d() {
      return Alpine.store('deck');
    },

    init() {
      // A button chosen on the deck brings its inspector into view when it is off screen.
      this.$watch('d.selected', (slot) => {
        if (slot !== null) this.$nextTick(() => this.show_inspector());
      });
    },

    show_inspector() {
      const inspector = document.getElementById('inspector');
      if (!inspector) return;
      const top = inspector.getBoundingClientRect().top;
      const topbar = document.querySelector('.topbar')?.getBoundingClientRect().bottom ?? 0;
      if (top < topbar || top > window.innerHeight - 120) inspector.scrollIntoView({ block: 'start' });
    },

    types_of_group,
    type_icon,
    type_info,
    type_name,

    group_visible(group) {
      return this.tools_of(group).length > 0;
    },

    tools_of(group) {
      const f = this.toolbox_filter.trim().toLowerCase();
      return types_of_group(group).filter((t) =>
        !f || t.name.toLowerCase().includes(f) || t.type.includes(f) || t.help.toLowerCase().includes(f));
    },

    // ---------- keyboard ----------

    on_key(e) {
      if (this.capture || this.confirm || this.d.link === 'offline') return;
      const mod = e.ctrlKey || e.metaKey;
      if (mod && e.key.toLowerCase() === 'z' && !typing_in(e.target)) {
        e.preventDefault();
        if (e.shiftKey) this.d.redo();
        else this.d.undo();
        return;
      }
      if (mod && e.key.toLowerCase() === 'y' && !typing_in(e.target)) {
        e.preventDefault();
        this.d.redo();
        return;
      }
      if (typing_in(e.target) || this.d.selected === null) return;
      if (!e.target.closest || !e.target.closest('.deck-grid')) return;
      if (mod && e.key.toLowerCase() === 'c') {
        e.preventDefault();
        this.d.copy_selected();
      } else if (mod && e.key.toLowerCase() === 'v') {
        e.preventDefault();
        this.d.paste_to_selected();
      } else if (e.key === 'Delete' || e.key === 'Backspace') {
        e.preventDefault();
        this.d.set_record(this.d.selected, {}, 'Clear button');
      }
    },

    // Arrow keys move the selection across the grid.
    cell_key(e, slot) {
      const n = Number(slot);
      const moves = { ArrowLeft: -1, ArrowRight: 1, ArrowUp: -5, ArrowDown: 5 };
      if (e.key in moves) {
        const m = n + moves[e.key];
        const same_row = e.key === 'ArrowLeft' || e.key === 'ArrowRight' ? Math.floor(m / 5) === Math.floor(n / 5) : true;
        if (m >= 0 && m < 15 && same_row) {
          e.preventDefault();
          this.d.select(String(m));
          document.getElementById(`cell-${m}`)?.focus();
        }
      } else if (e.key === 'Enter' || e.key === ' ') {
        e.preventDefault();
        this.d.select(slot);
        document.getElementById('inspector')?.focus();
      }
    },

    // ---------- drag and drop ----------

    tool_drag(e, type) {
      e.dataTransfer.setData(TYPE_MIME, type);
      e.dataTransfer.setData('text/plain', type);
      e.dataTransfer.effectAllowed = 'copy';
    },

    cell_drag(e, slot) {
      e.dataTransfer.setData(SLOT_MIME, slot);
      e.dataTransfer.effectAllowed = 'copyMove';
    },

    cell_over(e, slot) {
      const types = Array.from(e.dataTransfer.types || []);
      if (types.includes(TYPE_MIME) || types.includes(SLOT_MIME) || types.includes('Files')) {
        e.preventDefault();
        e.dataTransfer.dropEffect = types.includes(SLOT_MIME) && !(e.ctrlKey || e.altKey) ? 'move' : 'copy';
        this.drop_slot = slot;
      }
    },

    cell_leave(slot) {
      if (this.drop_slot === slot) this.drop_slot = null;
    },

    cell_drop(e, slot) {
      e.preventDefault();
      this.drop_slot = null;
      const dt = e.dataTransfer;
      const from = dt.getData(SLOT_MIME);
      const type = dt.getData(TYPE_MIME);
      if (from !== '') {
        this.d.move_cell(from, slot, e.ctrlKey || e.altKey);
      } else if (type) {
        this.d.drop_type(slot, type);
      } else if (dt.files && dt.files.length) {
        const file = dt.files[0];
        if (is_sound_file(file.name)) {
          // A sound makes the button a sound button that plays it.
          this.d.select(slot);
          Alpine.store('audio').upload_to(slot, file);
          return;
        }
        if (!file.type.startsWith('image/')) {
          this.d.error(new Error(`"${file.name}" is neither a picture nor an MP3, WAV or OGG sound`));
          return;
        }
        this.d.select(slot);
        this.d.upload_image(slot, file);
      }
    },

    // Keyboard users add an action to the selected button from the toolbox.
    tool_pick(type) {
      if (this.d.selected === null) {
        this.d.toast({ type: 'info', title: 'Choose a button first', message: 'Select a button of the deck, then pick its action.' });
        return;
      }
      const target = this.d.target();
      if (target && target.type === 'multi') this.d.add_step(type);
      else if (this.d.path.length) this.d.set_type(type);
      else this.d.drop_type(this.d.selected, type);
    },

    step_drop(e) {
      const type = e.dataTransfer.getData(TYPE_MIME);
      if (type) {
        e.preventDefault();
        this.d.add_step(type);
      }
    },

    step_over(e) {
      if (Array.from(e.dataTransfer.types || []).includes(TYPE_MIME)) e.preventDefault();
    },

    // ---------- the key capture of the inspector ----------

    start_capture() {
      this.capture = true;
      this.capture_text = '';
      this.held = new Set();
    },

    capture_key(e) {
      if (!this.capture) return;
      e.preventDefault();
      e.stopPropagation();
      const text = combo_of(e, this.held);
      this.capture_text = text;
      if (!is_modifier(e)) this.finish_capture();
    },

    capture_up(e) {
      if (!this.capture) return;
      e.preventDefault();
      // Only modifiers pressed and released: they are the combination.
      if (is_modifier(e) && this.capture_text) this.finish_capture();
    },

    finish_capture() {
      const text = this.capture_text;
      this.capture = false;
      if (text) this.d.set_field('value', text);
    },

    cancel_capture() {
      this.capture = false;
      this.capture_text = '';
    },

    // ---------- forms ----------

    // ---------- page names ----------

    renaming: null, // the page whose name is being typed
    rename_text: '',

    start_rename(page) {
      this.rename_text = this.d.page_label(page);
      this.renaming = page;
    },

    finish_rename() {
      const page = this.renaming;
      if (page === null) return;
      this.renaming = null;
      const name = this.rename_text.trim();
      if (name && name !== this.d.page_label(page)) this.d.rename_page(page, name);
    },

    // A created page opens, so that what is dropped next lands on it.
    async add_page() {
      const id = await this.d.create_page(this.new_page_name);
      if (!id) return;
      this.new_page_name = '';
      await this.d.switch_page(id);
    },

    ask(options) {
      this.confirm_input = '';
      this.confirm = options;
      this.$nextTick(() => document.getElementById('confirm-first')?.focus());
    },

    confirm_ready() {
      return this.confirm && (!this.confirm.word || this.confirm_input.trim() === this.confirm.word);
    },

    async confirm_yes() {
      if (!this.confirm_ready()) return;
      const run = this.confirm.run;
      this.confirm = null;
      await run();
    },

    confirm_no() {
      this.confirm = null;
    },

    ask_delete_page(id) {
      this.ask({
        title: 'Delete page',
        message: `Delete the page "${this.d.page_label(id)}" and every button on it? Folder buttons that open it will do nothing.`,
        ok: 'Delete page',
        run: () => this.d.delete_page(id),
      });
    },

    ask_clear_page() {
      this.ask({
        title: 'Clear page',
        message: `Empty all 15 buttons of the page "${this.d.page_label(this.d.page)}"? You can undo this.`,
        ok: 'Clear page',
        run: () => this.d.clear_page(),
      });
    },

    ask_wipe() {
      this.ask({
        title: 'Wipe everything',
        message: 'This deletes every page and button, erases the deck\'s storage (pictures and touch calibration) and forgets the Discord login. It cannot be undone. Type WIPE to confirm.',
        word: 'WIPE',
        ok: 'Wipe everything',
        run: () => this.d.wipe(),
      });
    },

    send_console() {
      if (this.d.send_line(this.console_input)) this.console_input = '';
    },

    pick_file(e) {
      const file = e.target.files && e.target.files[0];
      if (file && this.d.selected !== null) this.d.upload_image(this.d.selected, file);
      e.target.value = '';
    },
  };
}

// The live values a face follows: the monitors' and Discord's voice state, each read from
// its own store.
function live_values() {
  const voice = Alpine.store('discord');
  return { ...Alpine.store('monitors').values, discord_mute: voice.mute, discord_deaf: voice.deaf };
}

async function start() {
  const store = create_store();
  Alpine.store('deck', store);
  Alpine.data('editor', editor);
  Alpine.data('virtual_deck', virtual_deck);
  const deck = Alpine.store('deck');
  const monitors = install_monitors(Alpine);
  const sections = install_sections(Alpine, deck);
  // The faces of the 15 cells, computed once per change of what they show.
  Alpine.effect(() => {
    const live = live_values();
    const faces = {};
    for (const slot of SLOTS) faces[slot] = face_of(deck.grid[slot], live, deck.now);
    deck.faces = faces;
  });
  // The page is set up once the grid is here (asked for by the page's preload), so that the
  // deck is drawn with its buttons in one go; a Tavro slow to answer holds it back 1 s at most.
  const first_grid = deck.load_grid();
  deck.load_pages();
  await Promise.race([first_grid, new Promise((done) => setTimeout(done, 1000))]);
  Alpine.start();

  deck.load_assets();
  start_sections(Alpine, deck, sections);
  follow_events(connect(deck), [monitors, ...sections.map((s) => s.events)]);
  // The clock faces follow the minute.
  setInterval(() => {
    const now = new Date();
    if (now.getMinutes() !== deck.now.getMinutes()) deck.now = now;
  }, 5000);
  // The panels beside the deck come to life once the deck is on screen.
  const later = () => {
    for (const el of document.querySelectorAll('[data-later]')) {
      el.removeAttribute('x-ignore');
      el.removeAttribute('data-later');
      delete el._x_ignore; // Alpine's mark of an ignored tree
      delete el._x_ignoreSelf;
      Alpine.initTree(el);
    }
  };
  const wait_first_grid = () => {
    if (performance.getEntriesByName('tavro-grid-drawn').length) setTimeout(later, 0);
    else requestAnimationFrame(wait_first_grid);
  };
  wait_first_grid();
  setTimeout(later, 3000); // also when Tavro does not answer
  window.tavro = deck; // handy from the browser console
}

start();
