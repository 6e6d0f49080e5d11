// The settings sections, registered here in one place, in the order the dialog shows them.
// Each section module exports one object:
//   name                  the section's name: its template is components/settings/<name>.html,
//                         included from settings.html under x-if="$store.sections.shown.<name>"
//   subsystem             (optional) the part of Tavro the section belongs to; the section is
//                         shown when GET /api/subsystems names it
//   install(Alpine, deck) registers its stores and components and returns the channel events it
//                         follows: a map of event name -> handler of the payload
//   found(Alpine, deck)   (optional) its first reads, once the section is shown
// A section without a subsystem is shown at once. While Tavro cannot be asked, the others stay
// hidden and are asked for again at each opening of the settings.
// A new section is one import and one entry in SECTIONS, and one include in settings.html.

import { installed_subsystems } from './api.js';
import { about_section } from './about.js';
import { audio_section } from './audio.js';
import { backup_section } from './backup.js';
import { discord_section } from './discord.js';
import { deck_section, editing_section } from './editor_sections.js';
import { firmware_section } from './firmware.js';
import { profiles_section } from './profiles.js';
import { startup_section } from './startup.js';
import { updates_section } from './update.js';

const SECTIONS = [
  deck_section, editing_section, audio_section, firmware_section, updates_section,
  discord_section, startup_section, profiles_section, backup_section, about_section,
];

// The index beside the sections (components/settings.html): one link per section shown,
// read from the sections' headings; the link of the section at the top is marked as it
// scrolls.
function settings_index() {
  return {
    entries: [], // { id, title } of each section heading, in order
    current: '',
    chosen: '', // the section last chosen in the index
    headings() {
      return [...this.$root.querySelectorAll('.settings-sections h3[id]')];
    },
    read() {
      this.entries = this.headings().map((h) => ({ id: h.id, title: h.textContent.trim() }));
      this.follow();
    },
    go(id) {
      const heading = document.getElementById(id);
      if (!heading) return;
      heading.scrollIntoView({ block: 'start' });
      // The last sections cannot reach the top: the chosen one stays marked while in view.
      this.chosen = id;
      this.current = id;
    },
    follow() {
      const view = this.$root.getBoundingClientRect();
      if (view.height === 0) {
        this.current = this.entries[0]?.id ?? ''; // closed: nothing is laid out
        return;
      }
      const chosen = this.chosen && document.getElementById(this.chosen)?.getBoundingClientRect();
      if (chosen && chosen.top >= view.top && chosen.bottom <= view.bottom) {
        this.current = this.chosen;
        return;
      }
      this.chosen = '';
      let current = this.entries[0]?.id ?? '';
      for (const h of this.headings()) if (h.getBoundingClientRect().top - view.top <= 80) current = h.id;
      this.current = current;
    },
  };
}

// Installs every section and the 'sections' store (which are shown); returns the installed
// sections, for start_sections and follow_events.
export function install_sections(Alpine, deck) {
  const shown = Object.fromEntries(SECTIONS.map((s) => [s.name, !s.subsystem]));
  Alpine.store('sections', { shown });
  Alpine.data('settings_index', settings_index);
  return SECTIONS.map((section) => ({ section, events: section.install(Alpine, deck) || {} }));
}

// Asks Tavro which parts it has (once Alpine has started) and shows their sections; while
// the answer is missing, asks again whenever the settings open.
export function start_sections(Alpine, deck, installed) {
  const shown = Alpine.store('sections').shown;
  let asking = false;
  let known = false;
  const ask = async () => {
    if (asking || known) return;
    asking = true;
    const names = await installed_subsystems();
    asking = false;
    if (!names) return;
    known = true;
    for (const { section } of installed) {
      if (shown[section.name] || !names.includes(section.subsystem)) continue;
      shown[section.name] = true;
      section.found?.(Alpine, deck);
    }
  };
  for (const { section } of installed) if (!section.subsystem) section.found?.(Alpine, deck);
  ask();
  // Read outside the effect, so that only the opening of the settings runs it again.
  Alpine.effect(() => {
    if (deck.settings_open) queueMicrotask(ask);
  });
}

// Follows the channel events of the installed sections (and of any other map of events).
export function follow_events(socket, maps) {
  for (const events of maps) {
    for (const [name, handler] of Object.entries(events)) socket.on(name, handler);
  }
}
