// The face table (tests/device/face_table) through the page's preview: each record's face,
// written as the deck line it stands for, must be the line expected.json holds, the same
// file the deck's own faces are held to (face_table_test.cpp).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFile } from 'node:fs/promises';

// faces.js fetches its table beside itself; here that is a file.
const web_fetch = globalThis.fetch;
globalThis.fetch = async (url) => {
  const u = new URL(url);
  if (u.protocol !== 'file:') return web_fetch(url);
  return new Response(await readFile(u), { headers: { 'Content-Type': 'application/json' } });
};
const faces = await import('../../web/static/js/faces.js');

const here = new URL('./face_table/', import.meta.url);
const records = JSON.parse(await readFile(new URL('records.json', here), 'utf8'));
const expected = JSON.parse(await readFile(new URL('expected.json', here), 'utf8'));

// The page keeps live values under its own keys (the table's live_fields).
function page_live(state) {
  const live = {};
  for (const [field, value] of Object.entries(state)) {
    assert.ok(Object.hasOwn(faces.RULES.live_fields, field), `${field} is not a live field`);
    live[faces.RULES.live_fields[field]] = value;
  }
  return live;
}

// The deck line that a face of the preview stands for.
function line_of(slot, face) {
  if (face.blank) return `BTN:${slot},${face.color}, `;
  const text = face.text || ' ';
  if (face.image) return `BTN_IMG:${slot},${face.color},${faces.image_id(face.image)},${text}`;
  return `BTN:${slot},${face.color},${text}`;
}

test('every record of the face table shows as the deck draws it', () => {
  const now = new Date(2024, 0, 2, 7, 5);
  assert.equal(records.cases.length, Object.keys(expected).length);
  const wrong = [];
  for (const c of records.cases) {
    const live = page_live({ ...records.live, ...(c.live || {}) });
    const got = line_of(records.slot, faces.face_of(c.record, live, now));
    const want = expected[c.name]?.replace('{time}', '07:05');
    if (got !== want) wrong.push(`${c.name}: ${JSON.stringify(got)} instead of ${JSON.stringify(want)}`);
  }
  assert.deepEqual(wrong, []);
});

test('a face image is a file the page can show', () => {
  const live = page_live(records.live);
  assert.equal(faces.face_of({ type: 'url' }, live).image, 'def_web.png');
  assert.equal(faces.face_of({ type: 'url', image: 'my photo.png' }, live).image, 'def_web.png');
  // A type named like one of Object's own members is just an unknown type.
  assert.equal(faces.face_of({ type: 'constructor', title: 'x' }, live).image, '');
});
