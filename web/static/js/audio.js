// Sound: the Audio section of the settings and the sound fields of the inspector. One
// store, 'audio', holds what Tavro reported (the device catalogue, the routing and the
// mixer state, the sound library) and runs the uploads, recordings and tools; the
// 'audio_panel' component is the settings section (template components/settings/audio.html),
// 'sound_fields' the inspector's part (components/button_editor/sound.html).

import { get_json, post_json, post_form } from './api.js';

export const RECORD_MIN_S = 1;
export const RECORD_MAX_S = 60;
const SOUND_NAME = /\.(mp3|wav|ogg)$/i;
// Catalogue entries that stand for "the list could not be read": not real devices.
const FALLBACK_IDS = new Set([-101, -102]);
const NO_DEVICE = new Set(['', '-1', 'none', 'default', 'None']);
// A recording that has not reached its button this long after its end is given up.
const LANDING_GRACE_MS = 15000;

// A stored device value as a select's option value, and back. Device ids travel as
// numbers, the words "default" and "none" as they are.
export function option_of(v, fallback) {
  return v === null || v === undefined || v === '' ? fallback : String(v);
}

export function device_of(option) {
  return /^-?\d+$/.test(option) ? Number(option) : option;
}

export function is_sound_file(name) {
  return SOUND_NAME.test(String(name || ''));
}

// The duration field as whole seconds, or null when Tavro would refuse it.
export function record_seconds(v) {
  const s = String(v ?? '').trim();
  if (!/^\d+$/.test(s)) return null;
  const n = Number(s);
  return n >= RECORD_MIN_S && n <= RECORD_MAX_S ? n : null;
}

function message_of(e) {
  return String(e && e.message ? e.message : e).replace(/^[^:]*: /, '');
}

