// The Discord section of the settings (template components/settings/discord.html): whether
// Tavro may follow the user's voice state, authorising it with the user's own Discord
// application, and logging out. One store, 'discord', holds the voice state and whether
// Tavro is authorised; the faces of the Discord buttons read it too. The 'discord_panel'
// component is the section's form.

import { get_json, post_json } from './api.js';

const REDIRECT = 'http://127.0.0.1';

// What each failure of an authorisation means, in words.
function explain(text) {
  const t = String(text || '');
  if (t.includes('NOT running')) {
    return 'Discord is not running. Start the Discord desktop app, then try again.';
  }
  if (t.includes('Could not connect to Discord IPC')) {
    return 'Tavro could not reach the Discord app. Is the desktop app (not the browser version) running and signed in?';
  }
  if (t.includes('denied or timed out')) {
    return 'Discord did not approve the request: it was declined, or nobody answered within 45 seconds.';
  }
  const status = /Token error: (\d+)/.exec(t);
  if (status && status[1] === '400') {
    return `Discord refused the code (HTTP 400). Check that your application lists the redirect ${REDIRECT} exactly, and that the client id and secret belong together.`;
  }
  if (status && status[1] === '401') {
    return 'Discord refused the client secret (HTTP 401). Copy the secret of this application again.';
  }
  if (status) return `Discord refused the exchange (HTTP ${status[1]}).`;
  if (t.startsWith('Auth failed: ')) return `Authorisation failed: ${t.slice(13)}`;
  return t;
}

function discord_store() {
  return {
    mute: false,
    deaf: false,
    // As /api/auth/discord/status says: a login is stored, or the link is authorised. (The
    // grid reply's discord_authorized is only the latter.)
    authorized: false,

    read_grid(g) {
      this.mute = !!g.discord_mute;
      this.deaf = !!g.discord_deaf;
    },

    on_discord_update(p) {
      if (!p) return;
      if ('mute' in p) this.mute = !!p.mute;
      if ('deaf' in p) this.deaf = !!p.deaf;
    },

    async refresh() {
      try {
        const r = await get_json('/api/auth/discord/status', 'Reading the Discord status');
        this.authorized = !!r.authorized;
      } catch {
        // The next voice update or opening of the settings tries again.
      }
    },
  };
}

function discord_panel() {
  return {
    client_id: '',
    secret: '',
    waiting: false,
    error: '',
    redirect: REDIRECT,

    get s() {
      return this.$store.discord;
    },

    init() {
      this.s.refresh();
      // Voice updates mean the link is alive; the settings dialog re-reads on opening.
      this.$watch('$store.discord.mute', () => this.s.refresh());
      this.$watch('$store.discord.deaf', () => this.s.refresh());
      this.$watch('d.settings_open', (open) => open && this.s.refresh());
    },

    get status_text() {
      if (this.waiting) return 'Waiting for your approval in Discord';
      return this.s.authorized
        ? 'Authorised: the deck shows your Discord mute and deafen state'
        : 'Not authorised';
    },

    async authorise() {
      this.error = '';
      this.waiting = true;
      try {
        await post_json('/api/auth/discord', { clientId: this.client_id, secret: this.secret },
          'Authorising Discord');
        this.secret = '';
      } catch (e) {
        this.error = explain(String(e.message || e).replace(/^Authorising Discord: /, ''));
      } finally {
        this.waiting = false;
      }
      await this.s.refresh();
    },

    async logout() {
      this.error = '';
      try {
        await post_json('/api/auth/discord/logout', {}, 'Logging out of Discord');
      } catch (e) {
        this.error = String(e.message || e);
      }
      await this.s.refresh();
    },
  };
}

// The section (sections.js): the store, the panel, and the voice updates for the store.
export const discord_section = {
  name: 'discord',
  subsystem: 'discord',
  install(Alpine, deck) {
    Alpine.store('discord', discord_store());
    Alpine.data('discord_panel', discord_panel);
    const store = Alpine.store('discord');
    deck.follow_grid((g) => store.read_grid(g));
    return { discord_update: (payload) => store.on_discord_update(payload) };
  },
};
