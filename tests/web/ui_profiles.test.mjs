// The smart-profiles panel against the real tavro, with an X display (Xvfb and openbox)
// on which a test program has a window: a mapping is added from the running-applications
// picker, reaches /api/auto_profiles/list and config.json, shows beside its page in the
// sidebar, and is deleted again.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import { isDeepStrictEqual as is_deep_equal } from 'node:util';
import path from 'node:path';
import { open_browser, start_tavro, open_ui, until, get, temp_dir, BINARY_DIR, SOURCE_DIR } from './harness.mjs';

const WINDOW_EXE = path.join(BINARY_DIR, 'tests/monitors/x_test_window');

let xvfb;
let wm;
let app;
let tavro;
let browser;
let page;
let work;

// Xvfb on a display number of its own choosing; resolves with ":N".
function start_xvfb() {
  return new Promise((resolve, reject) => {
    const child = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', '800x600x24', '-nolisten', 'tcp'],
      { stdio: ['ignore', 'ignore', 'ignore', 'pipe'] });
    let text = '';
    child.stdio[3].on('data', (c) => {
      text += c;
      if (text.includes('\n')) resolve({ child, display: `:${text.trim()}` });
    });
    child.on('exit', () => reject(new Error('Xvfb ended')));
  });
}

before(async () => {
  xvfb = await start_xvfb();
  const env = { ...process.env, DISPLAY: xvfb.display };
  wm = spawn('openbox', ['--sm-disable'], { env, stdio: 'ignore' });
  work = temp_dir('tavro-profiles-');
  const exe = path.join(work, 'tavro_app_pick');
  fs.copyFileSync(WINDOW_EXE, exe);
  fs.chmodSync(exe, 0o755);
  tavro = await start_tavro({
    config: { main: { 0: { type: 'stats' }, 1: { type: 'weather' } }, pg_work_1a2b: {} },
    env: { DISPLAY: xvfb.display },
  });
  // Started after the window manager is up, so that it manages the window.
  await until(async () => {
    if (app) app.kill();
    app = spawn(exe, ['Picker test'], { env, stdio: ['pipe', 'ignore', 'ignore'] });
    return until(async () => (await get(tavro.base, '/api/list_running_apps')).apps?.includes('tavro_app_pick'),
      { ms: 1500, what: 'the test window listed' }).catch(() => false);
  }, { ms: 20000, what: 'the test window listed' });
  browser = await open_browser();
  page = await browser.page();
});

after(async () => {
  await browser?.close();
  if (tavro) await tavro.stop();
  app?.kill();
  wm?.kill();
  xvfb?.child.kill();
  if (work) fs.rmSync(work, { recursive: true, force: true });
});

test('the stats and weather cells show the live values', async () => {
  await open_ui(page, tavro.base);
  const text = (n) => page.$eval(`#cell-${n}`, (el) =>
    Array.from(el.querySelectorAll('.face-text span')).map((s) => s.textContent).join(' '));
  await until(async () => /^CPU:\d+% RAM:\d+%$/.test(await text(0)), { what: 'cpu and memory in the stats cell' });
  // The forecast cannot be reached from a test: the temperature is still unknown.
  assert.equal(await text(1), 'TEMP: --C');
});

const saved_profiles = () => JSON.parse(fs.readFileSync(path.join(tavro.dir, 'config.json'), 'utf8'))._auto_profiles;

test('a mapping is added from the running applications and deleted again', async () => {
  await open_ui(page, tavro.base);
  await page.evaluate(() => { window.tavro.settings_open = true; });
  await until(() => page.isVisible('#smart-app-pick'), { what: 'the smart profiles panel' });
  await until(async () => (await page.locator('#smart-app-pick option').allTextContents()).includes('tavro_app_pick'),
    { what: 'the running applications in the picker' });

  await page.selectOption('#smart-app-pick', 'tavro_app_pick');
  assert.equal(await page.inputValue('#smart-process'), 'tavro_app_pick');
  await page.selectOption('#smart-page', 'pg_work_1a2b');
  await page.click('#smart-add');

  await until(async () => (await get(tavro.base, '/api/auto_profiles/list')).profiles?.tavro_app_pick === 'pg_work_1a2b',
    { what: 'the mapping in /api/auto_profiles/list' });
  // The list answers from the state, which changes just before the file is written.
  await until(() => is_deep_equal(saved_profiles(), { tavro_app_pick: 'pg_work_1a2b' }),
    { what: 'the mapping in config.json' });
  await until(() => page.isVisible('#smart-table tr[data-process="tavro_app_pick"]'), { what: 'the row' });
  await until(async () => (await page.locator('.page-open[data-page="pg_work_1a2b"] .page-apps').textContent()) === 'tavro_app_pick',
    { what: 'the application beside its page in the sidebar' });
  // The README's picture of the section, retaken when asked for (the source tree is not the
  // test's to change on every run).
  if (process.env.TAVRO_SCREENSHOTS === '1') {
    await page.locator('section[aria-labelledby="set-smart"]').screenshot({ path: path.join(SOURCE_DIR, 'docs/screenshots/smart_profiles.png') });
  }

  await page.click('#smart-table tr[data-process="tavro_app_pick"] .smart-delete');
  await until(async () => Object.keys((await get(tavro.base, '/api/auto_profiles/list')).profiles ?? { x: 1 }).length === 0,
    { what: 'the mapping deleted' });
  await until(() => is_deep_equal(saved_profiles(), {}), { what: 'the mapping gone from config.json' });
  await until(async () => !(await page.isVisible('#smart-table tr[data-process="tavro_app_pick"]')), { what: 'the row gone' });
  assert.deepEqual(browser.errors, []);
});
