// Turns pressed keys into the key text a hotkey stores ("ctrl+shift+m").

const MODIFIERS = { Control: 'ctrl', Shift: 'shift', Alt: 'alt', Meta: 'win', OS: 'win', AltGraph: 'alt' };
const ORDER = ['ctrl', 'shift', 'alt', 'win'];

const NAMED = {
  Escape: 'esc', Enter: 'enter', ' ': 'space', Tab: 'tab', Backspace: 'backspace',
  Delete: 'delete', Insert: 'insert', Home: 'home', End: 'end', PageUp: 'pageup',
  PageDown: 'pagedown', ArrowUp: 'up', ArrowDown: 'down', ArrowLeft: 'left',
  ArrowRight: 'right', CapsLock: 'capslock', PrintScreen: 'printscreen', Pause: 'pause',
  ScrollLock: 'scrolllock', NumLock: 'numlock', ContextMenu: 'apps',
  MediaPlayPause: 'playpause', MediaTrackNext: 'nexttrack', MediaTrackPrevious: 'prevtrack',
  MediaStop: 'stop', AudioVolumeUp: 'volumeup', AudioVolumeDown: 'volumedown',
  AudioVolumeMute: 'volumemute',
};

export function is_modifier(event) {
  return event.key in MODIFIERS;
}

// The name of the non-modifier key of a keydown event, or '' for a modifier.
export function key_name(event) {
  if (event.key in MODIFIERS) return '';
  if (event.key in NAMED) return NAMED[event.key];
  if (/^F\d{1,2}$/.test(event.key)) return event.key.toLowerCase();
  // Letters and digits by their place on the keyboard, so shift or a layout's dead keys
  // do not change the name.
  const code = event.code || '';
  if (/^Key[A-Z]$/.test(code)) return code.slice(3).toLowerCase();
  if (/^Digit\d$/.test(code)) return code.slice(5);
  if (/^Numpad\d$/.test(code)) return `num${code.slice(6)}`;
  if (event.key && event.key.length === 1 && event.key !== '+') return event.key.toLowerCase();
  if (event.key === '+') return 'plus';
  return (event.key || '').toLowerCase();
}

// The key text of a keydown event: modifiers in a fixed order, then the key.
export function combo_of(event, held = new Set()) {
  const mods = new Set(held);
  if (event.ctrlKey) mods.add('ctrl');
  if (event.shiftKey) mods.add('shift');
  if (event.altKey) mods.add('alt');
  if (event.metaKey) mods.add('win');
  if (event.key in MODIFIERS) mods.add(MODIFIERS[event.key]);
  const parts = ORDER.filter((m) => mods.has(m));
  const key = key_name(event);
  if (key) parts.push(key);
  return parts.join('+');
}
