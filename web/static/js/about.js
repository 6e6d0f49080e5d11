// The About section of the settings (template components/settings/about.html): which Tavro
// this is. One store, 'about', holds the version; the Updates section shows it too.

import { get_json } from './api.js';

function about_store() {
  return {
    version: '',

    async load() {
      try {
        const r = await get_json('/api/version', 'Reading the version');
        this.version = r.version || '';
      } catch {
        this.version = '';
      }
    },
  };
}

// The section (sections.js); always there, so it names no subsystem.
export const about_section = {
  name: 'about',
  install(Alpine) {
    Alpine.store('about', about_store());
    return {};
  },
  found(Alpine) {
    Alpine.store('about').load();
  },
};
