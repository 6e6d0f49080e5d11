// Every action type a button can have, grouped as the toolbox shows them, with the
// default icon, a plain-words name and the record fields the inspector offers.

// Field kinds the inspector knows how to draw.
//   text: one line of text in `value`
//   keys: a key combination in `value`, with the "press the keys" capture
//   page: a page id in `value` (empty: a new page is made on the first touch)
//   number: a whole number in `value`
//   sound: a sound file name in `value`, plus volume, loop and loop key
//   sequence: the `actions` steps of a multi action and its run mode in `value`
export const GROUPS = [
  { id: 'navigation', name: 'Navigation' },
  { id: 'system', name: 'System' },
  { id: 'media', name: 'Media and volume' },
  { id: 'live', name: 'Live faces' },
  { id: 'sound', name: 'Sound' },
  { id: 'discord', name: 'Discord' },
];

// icon: a default face image (served from /static/uploads/) or a glyph of icons.svg
// for the types whose face is text.
export const TYPES = [
  { type: 'folder', group: 'navigation', name: 'Folder', icon: 'def_folder.png',
    help: 'Opens another page. The page it opens gets a Back button in the same place.',
    field: { kind: 'page', label: 'Page to open' } },
  { type: 'back', group: 'navigation', name: 'Back', icon: 'def_back.png',
    help: 'Returns to the page that was shown before.' },
  { type: 'url', group: 'navigation', name: 'Web page', icon: 'def_web.png',
    help: 'Opens a web address in the default browser.',
    field: { kind: 'text', label: 'Web address', placeholder: 'https://example.com' } },

  { type: 'hotkey', group: 'system', name: 'Hotkey', icon: 'def_key.png',
    help: 'Presses a key or a key combination on this computer.',
    field: { kind: 'keys', label: 'Key combination', placeholder: 'ctrl+shift+m' } },
  { type: 'open', group: 'system', name: 'Open program', icon: 'def_app.png',
    help: 'Starts a program. Write the program and its arguments as on a command line.',
    field: { kind: 'text', label: 'Command line', placeholder: 'notepad.exe notes.txt' } },
  { type: 'multi', group: 'system', name: 'Multi action', icon: 'def_action.png',
    help: 'Runs several actions one after another.',
    field: { kind: 'sequence' } },
  { type: 'delay', group: 'system', name: 'Delay', glyph: 'delay',
    help: 'Waits before the next step of a multi action.',
    field: { kind: 'number', label: 'Milliseconds', placeholder: '500', min: 0 } },
  { type: 'sys_sleep', group: 'system', name: 'Sleep', icon: 'def_sleep.png',
    help: 'Puts the computer to sleep.' },
  { type: 'sys_shutdown', group: 'system', name: 'Shut down', glyph: 'power',
    help: 'Shuts the computer down at once, without asking.' },

  { type: 'spot_play', group: 'media', name: 'Play / pause', icon: 'def_spotify.png',
    help: 'Plays or pauses the media. The face shows the app that plays it.' },
  { type: 'spot_next', group: 'media', name: 'Next track', icon: 'def_next.png',
    help: 'Skips to the next track.' },
  { type: 'spot_prev', group: 'media', name: 'Previous track', icon: 'def_prev.png',
    help: 'Goes back to the previous track.' },
  { type: 'sys_vol_up', group: 'media', name: 'Volume up', icon: 'def_volup.png',
    help: 'Raises the system volume by one step.' },
  { type: 'sys_vol_down', group: 'media', name: 'Volume down', icon: 'def_voldown.png',
    help: 'Lowers the system volume by one step.' },
  { type: 'sys_mute', group: 'media', name: 'Mute', icon: 'def_unmute_v4.png',
    help: 'Mutes or unmutes the system sound. The face shows the current state.' },
  { type: 'media', group: 'media', name: 'Play picture', icon: 'def_play.png',
    help: 'Shows a play picture. Touching it does nothing.' },

  { type: 'spotify', group: 'live', name: 'Now playing', glyph: 'music',
    help: 'Shows the title and artist of the playing media. Touching it does nothing.' },
  { type: 'stats', group: 'live', name: 'CPU and memory', glyph: 'stats',
    help: 'Shows the processor and memory load. Touching it opens the task manager.' },
  { type: 'weather', group: 'live', name: 'Weather', glyph: 'weather',
    help: 'Shows the outside temperature. Touching it does nothing.' },
  { type: 'clock', group: 'live', name: 'Clock', glyph: 'clock',
    help: 'Shows the time. Touching it does nothing.' },

  { type: 'soundboard', group: 'sound', name: 'Sound', icon: 'def_soundboard.png',
    help: 'Plays a sound file from the sounds folder.',
    field: { kind: 'sound', label: 'Sound file' } },
  { type: 'stop_sounds', group: 'sound', name: 'Stop all sounds', glyph: 'stop',
    help: 'Stops every sound that plays, loops included.' },

  { type: 'sys_discord_mute', group: 'discord', name: 'Discord mute',
    icon: 'def_discord_unmute.png',
    help: 'Mutes or unmutes your microphone in Discord. The border turns red while muted.',
    field: { kind: 'keys', label: 'Own key combination (optional)', optional: true } },
  { type: 'sys_discord_deaf', group: 'discord', name: 'Discord deafen',
    icon: 'def_discord_undeaf.png',
    help: 'Deafens or undeafens you in Discord. The border turns red while deafened.',
    field: { kind: 'keys', label: 'Own key combination (optional)', optional: true } },
  { type: 'sys_discord_leave', group: 'discord', name: 'Leave voice channel',
    icon: 'def_discord_leave.png',
    help: 'Leaves the Discord voice channel you are in.',
    field: { kind: 'keys', label: 'Own key combination (optional)', optional: true } },
];

const BY_TYPE = new Map(TYPES.map((t) => [t.type, t]));

export function type_info(type) {
  return BY_TYPE.get(type) || null;
}

export function type_name(type) {
  if (!type) return 'Empty';
  const info = BY_TYPE.get(type);
  return info ? info.name : `Unknown action "${type}"`;
}

export function types_of_group(group) {
  return TYPES.filter((t) => t.group === group);
}

// The icon shown for a type in the toolbox and in lists: an image URL or a glyph id.
export function type_icon(type) {
  const info = BY_TYPE.get(type);
  if (!info) return { glyph: 'unknown' };
  if (info.icon) return { url: `/static/uploads/${info.icon}` };
  return { glyph: info.glyph };
}

// A new record of this type, as a drop on a cell or a new sequence step creates it.
export function new_record(type) {
  const record = { type, value: '', title: '' };
  if (type === 'multi') record.actions = [];
  if (type === 'soundboard') {
    record.volume = 100;
    record.loop = false;
  }
  if (type === 'delay') record.value = '500';
  return record;
}
