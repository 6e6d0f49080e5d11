// The settings sections that are modules of their own, registered here in one place. Each
// section module exports one object:
//   name                  the section's name
//   install(Alpine, deck) registers its stores and components (its template, an include of
//                         components/settings/, names them) and returns the channel events it
//                         follows: a map of event name -> handler of the payload
// A new section is one import and one entry in SECTIONS, and one include in settings.html.

import { audio_section } from './audio.js';
import { firmware_section } from './firmware.js';

const SECTIONS = [audio_section, firmware_section];

// Installs every section; returns their event maps, for follow_sections once the channel exists.
export function install_sections(Alpine, deck) {
  return SECTIONS.map((section) => ({ name: section.name, events: section.install(Alpine, deck) || {} }));
}

export function follow_sections(socket, installed) {
  for (const { events } of installed) {
    for (const [name, handler] of Object.entries(events)) socket.on(name, handler);
  }
}
