// The editor page in chromium against the stub server: editing, history, pages, live
// events, the console, messages and errors. Behaviour that needs a deck is in
// ui_deck.test.mjs, against the real tavro.

import { test, before, after, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import { open_browser, start_stub, open_ui, until, post } from './harness.mjs';

let stub;
let browser;
let page;

const slot = async (n) => (await stub.state()).pages[(await stub.state()).current][String(n)];

before(async () => {
  stub = await start_stub();
  browser = await open_browser();
  page = await browser.page();
});

after(async () => {
  await browser?.close();
  await stub?.stop();
});

beforeEach(async () => {
  await post(stub.base, '/api/wipe', {});
  await open_ui(page, stub.base);
});

test('a hotkey dragged onto button 4 and given a combination is stored and drawn', async () => {
  await page.dragAndDrop('.tool[data-type="hotkey"]', '#cell-3');
  await until(async () => (await slot(3))?.type === 'hotkey', { what: 'hotkey stored' });
  await page.fill('#f-value', 'ctrl+shift+m');
  await page.press('#f-value', 'Enter');
  await until(async () => (await slot(3)).value === 'ctrl+shift+m', { what: 'value stored' });
  // The face shows the key picture, no text (a type with a default image).
  assert.equal(await page.getAttribute('#cell-3 .face-img', 'src'), '/static/uploads/def_key.png');
  assert.equal((await page.textContent('#cell-3 .face-text')).trim(), '');

  // The capture turns pressed keys into the key text.
  await page.click('#capture-keys');
  await page.keyboard.press('Control+Alt+KeyK');
  await until(async () => (await slot(3)).value === 'ctrl+alt+k', { what: 'captured combination' });
  await until(async () => (await page.inputValue('#f-value')) === 'ctrl+alt+k', { what: 'the combination in the field' });
});

test('faces follow the deck rules: titles, live texts, colours and blanks', async () => {
  await post(stub.base, '/api/update', { id: 0, payload: { type: 'delay', value: '5', title: 'Wait a bit', color: '#FF8800' } });
  await post(stub.base, '/api/update', { id: 1, payload: { type: 'weather' } });
  await post(stub.base, '/api/update', { id: 2, payload: { type: 'sys_discord_mute' } });
  await post(stub.base, '/api/update', { id: 4, payload: { type: 'spotify' } });
  await post(stub.base, '/api/update', { id: 5, payload: { type: 'delay', title: 'Čau Ľudia' } });
  await until(() => page.evaluate(() => window.tavro.grid['5']?.type === 'delay'));
  const face = (n) => page.$eval(`#cell-${n}`, (el) => ({
    text: Array.from(el.querySelectorAll('.face-text span')).map((s) => s.textContent),
    ring: getComputedStyle(el).getPropertyValue('--ring').trim(),
    blank: el.classList.contains('blank'),
  }));
  assert.deepEqual(await face(0), { text: ['WAIT', 'A BIT'], ring: '#FF8800', blank: false });
  assert.deepEqual((await face(1)).text, ['TEMP:', '--C']);
  assert.equal((await face(3)).blank, true);
  assert.equal((await face(2)).ring, '#141b29');
  assert.deepEqual((await face(5)).text, ['CAU', 'LUDIA']);  // what the deck's font can draw

  await stub.emit('discord_update', { mute: false, deaf: true });
  await until(async () => (await face(2)).ring === '#e81123', { what: 'red discord border' });
  assert.equal(await page.getAttribute('#cell-2 .face-img', 'src'), '/static/uploads/def_discord_mute.png');

  await stub.emit('system_update', { sys_mute: false, song: 'Bohemian Rhapsody', artist: 'Queen' });
  await until(async () => (await face(4)).text.join('|') === 'BOHEMIAN|QUEEN', { what: 'media text' });
});

test('undo and redo restore records, also across a move', async () => {
  await post(stub.base, '/api/update', { id: 0, payload: { type: 'url', value: 'https://a.example', title: 'A' } });
  await until(() => page.evaluate(() => window.tavro.grid['0']?.type === 'url'));
  await page.click('#cell-0');
  await page.fill('#f-value', 'https://b.example');
  await page.press('#f-value', 'Enter');
  await until(async () => (await slot(0)).value === 'https://b.example');

  await page.dragAndDrop('#cell-0', '#cell-9');
  await until(async () => (await slot(9))?.value === 'https://b.example' && Object.keys(await slot(0)).length === 0,
    { what: 'moved' });

  await page.click('#cell-9');
  await page.keyboard.press('Control+z');
  await until(async () => (await slot(0)).value === 'https://b.example' && Object.keys(await slot(9)).length === 0,
    { what: 'move undone' });
  await page.keyboard.press('Control+z');
  await until(async () => (await slot(0)).value === 'https://a.example', { what: 'edit undone' });
  await page.keyboard.press('Control+Shift+z');
  await until(async () => (await slot(0)).value === 'https://b.example', { what: 'edit redone' });
  await page.click('#redo');
  await until(async () => (await slot(9))?.value === 'https://b.example', { what: 'move redone' });

  // Pressed faster than the saves finish, the keys still act in order:
  // undo the move, undo the edit, redo the edit.
  await page.keyboard.press('Control+z');
  await page.keyboard.press('Control+z');
  await page.keyboard.press('Control+Shift+z');
  await until(() => page.evaluate(() => window.tavro.busy === 0 && window.tavro.redo_stack.length === 1),
    { what: 'history settled' });
  assert.equal((await slot(0)).value, 'https://b.example');
  assert.equal(Object.keys(await slot(9)).length, 0);
});

test('edits asked for faster than they are saved build on each other, and undo takes the last', async () => {
  await post(stub.base, '/api/update', { id: 0, payload: { type: 'url', value: 'https://a.example' } });
  await until(() => page.evaluate(() => window.tavro.grid['0']?.type === 'url'));
  await page.click('#cell-0');
  await page.evaluate(() => {
    const d = window.tavro;
    d.set_field('title', 'T');
    d.set_field('color', '#123456');
    d.move_cell('0', '5');
    d.undo();
  });
  await until(() => page.evaluate(() => window.tavro.busy === 0 && window.tavro.redo_stack.length === 1),
    { what: 'edits settled' });
  assert.deepEqual(await slot(0), { type: 'url', value: 'https://a.example', title: 'T', color: '#123456' });
  assert.equal(Object.keys(await slot(5)).length, 0);
});

test('a dragged button swaps with an occupied cell; copy and paste duplicate one', async () => {
  await post(stub.base, '/api/update', { id: 1, payload: { type: 'hotkey', value: 'a' } });
  await post(stub.base, '/api/update', { id: 2, payload: { type: 'hotkey', value: 'b' } });
  await until(() => page.evaluate(() => window.tavro.grid['2']?.value === 'b'));
  await page.dragAndDrop('#cell-1', '#cell-2');
  await until(async () => (await slot(1)).value === 'b' && (await slot(2)).value === 'a', { what: 'swap' });

  await page.click('#cell-2');
  await page.keyboard.press('Control+c');
  await page.click('#cell-14');
  await page.keyboard.press('Control+v');
  await until(async () => (await slot(14))?.value === 'a', { what: 'paste' });
});

test('the multi action editor adds, reorders, edits and removes steps', async () => {
  await page.dragAndDrop('.tool[data-type="multi"]', '#cell-5');
  await until(async () => (await slot(5))?.type === 'multi');
  await page.selectOption('#f-step-type', 'hotkey');
  await page.click('#add-step');
  await page.selectOption('#f-step-type', 'delay');
  await page.click('#add-step');
  await until(async () => (await slot(5)).actions.length === 2);
  await page.click('button[aria-label="Move step 2 up"]');
  await until(async () => (await slot(5)).actions[0].type === 'delay', { what: 'reordered' });
  await until(() => page.evaluate(() => window.tavro.grid['5']?.actions?.[0]?.type === 'delay'), { what: 'the new order shown' });

  // Each step has its own inspector.
  await page.click('button[aria-label="Edit step 2"]');
  await page.fill('#f-value', 'ctrl+v');
  await page.press('#f-value', 'Enter');
  await until(async () => (await slot(5)).actions[1].value === 'ctrl+v', { what: 'step edited' });
  await page.click('.crumbs button >> nth=0');
  await page.check('#f-seq-sync');
  await until(async () => (await slot(5)).value !== '', { what: 'synchronous mode' });
  await page.click('button[aria-label="Remove step 1"]');
  await until(async () => (await slot(5)).actions.length === 1 && (await slot(5)).actions[0].value === 'ctrl+v');
});

test('a button gets a hold and a double-tap action with the same picker; an old deck is told to update', async () => {
  await page.dragAndDrop('.tool[data-type="url"]', '#cell-6');
  await until(async () => (await slot(6))?.type === 'url');
  await page.selectOption('#f-on_hold', 'hotkey');
  await until(async () => (await slot(6)).on_hold?.type === 'hotkey', { what: 'hold action set' });
  // The inspector now edits the hold action, as it edits a step.
  await page.fill('#f-value', 'ctrl+h');
  await page.press('#f-value', 'Enter');
  await until(async () => (await slot(6)).on_hold.value === 'ctrl+h', { what: 'hold action edited' });
  assert.equal((await slot(6)).type, 'url');
  await page.click('.crumbs button >> nth=0');
  await page.selectOption('#f-on_double_tap', 'delay');
  await until(async () => (await slot(6)).on_double_tap?.type === 'delay', { what: 'double tap set' });
  await page.click('.crumbs button >> nth=0');

  // A deck with the first firmware cannot report a hold: the picker and the Deck section say so.
  await post(stub.base, '/__test/emit', { event: 'status', payload: { status: 'CONNECTED (/dev/ttyUSB0)' } });
  await post(stub.base, '/__test/emit', { event: 'deck_firmware', payload: { version: 1, carried: 2 } });
  await page.waitForSelector('#f-on_hold-update', { state: 'visible' });
  await post(stub.base, '/__test/emit', { event: 'deck_firmware', payload: { version: 2, carried: 2 } });
  await page.waitForSelector('#f-on_hold-update', { state: 'hidden' });

  await page.selectOption('#f-on_hold', '');
  await until(async () => (await slot(6)).on_hold === undefined, { what: 'hold action removed' });
  assert.equal((await slot(6)).on_double_tap.type, 'delay');
});

test('pages are created, switched and deleted from the sidebar', async () => {
  await page.fill('#new-page-name', '  Games Page ');
  await page.click('#create-page');
  const id = await until(async () => (await stub.state()) && Object.keys((await stub.state()).pages).find((p) => p.startsWith('pg_games_page_')));
  await page.click(`.page-open[data-page="${id}"]`);
  await until(async () => (await page.textContent('#page-name')) === 'Games Page', { what: 'page name shown, as typed' });
  assert.equal((await stub.state()).current, id);

  await page.click(`.page-delete[data-page="${id}"]`);
  await page.click('#confirm-ok');
  await until(async () => !(id in (await stub.state()).pages));
  await until(async () => (await page.textContent('#page-name')) === 'Main', { what: 'back on main' });
  await until(async () => (await page.locator(`.page-open[data-page="${id}"]`).count()) === 0, { what: 'page gone from the list' });
  assert.equal(await page.locator('.page-delete[data-page="main"]').isVisible(), false);
});

test('a second tab sees the first tab\'s edit live, and a page change', async () => {
  const other = await browser.context.newPage();
  try {
    await open_ui(other, stub.base);
    await page.dragAndDrop('.tool[data-type="url"]', '#cell-7');
    await until(() => other.evaluate(() => window.tavro.grid['7']?.type === 'url'), { what: 'edit seen in the other tab' });
    assert.match(await other.getAttribute('#cell-7', 'aria-label'), /Web page/);

    await post(stub.base, '/api/pages/create', { name: 'x' });
    const id = Object.keys((await stub.state()).pages).find((p) => p.startsWith('pg_x_'));
    await post(stub.base, '/api/pages/switch', { page_id: id });
    await until(async () => (await other.textContent('#page-name')) === 'x', { what: 'page change seen' });
  } finally {
    await other.close();
  }
});

test('live events: touch flash, status, cleared grid, messages', async () => {
  await stub.emit('hardware_touch', { id: 6 });
  await until(() => page.evaluate(() => document.querySelector('#cell-6').classList.contains('touched')), { what: 'flash' });
  // A port that refuses this user: the pill says so, its title and one message say why and how.
  const problem = 'This user may not open /dev/ttyUSB0. Join the group "dialout".';
  await stub.emit('status', { status: 'DISCONNECTED', problem });
  await until(async () => (await page.textContent('#deck-status')) === 'No access to the deck', { what: 'the access pill' });
  assert.equal(await page.getAttribute('#deck-status', 'title'), problem);
  await stub.emit('status', { status: 'DISCONNECTED', problem });
  await until(async () => (await page.textContent('.toasts')).includes(problem), { what: 'the access message' });
  await stub.emit('status', { status: 'CONNECTED (/dev/ttyUSB0)' });
  await until(async () => (await page.textContent('#deck-status')).includes('/dev/ttyUSB0'));
  assert.equal(await page.getAttribute('#deck-status', 'title'), 'The deck is connected');
  assert.equal(await page.locator('.toast', { hasText: problem }).count(), 1, 'told once, not with every pass');
  await stub.emit('notification', { title: 'Auto-Switch', message: "Switched to 'games' for steam", type: 'info' });
  await until(async () => (await page.textContent('.toasts')).includes("Switched to 'games' for steam"), { what: 'toast' });

  await post(stub.base, '/api/update', { id: 3, payload: { type: 'clock' } });
  await until(() => page.evaluate(() => window.tavro.grid['3']?.type === 'clock'));
  await stub.emit('grid_cleared');
  await until(() => page.evaluate(() => !window.tavro.grid['3']?.type), { what: 'cleared' });
});

test('the console shows deck lines, sends lines and the transfer progress', async () => {
  await stub.emit('serial_rx', { line: 'PONG_TAVRO' });
  await until(async () => (await page.textContent('#console-log')).includes('PONG_TAVRO'));
  await page.fill('#console-line', 'PING');
  await page.press('#console-line', 'Enter');
  await until(async () => (await stub.state()).tx.includes('PING'), { what: 'serial_tx' });
  await page.fill('#console-line', '   ');
  await page.press('#console-line', 'Enter');

  await stub.emit('sync_start', { queue_size: 2, img_id: 'abcdef0123456789' });
  await stub.emit('sync_progress', { percent: 42 });
  await until(async () => (await page.getAttribute('#sync-progress', 'aria-valuenow')) === '42');
  assert.match(await page.textContent('.sync'), /abcdef0123456789.*1 more waiting/);
  await stub.emit('sync_end', {});
  await until(async () => !(await page.isVisible('#sync-progress')));
  assert.deepEqual((await stub.state()).tx, ['PING']);
});

test('wipe asks for the typed word before it runs', async () => {
  await post(stub.base, '/api/pages/create', { name: 'keep' });
  await page.click('#wipe-all');
  await page.click('#confirm-ok', { force: true });
  assert.equal(await page.getAttribute('#confirm-ok', 'aria-disabled'), 'true');
  assert.ok(Object.keys((await stub.state()).pages).length > 1, 'nothing wiped yet');
  await page.fill('#confirm-word', 'WIPE');
  await page.click('#confirm-ok');
  await until(async () => Object.keys((await stub.state()).pages).length === 1, { what: 'wiped' });
});

test('errors of the API reach the user in words', async () => {
  await page.route('**/api/update', (route) => route.fulfill({
    status: 500, contentType: 'application/json',
    body: JSON.stringify({ success: false, error: 'disk full' }),
  }));
  try {
    await page.dragAndDrop('.tool[data-type="url"]', '#cell-2');
    await until(async () => (await page.textContent('.toasts')).includes('Saving button 3: disk full'), { what: 'error toast' });
    // The grid shown is Tavro's, not the failed edit.
    assert.equal(await page.evaluate(() => window.tavro.grid['2']?.type ?? ''), '');
  } finally {
    await page.unroute('**/api/update');
  }
  await page.route('**/api/pages/switch', (route) => route.abort());
  try {
    await page.click('.page-open[data-page="main"]');
    await until(async () => (await page.textContent('.toasts')).includes('cannot be reached'), { what: 'network error toast' });
  } finally {
    await page.unroute('**/api/pages/switch');
  }
});

test('while Tavro is away editing is locked and says so; when it is back the grid is read again', async () => {
  const port = stub.port;
  await page.click('#cell-0');
  await stub.stop();
  await until(() => page.evaluate(() => window.tavro.link === 'offline'), { what: 'offline' });
  // One state for all of it: the deck's status is not known, the editor takes no input.
  assert.equal((await page.textContent('#deck-status')).trim(), 'Tavro not reachable');
  assert.match(await page.getAttribute('#deck-status', 'class'), /\boff\b/);
  assert.ok(await page.isVisible('#offline-banner'));
  assert.equal(await page.evaluate(() => document.querySelector('.layout').inert), true);
  await page.locator('#cell-6').click({ force: true });
  await page.keyboard.press('Control+z');
  assert.equal(await page.evaluate(() => window.tavro.selected), '0');
  assert.equal(await page.getAttribute('#undo', 'aria-disabled'), 'true');

  stub = await start_stub({ port, config: { main: { 4: { type: 'clock', color: '#4f8cff' } } } });
  await until(() => page.evaluate(() => window.tavro.grid['4']?.type === 'clock'), { ms: 15000, what: 'grid read again' });
  assert.equal(await page.isVisible('#offline-banner'), false);
  assert.equal(await page.evaluate(() => document.querySelector('.layout').inert), false);
  assert.notEqual((await page.textContent('#deck-status')).trim(), 'Tavro not reachable');
  await page.click('#cell-6');
  assert.equal(await page.evaluate(() => window.tavro.selected), '6');
});