function audio_store(deck) {
  return {
    // The device catalogue (/api/sound_info): the real devices, and whether a list held
    // only its fallback entry.
    catalogue: 'idle', // idle | loading | ready | failed
    catalogue_error: '',
    inputs: [],
    outputs: [],
    no_inputs: false,
    no_outputs: false,

    // The routing as Tavro holds it (/api/audio/status), as option values.
    routing: 'idle', // idle | loading | ready | failed
    routing_error: '',
    mic_in: '-1',
    virtual_out: 'none',
    passthrough: false,
    sound_device: 'default',
    secondary: '', // '' while not known
    // /api/save_audio_settings writes the secondary device too; it is only sent once its
    // value is known (read from Tavro or chosen here), so saving never overwrites it blindly.
    secondary_known: false,
    master_volume: 100,
    is_running: false,
    saving: false,

    sounds: null, // the library's file names; null until read, or when Tavro has none

    tone: { busy: false, text: '', failed: false },
    vmic: { busy: false, text: '', failed: false },
    upload: { busy: false, text: '', failed: false },
    // The recording under way or last made: { slot, filename, seconds, ends, left, phase, text }.
    rec: null,

    // ---------- reading ----------

    async load_catalogue() {
      if (this.catalogue === 'loading') return;
      this.catalogue = 'loading';
      this.catalogue_error = '';
      try {
        const r = await get_json('/api/sound_info', 'Listing the audio devices');
        const devices = Array.isArray(r.devices) ? r.devices : [];
        const real = (d) => d && !FALLBACK_IDS.has(Number(d.id));
        this.inputs = devices.filter((d) => real(d) && d.is_input);
        this.outputs = devices.filter((d) => real(d) && d.is_output);
        this.no_inputs = !this.inputs.length;
        this.no_outputs = !this.outputs.length;
        this.catalogue = 'ready';
      } catch (e) {
        this.catalogue_error = message_of(e);
        this.catalogue = 'failed';
      }
    },

    async load_status() {
      this.routing = this.routing === 'ready' ? 'ready' : 'loading';
      try {
        const r = await get_json('/api/audio/status', 'Reading the audio settings');
        this.mic_in = NO_DEVICE.has(option_of(r.mic_in, '')) ? '-1' : String(r.mic_in);
        this.virtual_out = NO_DEVICE.has(option_of(r.virtual_out, '')) ? 'none' : String(r.virtual_out);
        this.passthrough = !!r.enabled;
        this.sound_device = option_of(r.sound_device, 'default');
        if ('secondary_sound_device' in r) {
          this.secondary = option_of(r.secondary_sound_device, 'none');
          this.secondary_known = true;
        }
        const v = Number(r.master_volume ?? 100);
        this.master_volume = Number.isFinite(v) ? v : 100;
        this.is_running = !!r.is_running;
        this.routing_error = '';
        this.routing = 'ready';
      } catch (e) {
        this.routing_error = message_of(e);
        this.routing = 'failed';
      }
    },

    async load_sounds() {
      try {
        const r = await get_json('/api/list_sounds', 'Listing the sound files');
        this.sounds = Array.isArray(r.sounds) ? r.sounds : [];
      } catch {
        this.sounds = null; // no sound library in this Tavro: the inspector takes a typed name
      }
    },

    // ---------- saving ----------

    async save_routing() {
      if (this.routing !== 'ready') return;
      await this.saving_turn(() => post_json('/api/audio/save_routing', {
        mic_in: device_of(this.mic_in),
        virtual_out: device_of(this.virtual_out),
        enabled: this.passthrough,
      }, 'Saving the virtual microphone'));
    },

    // The soundboard's devices and the master volume.
    async save_playback() {
      if (this.routing !== 'ready') return;
      const volume = Math.round(Number(this.master_volume));
      if (this.secondary_known) {
        await this.saving_turn(() => post_json('/api/save_audio_settings', {
          sound_device: device_of(this.sound_device),
          secondary_sound_device: device_of(this.secondary),
          master_volume: volume,
        }, 'Saving the sound devices'));
      } else {
        // The secondary device is not known here: the routing route saves the rest.
        await this.saving_turn(() => post_json('/api/audio/save_routing', {
          mic_in: device_of(this.mic_in),
          virtual_out: device_of(this.virtual_out),
          enabled: this.passthrough,
          sound_device: device_of(this.sound_device),
          master_volume: volume,
        }, 'Saving the sound devices'));
      }
    },

    async choose_secondary(option) {
      if (option === '') return;
      this.secondary = option;
      this.secondary_known = true;
      await this.save_playback();
    },

    async saving_turn(send) {
      this.saving = true;
      try {
        await send();
      } catch (e) {
        deck.error(e);
      } finally {
        this.saving = false;
      }
      await this.load_status(); // shows what Tavro kept, and whether the mixer runs
    },

    // ---------- tools ----------

    async test_tone() {
      this.tone = { busy: true, text: 'Playing a test tone…', failed: false };
      try {
        await post_json('/api/test_sound', {}, 'Playing the test tone');
        this.tone = { busy: false, text: 'A half-second tone played on the primary device.', failed: false };
      } catch (e) {
        this.tone = { busy: false, text: `No tone: ${message_of(e)}`, failed: true };
      }
    },

    async set_up_virtual_mic() {
      this.vmic = { busy: true, text: 'Setting up the virtual microphone…', failed: false };
      try {
        const r = await post_json('/api/install_vbcable', {}, 'Setting up the virtual microphone');
        this.vmic = { busy: false, text: describe_setup(r), failed: false };
        this.load_catalogue(); // the new devices join the lists
      } catch (e) {
        this.vmic = { busy: false, text: message_of(e), failed: true };
      }
    },

    // ---------- sound files ----------

    // Uploads `file` onto a button (Tavro makes it a sound button); true when it landed.
    async upload_to(slot, file) {
      if (!file) return false;
      const n = Number(slot) + 1;
      if (!is_sound_file(file.name)) {
        this.upload = { busy: false, text: `"${file.name}" is not an MP3, WAV or OGG file.`, failed: true };
        deck.error(new Error(this.upload.text));
        return false;
      }
      this.upload = { busy: true, text: `Uploading ${file.name} onto button ${n}…`, failed: false };
      const form = new FormData();
      form.append('sound', file, file.name);
      form.append('id', String(slot));
      deck.busy++;
      try {
        const r = await post_form('/api/upload_sound', form, 'Uploading the sound');
        this.upload = { busy: false, text: `${file.name} is on button ${n}.`, failed: false };
        if (this.sounds && !this.sounds.includes(r.filename)) this.sounds = [...this.sounds, r.filename];
        // Tavro announces the button's new record; without the channel, read it.
        if (deck.link !== 'online') await deck.load_grid();
        return true;
      } catch (e) {
        this.upload = { busy: false, text: message_of(e), failed: true };
        deck.error(e);
        return false;
      } finally {
        deck.busy--;
      }
    },

    // Records `seconds` from the default microphone onto a button: Tavro answers at once
    // with the file's name and puts it on the button when the recording is done.
    async record(slot, seconds_field) {
      if (this.rec && (this.rec.phase === 'recording' || this.rec.phase === 'saving')) return;
      const seconds = record_seconds(seconds_field);
      if (seconds === null) {
        this.rec = { slot, phase: 'failed', text: `Choose ${RECORD_MIN_S} to ${RECORD_MAX_S} seconds.` };
        return;
      }
      const form = new FormData();
      form.append('id', String(slot));
      form.append('duration', String(seconds));
      this.rec = { slot, seconds, phase: 'starting', left: seconds, text: 'Starting the recording…' };
      try {
        const r = await post_form('/api/record_sound', form, 'Recording');
        const ends = Date.now() + seconds * 1000;
        this.rec = { slot, seconds, filename: r.filename, ends, left: seconds, phase: 'recording', text: '' };
        this.tick();
      } catch (e) {
        this.rec = { slot, phase: 'failed', text: message_of(e) };
      }
    },

    // The countdown, then the wait for the recording to land on its button.
    tick() {
      const rec = this.rec;
      if (!rec || (rec.phase !== 'recording' && rec.phase !== 'saving')) return;
      const now = Date.now();
      if (rec.phase === 'recording') {
        rec.left = Math.max(0, Math.ceil((rec.ends - now) / 1000));
        if (now >= rec.ends) rec.phase = 'saving';
      }
      if (rec.phase === 'saving' && now >= rec.ends + LANDING_GRACE_MS) {
        rec.phase = 'failed';
        rec.text = 'The recording did not reach the button. Is a microphone connected? The sound library may still have it.';
        return;
      }
      setTimeout(() => this.tick(), 200);
    },

    rec_text() {
      const rec = this.rec;
      if (!rec) return '';
      if (rec.phase === 'recording') return `Recording… ${rec.left} s left`;
      if (rec.phase === 'saving') return 'Saving the recording…';
      return rec.text;
    },

    // ---------- channel events ----------

    on_grid_updated(p) {
      if (!p || p.id === undefined) return;
      const record = p.payload && typeof p.payload === 'object' ? p.payload : {};
      const rec = this.rec;
      if (rec && rec.filename && String(p.id) === String(rec.slot) && record.value === rec.filename) {
        this.rec = { ...rec, phase: 'done', text: `Recorded ${rec.seconds} s onto button ${Number(rec.slot) + 1}.` };
      }
      if (record.type === 'soundboard' && record.value && this.sounds && !this.sounds.includes(record.value)) {
        this.load_sounds();
      }
    },
  };
}

