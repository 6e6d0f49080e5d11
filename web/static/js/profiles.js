// Smart profiles (the deck follows the foreground application) and the live values the
// stats, weather and media cells show. One store, 'profiles', holds the process -> page
// mapping for the settings panel and the page list; the 'smart_profiles' component is the
// panel's add row and its running-applications picker.

import { get_json, post_json } from './api.js';

const LIVE_PERIOD_MS = 2000;

function profiles_store(deck) {
  return {
    map: {}, // process name -> page id, in the order they were added
    loaded: false,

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
        deck.auto_profiles_enabled = r.enabled !== false;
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

// The cpu, ram, temperature and media owner of the live values; song, artist and mute
// also come with each system_update event.
async function poll_live(deck) {
  if (document.visibilityState !== 'visible') return;
  try {
    const r = await get_json('/api/monitors/live', 'Reading the live values');
    for (const k of ['cpu', 'ram', 'temp']) if (k in r) deck.live[k] = r[k] ?? null;
    for (const k of ['source', 'song', 'artist']) if (k in r) deck.live[k] = r[k] ?? '';
    if ('sys_mute' in r) deck.live.sys_mute = !!r.sys_mute;
  } catch {
    // Tavro is away; the link indicator says so.
  }
}

export function install_profiles(Alpine, deck) {
  Alpine.store('profiles', profiles_store(deck));
  Alpine.data('smart_profiles', smart_profiles);
  Alpine.store('profiles').load();
  poll_live(deck);
  setInterval(() => poll_live(deck), LIVE_PERIOD_MS);
}
