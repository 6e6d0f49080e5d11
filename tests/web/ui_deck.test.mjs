// The editor against the real tavro running its virtual deck: what the user does in the
// page reaches /api/grid and the deck's screen, and what happens on the deck reaches the page.

import { test, before, after, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import { api_fetch, open_browser, start_tavro, open_ui, until, get, post } from './harness.mjs';

let tavro;
let browser;
let page;

const grid = async () => (await get(tavro.base, '/api/grid')).grid;

before(async () => {
  tavro = await start_tavro({ config: { main: {} } });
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

beforeEach(async () => {
  await post(tavro.base, '/api/pages/switch', { page_id: 'main' });
  for (const p of (await get(tavro.base, '/api/pages/all')).pages) {
    if (p !== 'main') await post(tavro.base, '/api/pages/delete', { page_id: p });
  }
  await post(tavro.base, '/api/clear', {});
  await open_ui(page, tavro.base);
  await until(() => page.isVisible('#vdeck-screen'), { what: 'virtual deck panel' });
});

// Mean difference per colour channel between a cell of the deck's screen and a picture,
// over the inside of the cell (clear of the border) where the picture is opaque.
function cell_difference(slot, picture) {
  return page.evaluate(async ({ slot, picture }) => {
    const load = (url) => new Promise((resolve, reject) => {
      const img = new Image();
      img.onload = () => resolve(img);
      img.onerror = () => reject(new Error(`cannot load ${url}`));
      img.src = url;
    });
    const canvas = document.createElement('canvas');
    canvas.width = 85;
    canvas.height = 85;
    const g = canvas.getContext('2d', { willReadFrequently: true });
    const screen = await load(`/api/virtual_deck/screen.png?t=${Date.now()}`);
    const x = 10 + (slot % 5) * 95;
    const y = 20 + Math.floor(slot / 5) * 95;
    g.drawImage(screen, x, y, 85, 85, 0, 0, 85, 85);
    const deck = g.getImageData(0, 0, 85, 85).data;
    g.clearRect(0, 0, 85, 85);
    g.drawImage(await load(picture), 0, 0, 85, 85);
    const ref = g.getImageData(0, 0, 85, 85).data;
    let sum = 0;
    let n = 0;
    for (let yy = 14; yy < 71; yy++) {
      for (let xx = 14; xx < 71; xx++) {
        const i = (yy * 85 + xx) * 4;
        if (ref[i + 3] < 255) continue;
        for (let c = 0; c < 3; c++) sum += Math.abs(deck[i + c] - ref[i + c]);
        n += 3;
      }
    }
    return n ? sum / n : 255;
  }, { slot, picture });
}

// Two colours side by side, as a PNG file for the upload field.
async function two_colour_png() {
  const b64 = await page.evaluate(async () => {
    const c = document.createElement('canvas');
    c.width = 300;
    c.height = 200;
    const g = c.getContext('2d');
    g.fillStyle = '#ff8800';
    g.fillRect(0, 0, 150, 200);
    g.fillStyle = '#0088ff';
    g.fillRect(150, 0, 150, 200);
    const blob = await new Promise((r) => c.toBlob(r, 'image/png'));
    const bytes = new Uint8Array(await blob.arrayBuffer());
    let s = '';
    for (const x of bytes) s += String.fromCharCode(x);
    return btoa(s);
  });
  return { name: 'two.png', mimeType: 'image/png', buffer: Buffer.from(b64, 'base64') };
}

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

const near = (a, b, tol = 16) => a.every((v, i) => Math.abs(v - b[i]) <= tol);

// Parts of Tavro that land one by one: a test whose route is not there yet is skipped.
async function lacks(t, route) {
  const r = await api_fetch(tavro.base, route);
  if (r.status === 404) {
    t.skip(`${route} is not served by this tavro`);
    return true;
  }
  return false;
}

test('a hotkey dragged onto cell 3 is stored and the deck shows the key picture', async (t) => {
  if (await lacks(t, '/static/uploads/def_key.png')) return;
  await page.dragAndDrop('.tool[data-type="hotkey"]', '#cell-3');
  await page.fill('#f-value', 'ctrl+shift+m');
  await page.press('#f-value', 'Enter');
  await until(async () => (await grid())['3']?.value === 'ctrl+shift+m', { what: 'grid holds the hotkey' });
  assert.equal((await grid())['3'].type, 'hotkey');
  await until(async () => (await cell_difference(3, '/static/uploads/def_key.png')) < 14,
    { ms: 30000, step: 500, what: 'key picture on the deck' });
});

test('an uploaded picture shows in the cell and on the deck', async (t) => {
  if (await lacks(t, '/api/assets/all')) return;
  await page.click('#cell-5');
  await page.setInputFiles('#f-upload', await two_colour_png());
  const name = await until(async () => (await grid())['5']?.image, { what: 'image stored' });
  assert.match(name, /^[0-9a-f]{16}\.png$/);
  await until(async () => (await page.getAttribute('#cell-5 .face-img', 'src')) === `/static/uploads/${name}`);
  // Left half orange, right half blue, cut from the middle of the 3:2 picture.
  await until(async () => near(await deck_pixel(5, 20, 42), [255, 136, 0]) && near(await deck_pixel(5, 64, 42), [0, 136, 255]),
    { ms: 30000, step: 500, what: 'picture on the deck' });
  assert.ok((await get(tavro.base, '/api/assets/all')).assets.includes(name));
});

test('pages are created, switched and deleted', async () => {
  await page.fill('#new-page-name', 'Games');
  await page.click('#create-page');
  const id = await until(async () => (await get(tavro.base, '/api/pages/all')).pages.find((p) => p.startsWith('pg_games_')));
  await page.click(`.page-open[data-page="${id}"]`);
  await until(async () => (await page.textContent('#page-name')) === 'Games', { what: 'the page under the name typed' });
  assert.equal((await get(tavro.base, '/api/grid')).page, id);
  await page.click(`.page-delete[data-page="${id}"]`);
  await page.click('#confirm-ok');
  await until(async () => !(await get(tavro.base, '/api/pages/all')).pages.includes(id));
  await until(async () => (await page.textContent('#page-name')) === 'Main');
});

test('a folder touched on the virtual deck moves the page to the new folder', async () => {
  await page.dragAndDrop('.tool[data-type="folder"]', '#cell-7');
  await until(async () => (await grid())['7']?.type === 'folder');
  // Cell 7: column 2, row 1; the panel shows the 480 x 320 screen at 360 x 240.
  const box = await page.locator('#vdeck-screen').boundingBox();
  const s = box.width / 480;
  await page.locator('#vdeck-screen').click({ position: { x: (10 + 2 * 95 + 42) * s, y: (20 + 95 + 42) * s } });
  await until(async () => (await page.textContent('#page-name')).startsWith('Folder '), { what: 'UI on the folder page' });
  const state = await get(tavro.base, '/api/grid');
  assert.match(state.page, /^folder_[0-9a-f]{6}$/);
  assert.equal(await page.evaluate(() => window.tavro.page), state.page);
  await until(() => page.evaluate(() => window.tavro.grid['7']?.type === 'back'), { what: 'folder grid shown' });
});

test('undo restores the previous record', async () => {
  await post(tavro.base, '/api/update', { id: 2, payload: { type: 'url', value: 'https://a.example', title: 'A' } });
  await until(() => page.evaluate(() => window.tavro.grid['2']?.type === 'url'));
  await page.click('#cell-2');
  await page.fill('#f-value', 'https://b.example');
  await page.press('#f-value', 'Enter');
  await until(async () => (await grid())['2'].value === 'https://b.example');
  await page.click('#cell-2');
  await page.keyboard.press('Control+z');
  await until(async () => (await grid())['2'].value === 'https://a.example', { what: 'undone' });
  assert.deepEqual((await grid())['2'], { type: 'url', value: 'https://a.example', title: 'A' });
});

test('a second tab sees the first tab\'s edit live', async () => {
  const other = await browser.context.newPage();
  try {
    await open_ui(other, tavro.base);
    await page.dragAndDrop('.tool[data-type="clock"]', '#cell-12');
    await until(() => other.evaluate(() => window.tavro.grid['12']?.type === 'clock'), { what: 'edit seen' });
    assert.match(await other.textContent('#cell-12 .face-text'), /\d\d:\d\d/);
  } finally {
    await other.close();
  }
});

test('the console shows the deck\'s lines', async () => {
  await page.fill('#console-line', 'PING');
  await page.press('#console-line', 'Enter');
  await until(async () => (await page.textContent('#console-log')).includes('PONG_TAVRO'), { what: 'deck answer' });
});

test('the token address leaves an HttpOnly, SameSite=Strict cookie and a clean address; the page keeps working on it', async () => {
  assert.equal(page.url(), `${tavro.base}/`, 'the token is not left in the address bar');
  const cookie = (await browser.context.cookies(tavro.base)).find((c) => c.name === 'tavro_session');
  assert.ok(cookie, 'the session cookie');
  assert.equal(cookie.value, tavro.token);
  assert.equal(cookie.httpOnly, true);
  assert.equal(cookie.sameSite, 'Strict');
  assert.equal(await page.evaluate(() => document.cookie.includes('tavro_session')), false);
  // A reload carries no token: the cookie alone opens the page and its channel.
  await page.reload();
  await page.waitForFunction(() => window.tavro && window.tavro.loaded && window.tavro.link === 'online');
  // Without it, the page only says how to open Tavro.
  const bare = await fetch(`${tavro.base}/`);
  assert.equal(bare.status, 401);
  assert.match(await bare.text(), /tavro --open/);
});

test('a page of another origin cannot frame the UI, even with the cookie in the browser', async () => {
  // Same site as the UI (so the cookie would go along), another port: only the headers stop it.
  const framer = http.createServer((req, res) => {
    res.writeHead(200, { 'Content-Type': 'text/html' });
    res.end(`<!doctype html><iframe id="ui" src="${tavro.base}/" width="800" height="600"></iframe>`);
  });
  await new Promise((r) => framer.listen(0, '127.0.0.1', r));
  const other = await browser.context.newPage();
  try {
    await other.goto(`http://127.0.0.1:${framer.address().port}/`, { waitUntil: 'load' });
    const frame = await (await other.$('#ui')).contentFrame();
    // Chromium puts its error page in a frame that the headers refuse.
    await until(() => frame.url().startsWith('chrome-error:'), { what: `the frame refused; it shows ${frame.url()}` });
  } finally {
    await other.close();
    framer.closeAllConnections();
    await new Promise((r) => framer.close(r));
  }
});
