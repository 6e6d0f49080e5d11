// The Updates section of the settings (template components/settings/updates.html): asks
// whether a newer Tavro is offered, installs it, then waits for the new version to answer
// and reloads the page. Its state is the 'update_panel' component's own.

import { get_json, post_json } from './api.js';

const POLL_MS = 1000;
const GIVE_UP_MS = 120000;

function update_panel() {
  return {
    checking: false,
    installing: false,
    // The check's reply: { current, latest, url, notes, has_update, install, can_install,
    // how, package_url }. An install that something else updates (its package manager, or
    // its source) says so in `how`; a package may name the new .deb in `package_url`.
    offer: null,
    message: '',
    message_type: '', // 'success' | 'failure' | ''

    async check() {
      if (this.checking || this.installing) return;
      this.checking = true;
      this.message = '';
      this.message_type = '';
      try {
        this.offer = await get_json('/api/check_update', 'Checking for updates');
        if (!this.offer.has_update) {
          this.message = `Tavro ${this.offer.current} is up to date.`;
          this.message_type = 'success';
        }
      } catch (e) {
        this.offer = null;
        this.message = e.message.includes('Server error')
          ? 'Checking for updates: the update server answered with an error. Try again later.'
          : e.message;
        this.message_type = 'failure';
      } finally {
        this.checking = false;
      }
    },

    // Whether this install takes the offered update from here.
    get installable() {
      return !!this.offer?.has_update && this.offer.can_install !== false;
    },

    async install() {
      if (!this.installable || this.installing) return;
      this.installing = true;
      this.message = `Downloading Tavro ${this.offer.latest}…`;
      this.message_type = '';
      try {
        await post_json('/api/do_update', this.offer.url ? { url: this.offer.url } : {},
          'Installing the update');
      } catch (e) {
        this.installing = false;
        this.message = e.message;
        this.message_type = 'failure';
        return;
      }
      this.message = 'Tavro is restarting with the new version. This page reloads when it is back.';
      await this.wait_for_restart();
    },

    // Waits until the old Tavro has gone away and a Tavro answers again, then reloads.
    async wait_for_restart() {
      const start = Date.now();
      let went_away = false;
      while (Date.now() - start < GIVE_UP_MS) {
        await new Promise((r) => setTimeout(r, POLL_MS));
        let up = false;
        try {
          const r = await fetch('/api/ping', { cache: 'no-store' });
          up = r.ok;
        } catch {
          up = false;
        }
        if (!up) went_away = true;
        if (up && went_away) {
          window.location.reload();
          return;
        }
      }
      this.installing = false;
      this.message = 'The new version has not answered yet. Start Tavro again if it does not come back.';
      this.message_type = 'failure';
    },
  };
}

// The section (sections.js).
export const updates_section = {
  name: 'updates',
  subsystem: 'update',
  install(Alpine) {
    Alpine.data('update_panel', update_panel);
    return {};
  },
};
