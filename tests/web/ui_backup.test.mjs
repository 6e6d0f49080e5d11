// The Backup section against the real tavro running its virtual deck: ten edits in a minute
// keep one backup, whose restore brings the earlier grid back to the deck; a configuration
// with a folder, a picture and a sound is exported, wiped and brought back through the
// section's import after its preview: the configuration file is the same again and the deck
// shows the picture.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { api_fetch, open_browser, start_tavro, open_ui, until, get, post } from './harness.mjs';

let tavro;
let browser;
let page;

before(async () => {
  tavro = await start_tavro({ config: { main: { 2: { type: 'delay', title: 'OLD', color: '#00ff00' } } } });
  browser = await open_browser();
  page = await browser.page();
});

after(async () => {
  await browser?.close();
  if (tavro) {
    if (process.env.TAVRO_TEST_LOG) console.log(tavro.log());
    await tavro.stop();
  }
});

const config_text = () => fs.readFileSync(path.join(tavro.dir, 'config.json'), 'utf8');

function deck_pixel(slot, dx, dy) {
  return page.evaluate(async ({ slot, dx, dy }) => {
    const img = new Image();
    img.src = `/api/virtual_deck/screen.png?t=${Date.now()}`;
    await img.decode();
    const c = document.createElement('canvas');
    c.width = 480;
    c.height = 320;
    const g = c.getContext('2d');
    g.drawImage(img, 0, 0);
    const x = 10 + (slot % 5) * 95 + dx;
    const y = 20 + Math.floor(slot / 5) * 95 + dy;
    return Array.from(g.getImageData(x, y, 1, 1).data.slice(0, 3));
  }, { slot, dx, dy });
}

function screen_pixel(x, y) {
  return page.evaluate(async ({ x, y }) => {
    const img = new Image();
    img.src = `/api/virtual_deck/screen.png?t=${Date.now()}`;
    await img.decode();
    const c = document.createElement('canvas');
    c.width = 480;
    c.height = 320;
    const g = c.getContext('2d');
    g.drawImage(img, 0, 0);
    return Array.from(g.getImageData(x, y, 1, 1).data.slice(0, 3));
  }, { x, y });
}

const near = (a, b, tol = 16) => a.every((v, i) => Math.abs(v - b[i]) <= tol);

// A wiped deck restarts into its touch calibration: each corner's green mark is tapped on the
// virtual deck's panel, as the user would.
async function calibrate() {
  const screen = page.locator('#vdeck-screen');
  const box = await screen.boundingBox();
  const s = box.width / 480;
  for (const [x, y] of [[0, 0], [0, 319], [479, 0], [479, 319]]) {
    await until(async () => near(await screen_pixel(x, y), [0, 255, 0], 40),
      { ms: 30000, step: 200, what: `the calibration mark at ${x},${y}` });
    await screen.click({ position: { x: Math.min(Math.max(x, 2), 477) * s, y: Math.min(Math.max(y, 2), 317) * s } });
  }
}
// The colour of a cell's border, which is the record's colour.
const border = (slot) => deck_pixel(slot, 1, 42);

// An orange picture, as a PNG file.
async function orange_png() {
  const b64 = await page.evaluate(async () => {
    const c = document.createElement('canvas');
    c.width = 120;
    c.height = 120;
    const g = c.getContext('2d');
    g.fillStyle = '#ff8800';
    g.fillRect(0, 0, 120, 120);
    const blob = await new Promise((r) => c.toBlob(r, 'image/png'));
    const bytes = new Uint8Array(await blob.arrayBuffer());
    let s = '';
    for (const x of bytes) s += String.fromCharCode(x);
    return btoa(s);
  });
  return Buffer.from(b64, 'base64');
}

// A tenth of a second of a quiet tone: mono 16-bit PCM at 44100 Hz.
function wav() {
  const samples = 4410;
  const b = Buffer.alloc(44 + samples * 2);
  b.write('RIFF', 0);
  b.writeUInt32LE(36 + samples * 2, 4);
  b.write('WAVEfmt ', 8);
  b.writeUInt32LE(16, 16);
  b.writeUInt16LE(1, 20);
  b.writeUInt16LE(1, 22);
  b.writeUInt32LE(44100, 24);
  b.writeUInt32LE(88200, 28);
  b.writeUInt16LE(2, 32);
  b.writeUInt16LE(16, 34);
  b.write('data', 36);
  b.writeUInt32LE(samples * 2, 40);
  for (let i = 0; i < samples; i++) b.writeInt16LE(Math.round(3000 * Math.sin(i / 10)), 44 + i * 2);
  return b;
}

