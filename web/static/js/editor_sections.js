// The settings sections that show and change the editor's own state (the 'deck' store of
// store.js): Deck (the link, the brightness, redraw and touch calibration; template
// components/settings/deck.html) and Editing (the shortcuts and the console;
// components/settings/editing.html). Always there: no subsystem, no state or events of their own.

export const deck_section = {
  name: 'deck',
  install() {
    return {};
  },
};

export const editing_section = {
  name: 'editing',
  install() {
    return {};
  },
};
