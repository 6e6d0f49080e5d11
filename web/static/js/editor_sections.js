// The settings sections that show and change the editor's own state (the 'deck' store of
// store.js): Deck (the link, the firmware, the deck's own settings, redraw and touch
// calibration; template components/settings/deck.html) and Editing (the shortcuts and the
// console; components/settings/editing.html). Always there: no subsystem.

import { get_json, post_json } from './api.js';

// The deck's own settings (/api/deck/settings): brightness, idle time, hold and double-tap
// times. Each change is saved at once, and Tavro gives it to the deck.
function deck_settings() {
  return {
    s: null, // as Tavro answered
    saved_note: '',

    async init() {
      try {
        this.s = await get_json('/api/deck/settings', 'Reading the deck settings');
      } catch (e) {
        this.$store.deck.error(e);
      }
    },

    async save(field, value) {
      const n = Number(value);
      try {
        this.s = await post_json('/api/deck/settings', { [field]: n }, 'Saving the deck settings');
        this.saved_note = 'Saved.';
      } catch (e) {
        this.saved_note = '';
        this.$store.deck.error(e);
      }
    },
  };
}

export const deck_section = {
  name: 'deck',
  install(Alpine) {
    Alpine.data('deck_settings', deck_settings);
    return {};
  },
};

export const editing_section = {
  name: 'editing',
  install() {
    return {};
  },
};
