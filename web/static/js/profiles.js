// Smart profiles: the deck follows the foreground application. One store, 'profiles',
// holds whether they are on and the process -> page mapping, for the settings section
// (template components/settings/profiles.html) and the sidebar's page list; the
// 'smart_profiles' component is the section's add row and its running-applications picker.

import { get_json, post_json } from './api.js';

function profiles_store(deck) {
  return {
    enabled: true,
    map: {}, // process name -> page id, in the order they were added
    loaded: false,

    read_grid(g) {
      this.enabled = g.auto_profiles_enabled !== false;
    },

    async load() {
      try {
        const r = await get_json('/api/auto_profiles/list', 'Loading the smart profiles');
        this.map = r.profiles && typeof r.profiles === 'object' ? r.profiles : {};
        this.loaded = true;
      } catch (e) {
        deck.error(e);
      }
    },

    // The process names mapped to `page`.
    apps_for(page) {
      return Object.keys(this.map).filter((k) => this.map[k] === page);
    },

    async set_enabled(on) {
      try {
        const r = await post_json('/api/auto_profiles/toggle', { enabled: !!on },
          on ? 'Switching smart profiles on' : 'Switching smart profiles off');
        this.enabled = r.enabled !== false;
      } catch (e) {
        deck.error(e);
      }
    },

    async map_process(process, page) {
      try {
        await post_json('/api/page_process', { page, process }, `Mapping ${process}`);
        await this.load();
        return true;
      } catch (e) {
        deck.error(e);
        return false;
      }
    },

    async remove(process) {
      try {
        await post_json('/api/auto_profiles/delete', { process }, `Removing ${process}`);
      } catch (e) {
        deck.error(e);
      }
      await this.load();
    },
  };
}

function smart_profiles() {
  return {
    apps: [],
    apps_note: '',
    apps_loading: false,
    new_process: '',
    new_page: '',

    get p() {
      return this.$store.profiles;
    },

    init() {
      this.p.load();
      this.refresh_apps();
    },

    async refresh_apps() {
      this.apps_loading = true;
      try {
        const r = await get_json('/api/list_running_apps', 'Listing the running applications');
        this.apps = Array.isArray(r.apps) ? r.apps : [];
        this.apps_note = this.apps.length ? '' : 'No application windows are open.';
      } catch (e) {
        this.apps = [];
        this.apps_note = `The running applications cannot be listed: ${e.message.replace(/^[^:]*: /, '')}`;
      } finally {
        this.apps_loading = false;
      }
    },

    async add() {
      const process = this.new_process.trim();
      if (!process || !this.new_page) return;
      if (await this.p.map_process(process, this.new_page)) {
        this.new_process = '';
      }
    },
  };
}

// The section (sections.js). The mapping is read once the section's routes answer; the
// grid reply says whether the profiles are on.
export const profiles_section = {
  name: 'profiles',
  subsystem: 'monitors',
  install(Alpine, deck) {
    Alpine.store('profiles', profiles_store(deck));
    Alpine.data('smart_profiles', smart_profiles);
    const store = Alpine.store('profiles');
    deck.follow_grid((g) => store.read_grid(g));
    return {};
  },
  found(Alpine) {
    Alpine.store('profiles').load();
  },
};