// What the virtual microphone set-up answered, in words. On Linux Tavro names the sink it
// plays into, the source other programs record from, and the output device to choose; on
// Windows the driver installer runs on its own and nothing more is known.
export function describe_setup(r) {
  if (typeof r.message === 'string' && r.message.trim()) return r.message.trim();
  const made = (created) => (created ? 'created' : 'already there');
  const parts = [];
  if (r.sink) parts.push(`the output "${r.sink}" (${made(r.sink_created)})`);
  if (r.source) parts.push(`the microphone "${r.source}" (${made(r.source_created)})`);
  if (!parts.length) {
    return 'The virtual cable driver installer was started. Once it has finished, choose the cable as the virtual output.';
  }
  let text = `Virtual microphone ready: ${parts.join(' and ')}.`;
  if (r.output_device) text += ` Choose "${r.output_device}" as the virtual output; other programs hear it as the microphone "${r.source || r.output_device}".`;
  return text;
}

// Dropping or picking one sound file for the button that the component's drop_slot() names
// (null: none chosen).
function sound_drop() {
  return {
    drop_over: false,

    over(e) {
      if (Array.from(e.dataTransfer?.types || []).includes('Files')) {
        e.preventDefault();
        e.dataTransfer.dropEffect = 'copy';
        this.drop_over = true;
      }
    },

    async drop(e) {
      e.preventDefault();
      this.drop_over = false;
      const file = e.dataTransfer?.files?.[0];
      const slot = this.drop_slot();
      if (file && slot !== null) await this.a.upload_to(slot, file);
    },

    async pick(e) {
      const file = e.target.files && e.target.files[0];
      e.target.value = '';
      const slot = this.drop_slot();
      if (file && slot !== null) await this.a.upload_to(slot, file);
    },
  };
}

