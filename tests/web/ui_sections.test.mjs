// The settings sections in chromium against the stub server: a section is shown when
// GET /api/subsystems names its part of Tavro, and the page asks nothing else to find out;
// while that route gives no answer only the sections every Tavro has are shown, and it is
// asked again when the settings open; a channel event reaches its section.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { open_browser, start_stub, open_ui, until, post } from './harness.mjs';

// Each section that belongs to a part of Tavro: the part's name and the heading.
const PARTS = [
  { subsystem: 'audio', heading: 'set-audio' },
  { subsystem: 'firmware', heading: 'set-firmware' },
  { subsystem: 'update', heading: 'set-updates' },
  { subsystem: 'discord', heading: 'set-discord' },
  { subsystem: 'shell', heading: 'set-startup' },
  { subsystem: 'monitors', heading: 'set-smart' },
  { subsystem: 'backup', heading: 'set-backup' },
];
const ALWAYS = ['set-deck', 'set-editing', 'set-about'];

let stub;
let browser;
let page;

before(async () => {
  stub = await start_stub();
  browser = await open_browser();
  page = await browser.page();
});

after(async () => {
  await browser?.close();
  await stub?.stop();
});

async function open_settings() {
  await page.click('#open-settings');
  await until(() => page.isVisible('#settings'), { what: 'the settings open' });
}

async function close_settings() {
  await page.click('#settings-close');
  await until(async () => !(await page.isVisible('#settings')), { what: 'the settings closed' });
}

const headings = () => page.$$eval('#settings h3', (hs) => hs.map((h) => h.id));

test('the sections shown are those of the parts this Tavro has, asked once', async () => {
  const off = PARTS.filter((_, i) => i % 2 === 0);
  await post(stub.base, '/__test/absent', { without: off.map((s) => s.subsystem) });
  const asked = [];
  page.on('request', (r) => asked.push(new URL(r.url()).pathname));
  await open_ui(page, stub.base);
  await open_settings();
  const want = [...ALWAYS, ...PARTS.filter((s) => !off.includes(s)).map((s) => s.heading)];
  await until(async () => (await headings()).length >= want.length, { what: `the sections ${want}` });
  await page.waitForTimeout(300); // a section wrongly shown would have come with the others
  assert.deepEqual((await headings()).sort(), [...want].sort());
  for (const h of want) assert.equal(await page.isVisible(`#${h}`), true, h);
  // A hidden section reads nothing, so nothing failed; no route was asked only to see
  // whether it is there (those that take only POST used to answer 405 in the console).
  assert.equal(await page.locator('.toast.error').count(), 0);
  for (const route of ['/api/flash', '/api/do_update', '/api/create_startup'])
    assert.ok(!asked.includes(route), `${route} was asked`);
  assert.equal(asked.filter((p) => p === '/api/subsystems').length, 1);
  assert.deepEqual(browser.errors, []);
  page.removeAllListeners('request');
});

test('while Tavro cannot say what it has, only the common sections show, until it answers', async () => {
  await post(stub.base, '/__test/absent', { failing: ['/api/subsystems'] });
  await open_ui(page, stub.base);
  await open_settings();
  await until(async () => (await headings()).length >= ALWAYS.length, { what: 'the common sections' });
  await page.waitForTimeout(300);
  assert.deepEqual((await headings()).sort(), [...ALWAYS].sort());

  // Asked again at the next opening: the route answers now.
  await close_settings();
  await post(stub.base, '/__test/absent', {});
  await open_settings();
  await until(async () => (await headings()).length === ALWAYS.length + PARTS.length, { what: 'every section' });
});

test('the index beside the sections lists them in order and brings the chosen one into view', async () => {
  await post(stub.base, '/__test/absent', {});
  await open_ui(page, stub.base);
  await open_settings();
  await until(async () => (await headings()).length === ALWAYS.length + PARTS.length, { what: 'every section' });
  const index = () => page.$$eval('.settings-index a', (as) => as.map((a) => a.getAttribute('href').slice(1)));
  await until(async () => (await index()).length === ALWAYS.length + PARTS.length, { what: 'the index' });
  assert.deepEqual(await index(), await headings());

  const in_view = (id) => page.$eval('#settings', (modal, id) => {
    const m = modal.getBoundingClientRect();
    const h = document.getElementById(id).getBoundingClientRect();
    return h.top >= m.top && h.bottom <= m.bottom;
  }, id);
  for (const id of ['set-about', 'set-audio', 'set-deck']) {
    await page.click(`#index-${id}`);
    await until(() => in_view(id), { what: `${id} in view` });
    assert.equal(await page.getAttribute(`#index-${id}`, 'aria-current'), 'true');
  }
  assert.deepEqual(browser.errors, []);
});

test('a discord_update event reaches the Discord section and the button faces', async () => {
  await post(stub.base, '/__test/absent', {});
  await post(stub.base, '/api/update', { id: 0, payload: { type: 'sys_discord_mute' } });
  await open_ui(page, stub.base);
  await open_settings();
  await page.waitForSelector('#set-discord');
  const voice = () => page.$$eval('section[aria-labelledby="set-discord"] dd', (dds) => dds.slice(1).map((d) => d.textContent));
  assert.deepEqual(await voice(), ['Open', 'On']);

  const cases = [
    { payload: { mute: true }, shown: ['Muted', 'On'], face: 'def_discord_mute.png' },
    { payload: { mute: false, deaf: true }, shown: ['Muted', 'Deafened'], face: 'def_discord_mute.png' },
    { payload: { mute: false, deaf: false }, shown: ['Open', 'On'], face: 'def_discord_unmute.png' },
  ];
  for (const { payload, shown, face } of cases) {
    await stub.emit('discord_update', payload);
    await until(async () => JSON.stringify(await voice()) === JSON.stringify(shown), { what: `${JSON.stringify(payload)} shown` });
    assert.equal(await page.getAttribute('#cell-0 .face-img', 'src'), `/static/uploads/${face}`);
  }
  await post(stub.base, '/api/clear', {});
});

test('the Deck section saves the deck settings and offers the newer firmware to an old deck', async () => {
  await post(stub.base, '/__test/absent', {});
  await open_ui(page, stub.base);
  await open_settings();
  await page.waitForSelector('#set-idle');
  await page.selectOption('#set-idle', '120');
  await until(async () => (await stub.state()).deck_settings.idle_seconds === 120, { what: 'the idle time saved' });
  await page.fill('#set-hold-ms', '800');
  await page.press('#set-hold-ms', 'Enter');
  await until(async () => (await stub.state()).deck_settings.hold_ms === 800, { what: 'the hold time saved' });

  assert.equal(await page.isVisible('#set-deck-outdated'), false);
  await post(stub.base, '/__test/emit', { event: 'status', payload: { status: 'CONNECTED (/dev/ttyUSB0)' } });
  await post(stub.base, '/__test/emit', { event: 'deck_firmware', payload: { version: 1, carried: 2 } });
  await page.waitForSelector('#set-deck-outdated', { state: 'visible' });
  assert.equal(await page.textContent('#set-deck-firmware'), 'version 1');
  await post(stub.base, '/__test/emit', { event: 'status', payload: { status: 'DISCONNECTED' } });
  await page.waitForSelector('#set-deck-outdated', { state: 'hidden' });
  assert.deepEqual(browser.errors, []);
  await close_settings();
});
