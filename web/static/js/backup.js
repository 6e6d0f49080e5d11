// The Backup section of the settings (template components/settings/backup.html): the
// configuration saved as an archive (whole, or the page shown with its folders), an archive
// brought back after a preview of what it changes, and the automatic backups with restore.

import { get_json, post_form, post_json } from './api.js';

const REASONS = {
  edit: 'before an edit',
  wipe: 'before a wipe',
  import: 'before an import',
  restore: 'before a restore',
  update: 'before an update',
};

function backup_panel(deck) {
  return {
    backups: [],
    loaded: false,
    file: null,
    mode: 'replace',
    preview: null, // the import's summary, waiting for the user's yes
    busy: false,
    confirming: '', // the backup whose restore waits for the user's yes

    init() {
      this.load();
    },

    export_url(page) {
      return page ? `/api/export?page=${encodeURIComponent(page)}` : '/api/export';
    },

    when(b) {
      const t = new Date(b.time);
      return Number.isNaN(t.getTime()) ? b.time : t.toLocaleString();
    },

    why(b) {
      return REASONS[b.reason] || b.reason;
    },

    async load() {
      try {
        const r = await get_json('/api/backups', 'Listing the backups');
        this.backups = Array.isArray(r.backups) ? r.backups : [];
        this.loaded = true;
      } catch (e) {
        deck.error(e);
      }
    },

    choose(event) {
      this.file = event.target.files?.[0] || null;
      this.preview = null;
    },

    form(preview) {
      const form = new FormData();
      form.append('file', this.file);
      form.append('mode', this.mode);
      if (preview) form.append('preview', '1');
      return form;
    },

    async check() {
      if (!this.file) return;
      this.busy = true;
      this.preview = null;
      try {
        this.preview = await post_form('/api/import', this.form(true), `Reading ${this.file.name}`);
      } catch (e) {
        deck.error(e);
      } finally {
        this.busy = false;
      }
    },

    async confirm_import() {
      if (!this.file || !this.preview) return;
      this.busy = true;
      try {
        await post_form('/api/import', this.form(false), `Importing ${this.file.name}`);
        this.preview = null;
        this.file = null;
        if (this.$refs.file) this.$refs.file.value = '';
        await deck.load_pages();
        deck.toast({ type: 'success', title: 'Imported', message: 'The archive is in place.' });
      } catch (e) {
        deck.error(e);
      } finally {
        this.busy = false;
        await this.load();
      }
    },

    async restore(name) {
      if (this.confirming !== name) {
        this.confirming = name;
        return;
      }
      this.confirming = '';
      this.busy = true;
      try {
        await post_json('/api/backups/restore', { name }, 'Restoring the backup');
        await deck.load_pages();
        deck.toast({ type: 'success', title: 'Restored', message: 'The earlier configuration is back.' });
      } catch (e) {
        deck.error(e);
      } finally {
        this.busy = false;
        await this.load();
      }
    },
  };
}

// The section (sections.js).
export const backup_section = {
  name: 'backup',
  subsystem: 'backup',
  install(Alpine, deck) {
    Alpine.data('backup_panel', () => backup_panel(deck));
    return {};
  },
};