async function upload(route, field, slot, name, bytes) {
  const form = new FormData();
  form.append('id', String(slot));
  form.append(field, new Blob([bytes]), name);
  const r = await api_fetch(tavro.base, route, { method: 'POST', body: form });
  return r.json();
}

async function open_section() {
  await open_ui(page, tavro.base);
  await page.click('#open-settings');
  await until(() => page.isVisible('#set-backup'), { what: 'the Backup section' });
}

test('ten edits in a minute keep one backup, and its restore brings the earlier grid to the deck', async () => {
  await open_ui(page, tavro.base);
  await until(async () => near(await border(2), [0, 255, 0]), { ms: 30000, step: 500, what: 'the first grid on the deck' });
  for (let i = 1; i <= 10; i++) {
    const r = await post(tavro.base, '/api/update', { id: 3, payload: { type: 'delay', title: `E${i}`, color: '#ff0000' } });
    assert.equal(r.success, true);
  }
  const { backups } = await get(tavro.base, '/api/backups');
  assert.equal(backups.length, 1);
  assert.equal(backups[0].reason, 'edit');
  await until(async () => near(await border(3), [255, 0, 0]), { ms: 30000, step: 500, what: 'the edit on the deck' });

  await open_section();
  await until(async () => (await page.$$('#backup-table tr[data-backup]')).length === 1, { what: 'the backup listed' });
  assert.match(await page.textContent('#backup-table tr[data-backup]'), /before an edit/);
  await page.click('#backup-table .backup-restore');
  await page.click('#backup-table .backup-restore');  // the second click confirms
  await until(async () => !(await get(tavro.base, '/api/grid')).grid['3']?.type, { what: 'the earlier grid back' });
  await until(async () => near(await border(3), [0, 0, 0]), { ms: 30000, step: 500, what: 'the earlier grid on the deck' });
  assert.ok(near(await border(2), [0, 255, 0]));
  const after = (await get(tavro.base, '/api/backups')).backups;
  assert.equal(after[0].reason, 'restore');
  await page.click('#settings-close');
});

test('an exported configuration comes back whole after a wipe, through the import preview', async () => {
  const created = await post(tavro.base, '/api/pages/create', { name: 'Games' });
  await post(tavro.base, '/api/update', { id: 0, payload: { type: 'folder', value: created.page_id, title: 'GAMES' } });
  const image = await upload('/api/upload_image', 'image', 5, 'orange.png', await orange_png());
  assert.equal(image.success, true);
  const sound = await upload('/api/upload_sound', 'sound', 6, 'horn.wav', wav());
  assert.equal(sound.success, true);
  const before_text = config_text();

  const exported = await api_fetch(tavro.base, '/api/export');
  assert.equal(exported.status, 200);
  assert.match(exported.headers.get('content-disposition'), /filename="tavro-backup-\d{4}-\d\d-\d\d\.zip"/);
  const archive = Buffer.from(await exported.arrayBuffer());

  assert.equal((await post(tavro.base, '/api/wipe', {})).success, true);
  fs.rmSync(path.join(tavro.dir, 'uploads', image.filename));
  fs.rmSync(path.join(tavro.dir, 'sounds', sound.filename));
  assert.deepEqual((await get(tavro.base, '/api/pages/all')).pages, ['main']);
  await open_ui(page, tavro.base);
  await until(() => page.isVisible('#vdeck-screen'), { what: 'the virtual deck panel' });
  await calibrate();

  await open_section();
  await page.setInputFiles('#backup-file', { name: 'backup.zip', mimeType: 'application/zip', buffer: archive });
  await page.click('#backup-check');
  await until(() => page.isVisible('#backup-preview'), { what: 'the preview' });
  const preview = await page.textContent('#backup-preview');
  assert.match(preview, /Pages replaced: Main/);
  assert.match(preview, /Images: 1, sounds: 1/);
  assert.deepEqual((await get(tavro.base, '/api/pages/all')).pages, ['main']);  // nothing yet

  await page.click('#backup-import');
  await until(() => config_text() === before_text, { what: 'the configuration as exported' });
  assert.ok(fs.existsSync(path.join(tavro.dir, 'uploads', image.filename)));
  assert.deepEqual(fs.readFileSync(path.join(tavro.dir, 'sounds', sound.filename)), wav());
  assert.ok((await get(tavro.base, '/api/list_sounds')).sounds.includes(sound.filename));
  await until(async () => near(await deck_pixel(5, 42, 42), [255, 136, 0]), { ms: 60000, step: 500, what: 'the picture on the deck' });
});
