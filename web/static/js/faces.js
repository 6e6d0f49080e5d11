// How a button record looks on the deck: border colour, image, and text. The rules are the
// table in face_rules.json, which Tavro builds into its own drawing of the deck, so the
// editor shows what the deck shows.

// The table, read once when the page loads this module.
export const RULES = await load_rules();
export const DEFAULT_COLOR = RULES.colors.default;

async function load_rules() {
  const res = await fetch(new URL('./face_rules.json', import.meta.url));
  if (!res.ok) throw new Error(`the face rules could not be read (${res.status})`);
  return res.json();
}

// The table's own entry for a key (never one of Object's).
function own(map, key) {
  return map && Object.hasOwn(map, key) ? map[key] : undefined;
}

function text_of(v) {
  if (v === undefined || v === null) return '';
  return typeof v === 'string' ? v : String(v);
}

// A live value by its deck state name; `live` holds them under the page's own keys.
function live_value(live, field) {
  return live[own(RULES.live_fields, field) ?? field];
}

function any_on(live, fields) {
  return (fields || []).some((f) => !!live_value(live, f));
}

// Strips diacritics: NFKD, then the combining marks dropped.
export function clean_text(value) {
  const s = text_of(value);
  if (!s) return '';
  return s.normalize('NFKD').replace(/\p{M}/gu, '');
}

function is_decoration(cp) {
  return RULES.decoration.some(([first, last]) => cp >= first && cp <= last);
}

// The text as the deck's font draws it (printable ASCII): diacritics stripped, a few letters
// spelled out, emoji left out, each run of other characters shown as one "?", line ends
// and "," replaced by a space.
export function deck_text(value) {
  let out = '';
  let unknown = false;
  for (const ch of clean_text(value)) {
    const cp = ch.codePointAt(0);
    const spelled = own(RULES.spelled_letters, ch);
    if (ch === '\r' || ch === '\n' || ch === ',' || ch === '\t') out += ' ';
    else if (cp >= 0x20 && cp <= 0x7e) out += ch;
    else if (spelled) out += spelled;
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

// The first `n` characters (code points, as the deck counts them).
function first_chars(s, n) {
  return Array.from(s).slice(0, n).join('');
}

// The id the deck stores an image under, and whether the deck can store that id.
export function image_id(file) {
  return first_chars(text_of(file).split('.')[0], RULES.image_id.max_length);
}

export function is_face_image_name(file) {
  return /^[A-Za-z0-9_-]+$/.test(image_id(file));
}

// The image a type gives, following the live values.
function type_image(type, live) {
  const sources = RULES.source_images;
  if (sources.types.includes(type)) {
    const hay = sources.fields.map((f) => text_of(live_value(live, f)).toLowerCase());
    for (const [name, file] of sources.names) {
      if (hay.some((s) => s.includes(name))) return file;
    }
    return sources.otherwise;
  }
  const turn = own(RULES.switch_images, type);
  if (turn) return any_on(live, turn.when) ? turn.on : turn.off;
  return own(RULES.images, type) || '';
}

// live: the page's live values (see face_rules.json, live_fields).
export function resolve_image(record, live) {
  const image = text_of(record.image);
  return image || type_image(text_of(record.type), live || {});
}

function two(n) {
  return String(n).padStart(2, '0');
}

export function media_text(song, artist) {
  const s = text_of(song);
  if (RULES.media_text.idle_songs.includes(s)) return '';
  const part = (v) => first_chars(clean_text(v).replace(/ /g, ''), RULES.media_text.part_length);
  return `${part(s)} ${part(artist)}`.toUpperCase().trim();
}

function temperature_text(value) {
  const t = RULES.temperature;
  const v = text_of(value ?? t.unknown).split(t.remove).join('');
  return v === t.unknown ? t.shown_unknown : v;
}

// A live text of the table with its {names} filled in.
function live_text(pattern, live, now) {
  return pattern.replace(/\{([^}]*)\}/g, (_, name) => {
    if (name === 'time') return `${two(now.getHours())}:${two(now.getMinutes())}`;
    if (name === 'media') {
      return media_text(live_value(live, 'current_song'), live_value(live, 'current_artist'));
    }
    if (name === 'temp') return temperature_text(live_value(live, 'temp'));
    const v = live_value(live, name);
    return v === undefined || v === null ? RULES.missing_value : text_of(v);
  });
}

// The face of one record: { blank, image (file name or ''), color (6 hex digits),
// text (as the deck gets it, '' for none), lines (how the deck lays the text out) }.
export function face_of(record, live, now = new Date()) {
  record = record && typeof record === 'object' ? record : {};
  live = live || {};
  const type = text_of(record.type);
  let image = resolve_image(record, live);
  // A name the deck cannot store: the deck draws the type's own image instead.
  if (image && !is_face_image_name(image)) image = type_image(type, live);
  if (!type && !image) {
    return { blank: true, image: '', color: RULES.colors.blank, text: '', lines: [] };
  }

  // Only a colour text the deck takes; anything else draws with the default colour.
  let color = typeof record.color === 'string' ? record.color.replace(/#/g, '').trim() : '';
  if (!/^[0-9a-fA-F]{6}$/.test(color)) color = DEFAULT_COLOR;
  if (any_on(live, own(RULES.alert_colors, type))) color = RULES.colors.alert;

  let text = text_of(record.title).toUpperCase();
  const pattern = own(RULES.live_texts, type);
  if (pattern !== undefined) text = live_text(pattern, live, now);
  text = deck_text(text).toUpperCase();
  if (image && !RULES.overlay_types.includes(type)) text = '';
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
