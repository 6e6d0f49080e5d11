// The "Start with the system" setting: asks Tavro to start hidden, in the tray, at each
// log-in, and shows what came of it.

import { post_json } from './api.js';

export function startup_entry() {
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
