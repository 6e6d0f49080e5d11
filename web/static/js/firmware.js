// The Firmware section of the settings (template components/settings/firmware.html): starts
// a flash of the deck's firmware, follows it through the flash_* events (progress, the
// tool's lines, the outcome) and can cancel it. Events sent while the page was away are
// lost, so at each (re)connection it asks Tavro whether a job runs.

import { get_json, post_json } from './api.js';

const EVENTS = ['flash_log', 'flash_progress', 'flash_warning', 'flash_done'];
const MAX_LINES = 2000;
// Tavro looks for the tool before it lets the deck go, and refuses the flash without it.
const NOT_FOUND = 'arduino-cli was not found';

// The flash state, kept as an Alpine store so the events are followed even while the
// settings are closed.
function flash_store() {
  return {
    running: false,
    percent: 0,
    lines: [],
    outcome: '', // words for the user
    outcome_type: '', // 'success' | 'failure' | ''
    tool_missing: false,
    done_count: 0, // flash_done events seen: a status read older than one is dropped

    async start(deck) {
      if (this.running) return;
      this.running = true;
      this.percent = 0;
      this.lines = [];
      this.outcome = 'Flashing: the deck is disconnected until this ends.';
      this.outcome_type = '';
      this.tool_missing = false;
      try {
        await post_json('/api/flash', {}, 'Flashing the deck');
      } catch (e) {
        this.running = false;
        this.outcome = e.message;
        this.outcome_type = 'failure';
        this.tool_missing = e.message.includes(NOT_FOUND);
        if (!this.tool_missing) deck?.error(e);
      }
    },

    async cancel(deck) {
      if (!this.running) return;
      try {
        await post_json('/api/flash/cancel', {}, 'Cancelling the flash');
      } catch (e) {
        deck?.error(e);
        this.refresh();
      }
    },

    // Whether a job runs, as Tavro says: a flash_done lost while the page was away, or a job
    // started before the page was opened.
    async refresh() {
      const seen = this.done_count;
      let r;
      try {
        r = await get_json('/api/flash/status', 'Reading the flash status');
      } catch {
        return; // the next reconnection asks again
      }
      if (seen !== this.done_count) return;
      const running = !!r.running;
      if (running === this.running) return;
      this.running = running;
      if (running) {
        this.outcome = 'Flashing: the deck is disconnected until this ends.';
        this.outcome_type = '';
      } else {
        this.outcome = 'The flash ended while this page was away; the log above may be incomplete.';
        this.outcome_type = '';
      }
    },

    on_flash_log(p) {
      if (!p || typeof p.line !== 'string') return;
      this.lines.push(p.line);
      if (this.lines.length > MAX_LINES) this.lines.splice(0, this.lines.length - MAX_LINES);
    },

    on_flash_progress(p) {
      const n = Number(p?.percent);
      if (Number.isFinite(n)) this.percent = Math.max(0, Math.min(100, Math.round(n)));
    },

    on_flash_warning() {},

    on_flash_done(p) {
      this.done_count += 1;
      this.running = false;
      if (p?.success) {
        this.tool_missing = false;
        this.outcome = 'The deck was flashed. It restarts, and Tavro finds it again and redraws it.';
        this.outcome_type = 'success';
        return;
      }
      this.outcome_type = 'failure';
      if (p?.error === 'No port') {
        this.outcome = 'No deck port is known. Connect the deck by USB and try again.';
      } else if (p?.error === 'Flash failed') {
        const code = [...this.lines].reverse().find((l) => l.startsWith('FAILED:'));
        this.outcome = `The flash failed${code ? ` (${code.replace('FAILED: ', '')})` : ''}. ` +
          'The log above says why; the deck keeps what the tool left on it.';
      } else {
        const why = [...this.lines].reverse().find((l) => l.startsWith('EXCEPTION:'));
        this.outcome = `The flash could not run${why ? `: ${why.replace('EXCEPTION: ', '')}` : '.'}`;
      }
    },
  };
}

// The section's own component: keeps the log scrolled to its newest line.
function firmware_panel() {
  return {
    init() {
      this.$watch('$store.flash.lines.length', () => {
        this.$nextTick(() => {
          const log = this.$refs.log;
          if (log) log.scrollTop = log.scrollHeight;
        });
      });
    },
  };
}

// The section (sections.js): the flash store, the panel, the flash events for the store and
// the status read at each connection.
export const firmware_section = {
  name: 'firmware',
  subsystem: 'firmware',
  install(Alpine) {
    Alpine.store('flash', flash_store());
    Alpine.data('firmware_panel', firmware_panel);
    const store = Alpine.store('flash');
    const events = Object.fromEntries(EVENTS.map((name) => [name, (payload) => store[`on_${name}`](payload)]));
    // The channel's own event, at the first connection and each reconnection.
    return { ...events, connect: () => store.refresh() };
  },
};
