// The live values the stats, weather and media cells show, and the system mute: one store,
// 'monitors', read every 2 s from /api/monitors/live while the page is visible; song,
// artist and mute also come with each system_update event. Not a settings section: the
// faces read it (app.js), beside Discord's voice state.

import { get_json } from './api.js';

const PERIOD_MS = 2000;

function monitors_store() {
  return {
    // Under the page's own keys of the live values (face_rules.json, live_fields).
    values: { sys_mute: false, song: '', artist: '', source: '', cpu: null, ram: null, temp: null },

    async poll() {
      if (document.visibilityState !== 'visible') return;
      try {
        const r = await get_json('/api/monitors/live', 'Reading the live values');
        for (const k of ['cpu', 'ram', 'temp']) if (k in r) this.values[k] = r[k] ?? null;
        for (const k of ['source', 'song', 'artist']) if (k in r) this.values[k] = r[k] ?? '';
        if ('sys_mute' in r) this.values.sys_mute = !!r.sys_mute;
      } catch {
        // Tavro is away; the link indicator says so.
      }
    },

    on_system_update(p) {
      if (!p) return;
      if ('sys_mute' in p) this.values.sys_mute = !!p.sys_mute;
      if ('song' in p) this.values.song = p.song ?? '';
      if ('artist' in p) this.values.artist = p.artist ?? '';
    },
  };
}

// Sets up the store and its polling; returns the channel events it follows.
export function install_monitors(Alpine) {
  Alpine.store('monitors', monitors_store());
  const store = Alpine.store('monitors');
  store.poll();
  setInterval(() => store.poll(), PERIOD_MS);
  return { system_update: (payload) => store.on_system_update(payload) };
}
