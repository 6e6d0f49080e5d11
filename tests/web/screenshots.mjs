// Takes the screenshots of the README (docs/screenshots/) from the UI in chromium, against
// the stub server with a sample configuration:  node tests/web/screenshots.mjs
import path from 'node:path';
import { open_browser, start_stub, open_ui, post, until, SOURCE_DIR } from './harness.mjs';

const out = path.join(SOURCE_DIR, 'docs/screenshots');
const CONFIG = {
  main: {
    0: { type: 'clock', color: '#4f8cff' },
    1: { type: 'stats', color: '#35c48b' },
    2: { type: 'weather', color: '#f2a93b' },
    3: { type: 'spotify', color: '#1db954' },
    4: { type: 'url', value: 'https://www.example.com', title: 'WEB', color: '#4f8cff' },
    5: { type: 'spot_prev', color: '#1db954' },
    6: { type: 'spot_play', color: '#1db954' },
    7: { type: 'spot_next', color: '#1db954' },
    8: { type: 'sys_vol_down', color: '#8a7dff' },
    9: { type: 'sys_vol_up', color: '#8a7dff' },
    10: { type: 'multi', value: 'sync', title: 'Stream', color: '#e0457b', actions: [
      { type: 'hotkey', value: 'ctrl+shift+o' },
      { type: 'delay', value: '300' },
      { type: 'open', value: 'obs --startstreaming' },
      { type: 'url', value: 'https://dashboard.example.com' },
    ] },
    11: { type: 'folder', value: 'pg_games_4c1d', color: '#f2a93b' },
    12: { type: 'sys_discord_mute', color: '#5865f2' },
    13: { type: 'delay', value: '500', title: 'Wait a bit' },
    14: { type: 'sys_shutdown', title: 'OFF', color: '#e81123' },
  },
  pg_games_4c1d: { 11: { type: 'back', color: '444444', title: 'BACK' } },
  pg_streaming_9a0f: {},
};

const stub = await start_stub({ config: CONFIG });
const browser = await open_browser({ width: 1280, height: 850 });
try {
  const page = await browser.page();
  await open_ui(page, stub.base);
  await stub.emit('status', { status: 'CONNECTED (/dev/ttyUSB0)' });
  await stub.emit('system_update', { sys_mute: false, song: 'Bohemian Rhapsody', artist: 'Queen' });
  for (const line of ['[SYS] TAVRO BOOTING 500K...', '[OK ] Calibration data applied.', 'PONG_TAVRO']) {
    await stub.emit('serial_rx', { line });
  }
  await page.click('#cell-4');
  await page.waitForTimeout(400);
  await page.screenshot({ path: path.join(out, 'main.png') });

  await page.click('#cell-10');
  await until(() => page.isVisible('#add-step'));
  await page.waitForTimeout(300);
  await page.locator('#inspector').screenshot({ path: path.join(out, 'multi-action.png') });

  await page.click('#open-settings');
  await until(() => page.isVisible('#settings'));
  await page.waitForTimeout(300);
  await page.screenshot({ path: path.join(out, 'settings.png') });

  await page.click('#settings-close');
  await post(stub.base, '/__test/audio', { audio: { sound_device: 4, virtual_out_id: 7, mic_in_id: 0, master_volume: 80 } });
  await page.click('#open-settings');
  await until(async () => /found/.test(await page.textContent('#audio-devices-note')));
  await until(async () => (await page.textContent('#audio-mixer')).startsWith('Running'));
  await page.$eval('section.audio', (el) => el.scrollIntoView({ block: 'start' }));
  await page.waitForTimeout(300);
  const box = await page.locator('section.audio').boundingBox();
  await page.screenshot({ path: path.join(out, 'audio.png'),
    clip: { x: box.x - 12, y: box.y - 4, width: box.width + 24, height: box.height + 8 } });
  console.log(`screenshots written to ${out}`);
} finally {
  await browser.close();
  await stub.stop();
}
