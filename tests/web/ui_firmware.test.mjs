// The Firmware section against the real tavro, its virtual deck and the stand-in arduino-cli
// (tests/firmware/stand_in) put first on the program search path: the confirmation, the
// button disabled while the job runs, progress fed by the tool's lines, the log and the
// outcome in words; a job the page did not see start or end (read from Tavro at each
// connection), and the cancel.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { open_browser, start_tavro, open_ui, until, temp_dir, post, get, SOURCE_DIR } from './harness.mjs';

let tavro;
let browser;
let page;
const record = temp_dir('tavro-standin-');

before(async () => {
  // start_tavro passes this process's environment on to tavro, and tavro to the tool.
  process.env.PATH = `${path.join(SOURCE_DIR, 'tests/firmware/stand_in')}:${process.env.PATH}`;
  process.env.STANDIN_RECORD = record;
  process.env.STANDIN_FIRMWARE = path.join(SOURCE_DIR, 'firmware/Firmware/Firmware.ino');
  process.env.STANDIN_DELAY = '1';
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
  fs.rmSync(record, { recursive: true, force: true });
});

test('flashing from the Firmware section shows progress, the log and the outcome', async () => {
  await until(() => tavro.log().includes('Tavro found and connected'), { ms: 20000, what: 'the deck' });
  await open_ui(page, tavro.base);
  await page.evaluate(() => { window.tavro.settings_open = true; });
  await page.click('#flash-start');
  await page.click('#confirm-ok');
  await until(() => page.isDisabled('#flash-start'), { what: 'the button disabled' });
  // Still disabled once the tool runs.
  await until(() => fs.existsSync(path.join(record, 'args.txt')), { ms: 15000, what: 'the tool started' });
  assert.ok(await page.isDisabled('#flash-start'));

  await until(async () => (await page.textContent('#flash-outcome')).includes('The deck was flashed'),
    { ms: 20000, what: 'the outcome' });
  assert.equal(await page.getAttribute('#flash-progress', 'aria-valuenow'), '100');
  assert.equal((await page.textContent('#flash-percent')).trim(), '100 %');
  const log = await page.locator('#flash-log li').allTextContents();
  assert.ok(log.includes('Writing at 0x00020000... (45 %)'), log.join('\n'));
  assert.ok(log.includes('Hard resetting via RTS pin...'));
  assert.equal(log.at(-1), 'SUCCESS: Flash completed successfully!');
  assert.ok(await page.isEnabled('#flash-start'));
  assert.ok(!(await page.isVisible('#flash-help')));
  assert.deepEqual(browser.errors, []);
});

test('a job the page did not see start or end is read at each connection, and can be cancelled', async () => {
  // From here on the stand-in never ends by itself.
  for (const name of ['args.txt', 'tool.txt', 'child.txt']) fs.rmSync(path.join(record, name), { force: true });
  fs.writeFileSync(path.join(record, 'hang'), '');
  const started = () => fs.existsSync(path.join(record, 'tool.txt'));
  // The channel passes through here: flash_done can be held back from the page, and the
  // connection cut.
  let hold_done = false;
  let upgraded = false;
  const sockets = [];
  await page.routeWebSocket(/\/socket\.io\//, (ws) => {
    const server = ws.connectToServer();
    sockets.push(ws);
    ws.onMessage((m) => {
      if (m === '5') upgraded = true; // the client has moved to this WebSocket
      server.send(m);
    });
    server.onMessage((m) => {
      if (!(hold_done && String(m).includes('"flash_done"'))) ws.send(m);
    });
  });

  // Started before the page opened: the page learns of it when it connects.
  assert.deepEqual(await post(tavro.base, '/api/flash'), { success: true });
  await until(started, { ms: 15000, what: 'the tool started' });
  await open_ui(page, tavro.base);
  await page.evaluate(() => { window.tavro.settings_open = true; });
  await until(() => page.isDisabled('#flash-start'), { what: 'the button disabled' });
  await until(() => page.isVisible('#flash-cancel'), { what: 'the cancel button shown' });
  await until(() => upgraded, { what: 'the channel on its WebSocket' });

  // Its end is lost on the way; the next connection reads it.
  hold_done = true;
  assert.deepEqual(await post(tavro.base, '/api/flash/cancel'), { success: true });
  await until(async () => (await get(tavro.base, '/api/flash/status')).running === false, { ms: 15000, what: 'the job over' });
  assert.ok(await page.isDisabled('#flash-start'));
  hold_done = false;
  sockets.at(-1).close();
  await until(() => page.isEnabled('#flash-start'), { ms: 15000, what: 'the button back after the reconnection' });
  await until(async () => !(await page.isVisible('#flash-cancel')), { what: 'the cancel button hidden' });
  await until(async () => /ended while this page was away/.test(await page.textContent('#flash-outcome')),
    { what: 'the outcome of the job the page missed' });

  // Cancelled from the page.
  fs.rmSync(path.join(record, 'tool.txt'), { force: true });
  await page.click('#flash-start');
  await page.click('#confirm-ok');
  await until(started, { ms: 15000, what: 'the tool started again' });
  await until(() => page.isVisible('#flash-cancel'), { what: 'the cancel button shown again' });
  await page.click('#flash-cancel');
  await until(async () => (await page.textContent('#flash-outcome')).includes('Cancelled; the tool was stopped.'),
    { ms: 15000, what: 'the cancelled outcome' });
  await until(() => page.isEnabled('#flash-start'), { what: 'the button enabled after the cancel' });
  const log = await page.locator('#flash-log li').allTextContents();
  assert.equal(log.at(-1), 'FAILED: Cancelled; the tool was stopped.');
  assert.deepEqual(browser.errors, []);
});
