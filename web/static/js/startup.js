// The "Start with the system" section of the settings (template
// components/settings/startup.html): asks Tavro to start hidden, in the tray, at each
// log-in, and shows what came of it.

import { post_json } from './api.js';

function startup_entry() {
  return {
    busy: false,
    result: '',
    failed: false,

    async create() {
      this.busy = true;
      this.result = '';
      try {
        const reply = await post_json('/api/create_startup', {}, 'Start with the system');
        this.result = reply.message || 'Done.';
        this.failed = false;
      } catch (e) {
        this.result = e.message;
        this.failed = true;
      } finally {
        this.busy = false;
      }
    },
  };
}

// The section (sections.js).
export const startup_section = {
  name: 'startup',
  subsystem: 'shell',
  install(Alpine) {
    Alpine.data('startup_entry', startup_entry);
    return {};
  },
};