// The settings section. The catalogue costs a child process of up to 5 s, so it is read
// when the settings first open, and again on request.
function audio_panel() {
  return {
    ...sound_drop(),
    upload_slot: '0',

    get a() {
      return this.$store.audio;
    },

    init() {
      const open = () => {
        this.a.load_status();
        this.a.load_sounds();
        if (this.a.catalogue === 'idle') this.a.load_catalogue();
        this.upload_slot = this.d.selected ?? this.upload_slot;
      };
      if (this.d.settings_open) open();
      this.$watch('d.settings_open', (v) => v && open());
    },

    // An option list for a device picker: the words first, then the devices, and the stored
    // value when the catalogue does not list it (so a missing device is shown, not lost).
    options(kind) {
      const a = this.a;
      const words = {
        mic: [['-1', 'System default microphone']],
        virtual: [['none', 'None: clips play only on the speakers']],
        primary: [['default', 'System default output']],
        secondary: [['none', 'None'], ['default', 'System default output']],
      }[kind];
      const list = kind === 'mic' ? a.inputs : a.outputs;
      const out = words.map(([value, label]) => ({ value, label }));
      for (const dev of list) out.push({ value: String(dev.id), label: dev.name + (dev.is_default ? ' (default)' : '') });
      const current = this.current(kind);
      if (kind === 'secondary' && !a.secondary_known) {
        out.unshift({ value: '', label: 'Unchanged (as saved before)' });
      } else if (!out.some((o) => o.value === current)) {
        out.push({ value: current, label: a.catalogue === 'ready' ? `Device ${current} (not found now)` : `Device ${current}` });
      }
      return out;
    },

    current(kind) {
      const a = this.a;
      return { mic: a.mic_in, virtual: a.virtual_out, primary: a.sound_device, secondary: a.secondary }[kind];
    },

    get catalogue_text() {
      const a = this.a;
      if (a.catalogue === 'loading') return 'Looking for audio devices… this takes up to 5 seconds.';
      if (a.catalogue === 'failed') return `The audio devices could not be listed: ${a.catalogue_error}`;
      if (a.catalogue !== 'ready') return '';
      if (a.no_inputs && a.no_outputs) return 'No audio devices were found: only the system defaults can be chosen.';
      if (a.no_inputs) return 'No microphones were found: the system default microphone is used.';
      if (a.no_outputs) return 'No output devices were found: only the system default output can be chosen.';
      return `${a.inputs.length} microphones and ${a.outputs.length} outputs found.`;
    },

    get mixer_text() {
      const a = this.a;
      if (a.routing === 'failed') return `Unknown: ${a.routing_error}`;
      if (a.routing !== 'ready') return 'Reading…';
      if (a.is_running) return 'Running: soundboard clips reach the virtual microphone';
      if (a.virtual_out === 'none') return 'Off: no virtual output is chosen';
      return 'Stopped: the virtual output could not be opened';
    },

    slot_label(slot) {
      return this.d.cell_label(slot);
    },

    drop_slot() {
      return this.upload_slot;
    },
  };
}

// The inspector's fields of a sound button.
function sound_fields() {
  return {
    ...sound_drop(),
    seconds: 5,

    get a() {
      return this.$store.audio;
    },

    init() {
      if (this.a.sounds === null) this.a.load_sounds();
    },

    // The library's names, and the button's own file when the library lacks it.
    choices() {
      const names = [...(this.a.sounds || [])];
      const v = this.d.target()?.value;
      if (v && !names.includes(v)) names.push(v);
      return names;
    },

    missing(name) {
      return !(this.a.sounds || []).includes(name);
    },

    recording_here() {
      const rec = this.a.rec;
      return rec && String(rec.slot) === String(this.d.selected) ? rec : null;
    },

    busy_recording() {
      const rec = this.a.rec;
      return !!rec && ['starting', 'recording', 'saving'].includes(rec.phase);
    },

    drop_slot() {
      return this.d.selected;
    },

    record() {
      if (this.d.selected !== null) this.a.record(this.d.selected, this.seconds);
    },

    stop_all() {
      this.d.emit('execute_action', { data: { type: 'stop_sounds' } });
    },
  };
}

// The section (sections.js): the store, the settings panel and the inspector's part. The
// store follows grid_updated beside the deck's own handling of it: a recording lands, a new
// file joins the library.
export const audio_section = {
  name: 'audio',
  subsystem: 'audio',
  install(Alpine, deck) {
    Alpine.store('audio', audio_store(deck));
    Alpine.data('audio_panel', audio_panel);
    Alpine.data('sound_fields', sound_fields);
    const store = Alpine.store('audio');
    return { grid_updated: (payload) => store.on_grid_updated(payload) };
  },
  found(Alpine) {
    Alpine.store('audio').load_sounds();
  },
};
