// What the audio page says when the back end has little to offer, against the stub server:
// a catalogue of only its fallback entries, a stored device that is gone, a refused save,
// and the tools' answers in words.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { open_browser, open_ui, post, start_stub, until } from './harness.mjs';

const FALLBACKS = [
  { id: -101, name: '[Fallback] System Default Mic', is_input: true, is_output: false, is_default: true },
  { id: -102, name: '[Fallback] System Default Speakers', is_input: false, is_output: true, is_default: true },
];

let stub;
let browser;
let page;

before(async () => {
  stub = await start_stub();
  await post(stub.base, '/__test/audio', { devices: FALLBACKS, audio: { sound_device: 9 } });
  browser = await open_browser();
  page = await browser.page();
  await open_ui(page, stub.base);
  await page.click('#open-settings');
  await until(async () => /found/.test(await page.textContent('#audio-devices-note')), { what: 'the catalogue' });
  await until(() => page.isEnabled('#audio-primary'), { what: 'the routing read' });
});

after(async () => {
  await browser?.close();
  await stub?.stop();
});

const options = (sel) => page.$$eval(`${sel} option`, (os) => os.map((o) => `${o.value}=${o.textContent}${o.selected ? '*' : ''}`));

test('a catalogue of fallback entries offers the system defaults, and a vanished device stays shown', async () => {
  assert.equal(await page.textContent('#audio-devices-note'), 'No audio devices were found: only the system defaults can be chosen.');
  assert.deepEqual(await options('#audio-primary'), ['default=System default output', '9=Device 9 (not found now)*']);
  assert.deepEqual(await options('#audio-mic'), ['-1=System default microphone*']);
  assert.deepEqual(await options('#audio-virtual'), ['none=None: clips play only on the speakers*']);
  // Tavro does not report the secondary device: the page does not pretend to know it.
  assert.equal((await options('#audio-secondary'))[0], '=Unchanged (as saved before)*');
});

test('a refused save shows the error, and the picker goes back to what Tavro kept', async () => {
  await post(stub.base, '/__test/audio', { refusal: 'config.json is read-only' });
  await page.selectOption('#audio-primary', 'default');
  await until(async () => (await page.textContent('.toasts')).includes('config.json is read-only'), { what: 'the error toast' });
  await until(async () => (await page.inputValue('#audio-primary')) === '9', { what: 'the picker back on device 9' });
  await page.$eval('#audio-passthrough', (el) => el.click());
  await until(async () => !(await page.isChecked('#audio-passthrough')) && (await page.isEnabled('#audio-passthrough')),
    { what: 'the switch back off' });
  assert.equal((await stub.state()).audio.sound_device, 9);
  await post(stub.base, '/__test/audio', { refusal: null });
});

test('the tools answer in words: the virtual microphone set up, or why not', async () => {
  await page.click('#audio-vmic');
  // The result shows a working text at once; the answer's words replace it.
  await until(async () => (await page.textContent('#audio-vmic-result')) === 'Installer signature check failed',
    { what: 'the refusal in words' });
  assert.match(await page.getAttribute('#audio-vmic-result', 'class'), /error-text/);

  await post(stub.base, '/__test/audio', { vbcable: { success: true, sink: 'tavro_mic_sink', sink_created: true,
    source: 'tavro_mic', source_created: false, output_device: 'tavro_virtual_mic' } });
  await page.click('#audio-vmic');
  await until(async () => (await page.textContent('#audio-vmic-result')).startsWith('Virtual microphone ready'));
  assert.equal(await page.textContent('#audio-vmic-result'),
    'Virtual microphone ready: the output "tavro_mic_sink" (created) and the microphone "tavro_mic" (already there). ' +
    'Choose "tavro_virtual_mic" as the virtual output; other programs hear it as the microphone "tavro_mic".');

  await page.click('#audio-test');
  await until(async () => (await page.textContent('#audio-test-result')).includes('played'));
});
