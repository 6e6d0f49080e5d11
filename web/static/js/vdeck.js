// The virtual deck panel: shown when Tavro runs a simulated deck. It shows the deck's
// screen as it is now and turns a click on it into a touch.

import { post_json } from './api.js';

const SCREEN = '/api/virtual_deck/screen.png';
const WIDTH = 480;
const HEIGHT = 320;
const PERIOD_MS = 400;

export function virtual_deck() {
  return {
    available: false,
    src: '',
    timer: null,
    loading: false,

    init() {
      this.probe();
    },

    destroy() {
      clearTimeout(this.timer);
    },

    async probe() {
      try {
        const r = await fetch(`${SCREEN}?t=${Date.now()}`, { cache: 'no-store' });
        this.available = r.ok && (r.headers.get('Content-Type') || '').startsWith('image/');
      } catch {
        this.available = false;
      }
      if (this.available) this.next();
      else this.timer = setTimeout(() => this.probe(), 15000);
    },

    // One picture at a time: the next is asked for when the last has arrived.
    next() {
      if (this.loading) return;
      this.loading = true;
      const img = new Image();
      const url = `${SCREEN}?t=${Date.now()}`;
      img.onload = () => {
        this.src = url;
        this.loading = false;
        this.timer = setTimeout(() => this.next(), PERIOD_MS);
      };
      img.onerror = () => {
        this.loading = false;
        this.timer = setTimeout(() => this.next(), PERIOD_MS * 5);
      };
      img.src = url;
    },

    async touch_at(x, y) {
      try {
        await post_json('/api/virtual_deck/touch', { x, y }, 'Touching the virtual deck');
      } catch (e) {
        this.$store.deck.error(e);
      }
    },

    click(e) {
      const box = e.currentTarget.getBoundingClientRect();
      const x = Math.max(0, Math.min(WIDTH - 1, Math.floor(((e.clientX - box.left) * WIDTH) / box.width)));
      const y = Math.max(0, Math.min(HEIGHT - 1, Math.floor(((e.clientY - box.top) * HEIGHT) / box.height)));
      this.touch_at(x, y);
    },

    // From the keyboard: touch the middle of the button selected in the editor.
    key_touch() {
      const slot = this.$store.deck.selected;
      if (slot === null) {
        this.$store.deck.toast({ type: 'info', title: 'Choose a button first', message: 'Select a button of the deck; Enter here touches it on the virtual deck.' });
        return;
      }
      const n = Number(slot);
      this.touch_at(10 + (n % 5) * 95 + 42, 20 + Math.floor(n / 5) * 95 + 42);
    },
  };
}
