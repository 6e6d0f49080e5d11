// How a button record looks on the deck: border colour, image, and text, with the same
// rules Tavro uses when it draws the deck, so the editor shows what the deck shows.

export const DEFAULT_COLOR = '141b29';
const OVERLAY_TYPES = new Set(['stats', 'weather', 'clock', 'spotify']);

const DEFAULT_IMAGES = {
  spot_next: 'def_next.png',
  spot_prev: 'def_prev.png',
  media: 'def_play.png',
  sys_vol_up: 'def_volup.png',
  sys_vol_down: 'def_voldown.png',
  sys_sleep: 'def_sleep.png',
  sys_discord_leave: 'def_discord_leave.png',
  folder: 'def_folder.png',
  back: 'def_back.png',
  url: 'def_web.png',
  open: 'def_app.png',
  soundboard: 'def_soundboard.png',
  multi: 'def_action.png',
  hotkey: 'def_key.png',
};

function text_of(v) {
  if (v === undefined || v === null) return '';
  return typeof v === 'string' ? v : String(v);
}

// Strips diacritics: NFKD, then the combining marks dropped.
export function clean_text(value) {
  const s = text_of(value);
  if (!s) return '';
  return s.normalize('NFKD').replace(/\p{M}/gu, '');
}

// Latin letters that NFKD leaves alone, spelled in ASCII (as Tavro does for the deck).
const SPELLED = {
  ß: 'ss', ẞ: 'SS', ł: 'l', Ł: 'L', đ: 'd', Đ: 'D', ø: 'o', Ø: 'O', æ: 'ae', Æ: 'AE',
  œ: 'oe', Œ: 'OE', þ: 'th', Þ: 'TH', ı: 'i', '‘': "'", '’': "'", '“': '"', '”': '"',
  '–': '-', '—': '-',
};

function is_decoration(cp) {
  return (cp >= 0x2000 && cp <= 0x2bff) || (cp >= 0xfe00 && cp <= 0xfe0f) ||
    (cp >= 0x1f000 && cp <= 0x1faff) || (cp >= 0xe0000 && cp <= 0xe007f) || cp === 0x200d ||
    cp === 0x20e3 || cp === 0x3030 || cp === 0x303d || cp === 0x3297 || cp === 0x3299;
}

// The text as the deck's font draws it (printable ASCII): diacritics stripped, a few letters
// spelled out, emoji left out, each run of other characters shown as one "?", line ends
// and "," replaced by a space.
export function deck_text(value) {
  let out = '';
  let unknown = false;
  for (const ch of clean_text(value)) {
    const cp = ch.codePointAt(0);
    if (ch === '\r' || ch === '\n' || ch === ',' || ch === '\t') out += ' ';
    else if (cp >= 0x20 && cp <= 0x7e) out += ch;
    else if (SPELLED[ch]) out += SPELLED[ch];
    else if (cp === 0xa0) out += ' ';
    else if (cp < 0x20 || cp === 0x7f || is_decoration(cp)) continue;
    else {
      if (!unknown) out += '?';
      unknown = true;
      continue;
    }
    unknown = false;
  }
  return out;
}

// live: { sys_mute, discord_mute, discord_deaf, song, artist, source, cpu, ram, temp }
export function resolve_image(record, live) {
  const image = text_of(record.image);
  if (image) return image;
  const type = text_of(record.type);
  if (type === 'spot_play') {
    const hay = [live.source, live.artist, live.song].map((s) => text_of(s).toLowerCase());
    for (const name of ['spotify', 'youtube', 'twitch', 'kick']) {
      if (hay.some((s) => s.includes(name))) return `def_${name}.png`;
    }
    return 'def_play.png';
  }
  if (type === 'sys_discord_mute') {
    return live.discord_mute || live.discord_deaf ? 'def_discord_mute.png' : 'def_discord_unmute.png';
  }
  if (type === 'sys_discord_deaf') {
    return live.discord_deaf ? 'def_discord_deaf.png' : 'def_discord_undeaf.png';
  }
  if (type === 'sys_mute') return live.sys_mute ? 'def_mute_v4.png' : 'def_unmute_v4.png';
  return DEFAULT_IMAGES[type] || '';
}

function two(n) {
  return String(n).padStart(2, '0');
}

export function media_text(song, artist) {
  const s = text_of(song);
  if (s === 'Spotify' || s === 'Not Playing' || s === '') return '';
  const part = (v) => clean_text(v).replace(/ /g, '').slice(0, 8);
  const a = part(artist);
  return (a ? `${part(s)} ${a}` : part(s)).toUpperCase().trim();
}

// The face of one record: { blank, image (file name or ''), color (6 hex digits),
// text (as the deck gets it, '' for none), lines (how the deck lays the text out) }.
export function face_of(record, live, now = new Date()) {
  record = record && typeof record === 'object' ? record : {};
  const type = text_of(record.type);
  const image = resolve_image(record, live);
  if (!type && !image) return { blank: true, image: '', color: '000000', text: '', lines: [] };

  let color = record.color === undefined || record.color === null ? DEFAULT_COLOR : text_of(record.color);
  color = color.replace(/#/g, '').trim();
  if (!/^[0-9a-fA-F]{6}$/.test(color)) color = DEFAULT_COLOR;  // as the deck line carries it
  let text = text_of(record.title).toUpperCase();
  if (type === 'spotify') text = media_text(live.song, live.artist);
  else if (type === 'stats') text = `CPU:${live.cpu ?? '--'}% RAM:${live.ram ?? '--'}%`;
  else if (type === 'weather') {
    let v = text_of(live.temp ?? '?').replace(/C/g, '');
    if (v === '?') v = '--';
    text = `TEMP: ${v}C`;
  } else if (type === 'clock') text = `${two(now.getHours())}:${two(now.getMinutes())}`;
  if ((type === 'sys_discord_mute' && (live.discord_mute || live.discord_deaf)) ||
      (type === 'sys_discord_deaf' && live.discord_deaf)) {
    color = 'e81123';
  }
  text = deck_text(text).toUpperCase();
  if (image && !OVERLAY_TYPES.has(type)) text = '';
  if (!text.trim()) text = '';
  return { blank: false, image, color, text, lines: layout_text(text) };
}

// The deck writes a text longer than 8 characters with a space after its first character
// as two small lines split at the first space, anything else as one larger line.
export function layout_text(text) {
  if (!text || text === ' ') return [];
  const space = text.indexOf(' ', 1);
  if (text.length > 8 && space > 0) {
    return [
      { text: text.slice(0, space), small: true },
      { text: text.slice(space + 1), small: true },
    ];
  }
  return [{ text, small: false }];
}

// A colour text as the colour picker wants it ("#rrggbb"); anything unreadable gives
// the default colour.
export function color_for_picker(color) {
  const c = text_of(color ?? DEFAULT_COLOR).replace(/#/g, '').trim();
  return /^[0-9a-fA-F]{6}$/.test(c) ? `#${c.toLowerCase()}` : `#${DEFAULT_COLOR}`;
}
