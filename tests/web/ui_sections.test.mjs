// The settings sections in chromium against the stub server: a section is shown only when
// its route answers (a GET of a route that takes only POST answers 405, which counts), and
// hidden while it answers 404 or not at all; a hidden section is asked again when the
// settings open; a channel event reaches its section.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { open_browser, start_stub, open_ui, until, post } from './harness.mjs';

// Each section with a route of its own: its route and its heading.
const PROBED = [
  { probe: '/api/audio/status', heading: 'set-audio' },
  { probe: '/api/flash', heading: 'set-firmware' },
  { probe: '/api/do_update', heading: 'set-updates' },
  { probe: '/api/auth/discord/status', heading: 'set-discord' },
  { probe: '/api/create_startup', heading: 'set-startup' },
  { probe: '/api/auto_profiles/list', heading: 'set-smart' },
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

// Every other section's route answers 404 in one round and closes the connection in the
// other, so that each section is once hidden and once shown.
const ROUNDS = [
  { how: 'answers 404', field: 'absent', off: PROBED.filter((_, i) => i % 2 === 0) },
  { how: 'gives no answer', field: 'failing', off: PROBED.filter((_, i) => i % 2 === 1) },
];

for (const { how, field, off } of ROUNDS) {
  test(`a section whose route ${how} is hidden, the others shown`, async () => {
    await post(stub.base, '/__test/absent', { [field]: off.map((s) => s.probe) });
    await open_ui(page, stub.base);
    await open_settings();
    const want = [...ALWAYS, ...PROBED.filter((s) => !off.includes(s)).map((s) => s.heading)];
    await until(async () => (await headings()).length >= want.length, { what: `the sections ${want}` });
    await page.waitForTimeout(300); // a section wrongly shown would have come with the others
    assert.deepEqual((await headings()).sort(), [...want].sort());
    for (const h of want) assert.equal(await page.isVisible(`#${h}`), true, h);
    // A hidden section reads nothing, so nothing failed.
    assert.equal(await page.locator('.toast.error').count(), 0);

    // Asked again at the next opening: the routes answer now.
    await close_settings();
    await post(stub.base, '/__test/absent', {});
    await open_settings();
    await until(async () => (await headings()).length === ALWAYS.length + PROBED.length, { what: 'every section' });
    assert.deepEqual(browser.errors, []);
  });
}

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
