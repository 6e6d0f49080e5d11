// The settings sections, registered here in one place, in the order the dialog shows them.
// Each section module exports one object:
//   name                  the section's name: its template is components/settings/<name>.html,
//                         included from settings.html under x-if="$store.sections.shown.<name>"
//   probe                 (optional) a route that proves the section's backend is there. It is
//                         asked with GET; a route that takes only POST answers 405, which counts
//   install(Alpine, deck) registers its stores and components and returns the channel events it
//                         follows: a map of event name -> handler of the payload
//   found(Alpine, deck)   (optional) its first reads, once its probe has answered
// A section without a probe is shown at once. One with a probe is shown once the probe answers
// anything but 404; while it answers 404, or no answer comes, the section stays hidden. Those
// not shown yet are asked again at each opening of the settings.
// A new section is one import and one entry in SECTIONS, and one include in settings.html.

import { probe_route } from './api.js';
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

// Installs every section and the 'sections' store (which are shown); returns the installed
// sections, for start_sections and follow_events.
export function install_sections(Alpine, deck) {
  const shown = Object.fromEntries(SECTIONS.map((s) => [s.name, !s.probe]));
  Alpine.store('sections', { shown });
  return SECTIONS.map((section) => ({ section, events: section.install(Alpine, deck) || {}, asking: false }));
}

// Asks the probes (once Alpine has started) and shows each section whose probe answered;
// those not shown are asked again whenever the settings open.
export function start_sections(Alpine, deck, installed) {
  const shown = Alpine.store('sections').shown;
  const ask = async (entry) => {
    const { section } = entry;
    if (entry.asking || shown[section.name]) return;
    entry.asking = true;
    const answer = await probe_route(section.probe);
    entry.asking = false;
    if (answer !== 'present' || shown[section.name]) return;
    shown[section.name] = true;
    section.found?.(Alpine, deck);
  };
  const ask_all = () => installed.forEach(ask);
  for (const { section } of installed) if (!section.probe) section.found?.(Alpine, deck);
  ask_all();
  // Read outside the effect, so that only the opening of the settings runs it again.
  Alpine.effect(() => {
    if (deck.settings_open) queueMicrotask(ask_all);
  });
}

// Follows the channel events of the installed sections (and of any other map of events).
export function follow_events(socket, maps) {
  for (const events of maps) {
    for (const [name, handler] of Object.entries(events)) socket.on(name, handler);
  }
}
