// The Audio section of the settings and the sound button's inspector in chromium, against
// the real tavro (port 5000) with its virtual deck and a private PulseAudio daemon, so the
// device catalogue has devices and recordings have a microphone: choosing devices and the
// master volume, dropping sound files onto buttons, and recording onto a button.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { get, open_browser, open_ui, start_tavro, until } from './harness.mjs';
import { start_pulse } from './pulse.mjs';

const CONFIG = {
  main: {
    2: { type: 'soundboard', value: '', title: 'Mic', volume: 100, loop: false },
    6: { type: 'soundboard', value: '', title: 'Intro', volume: 100, loop: false },
  },
  // The status route does not tell the secondary device: saving the others must keep it.
  _secondary_sound_device: 'default',
};

let pulse;
let tavro;
let browser;
let page;

before(async () => {
  pulse = await start_pulse();
  tavro = await start_tavro({ config: CONFIG, env: { XDG_RUNTIME_DIR: pulse.runtime_dir } });
  browser = await open_browser();
  page = await browser.page();
  await open_ui(page, tavro.base);
});

after(async () => {
  await browser?.close();
  await tavro?.stop();
  await pulse?.stop();
});

const status = () => get(tavro.base, '/api/audio/status');
const config = () => JSON.parse(fs.readFileSync(path.join(tavro.dir, 'config.json'), 'utf8'));
const grid = async () => (await get(tavro.base, '/api/grid')).grid;

// A short mono 16-bit WAV (a 440 Hz tone).
function wav_bytes(seconds = 0.3, rate = 44100) {
  const n = Math.round(seconds * rate);
  const b = Buffer.alloc(44 + n * 2);
  b.write('RIFF', 0); b.writeUInt32LE(36 + n * 2, 4); b.write('WAVE', 8);
  b.write('fmt ', 12); b.writeUInt32LE(16, 16); b.writeUInt16LE(1, 20); b.writeUInt16LE(1, 22);
  b.writeUInt32LE(rate, 24); b.writeUInt32LE(rate * 2, 28); b.writeUInt16LE(2, 32); b.writeUInt16LE(16, 34);
  b.write('data', 36); b.writeUInt32LE(n * 2, 40);
  for (let i = 0; i < n; i++) b.writeInt16LE(Math.round(8000 * Math.sin((2 * Math.PI * 440 * i) / rate)), 44 + i * 2);
  return b;
}

// Drags a file from the desktop onto `selector`, as a browser delivers it.
async function drop_file(selector, name, bytes) {
  const data = await page.evaluateHandle(({ name, b64 }) => {
    const dt = new DataTransfer();
    const bin = Uint8Array.from(atob(b64), (c) => c.charCodeAt(0));
    dt.items.add(new File([bin], name, { type: 'audio/wav' }));
    return dt;
  }, { name, b64: bytes.toString('base64') });
  await page.dispatchEvent(selector, 'dragover', { dataTransfer: data });
  await page.dispatchEvent(selector, 'drop', { dataTransfer: data });
}

async function open_audio_settings() {
  await page.click('#open-settings');
  await page.waitForSelector('#set-audio');
  await until(async () => /found/.test(await page.textContent('#audio-devices-note')), { what: 'the device catalogue' });
  await until(() => page.isEnabled('#audio-primary'), { what: 'the routing read' });
}

async function settle() {
  await until(async () => page.isEnabled('#audio-primary'), { what: 'the save to finish' });
}

test('devices and the master volume chosen on the audio page reach the mixer and config.json', async () => {
  await open_audio_settings();
  const option_id = (sel, prefix) => page.$eval(sel, (s, prefix) =>
    Array.from(s.options).find((o) => o.textContent.startsWith(prefix))?.value, prefix);
  // The catalogue of the private daemon: PulseAudio's "pulse" device among the outputs.
  const pulse_id = await option_id('#audio-primary', 'pulse');
  assert.ok(pulse_id !== undefined, 'the catalogue lists the pulse device');
  assert.equal(await option_id('#audio-virtual', 'tavro_virtual_mic'), undefined);
  assert.equal(await page.textContent('#audio-mixer'), 'Off: no virtual output is chosen');

  // Setting up the virtual microphone says what it made; looking again lists its output.
  await page.click('#audio-vmic');
  await until(async () => (await page.textContent('#audio-vmic-result')).startsWith('Virtual microphone ready'),
    { what: 'the set-up in words' });
  assert.match(await page.textContent('#audio-vmic-result'), /"tavro_mic_sink" \(created\).*"tavro_virtual_mic"/);
  const vmic_id = await until(() => option_id('#audio-virtual', 'tavro_virtual_mic'), { what: 'the virtual output listed' });

  await page.selectOption('#audio-virtual', vmic_id);
  await until(async () => (await status()).is_running, { what: 'the mixer running' });
  await until(async () => (await page.textContent('#audio-mixer')).startsWith('Running'), { what: 'running shown' });
  assert.equal((await status()).virtual_out, Number(vmic_id));

  await settle();
  await page.selectOption('#audio-primary', pulse_id);
  await settle();
  await page.$eval('#audio-master', (el) => {
    el.value = '40';
    el.dispatchEvent(new Event('input', { bubbles: true }));
    el.dispatchEvent(new Event('change', { bubbles: true }));
  });
  await until(async () => (await status()).master_volume === 40, { what: 'master volume 40' });
  await settle();
  assert.equal(config()._secondary_sound_device, 'default');
  await page.selectOption('#audio-secondary', pulse_id);
  await until(() => config()._secondary_sound_device === Number(pulse_id), { what: 'the secondary device saved' });

  const s = await status();
  assert.deepEqual([s.sound_device, s.virtual_out, s.master_volume, s.is_running], [Number(pulse_id), Number(vmic_id), 40, true]);
  const c = config();
  assert.deepEqual(
    [c._sound_device, c._secondary_sound_device, c._virtual_out_id, c._master_volume],
    [Number(pulse_id), Number(pulse_id), Number(vmic_id), 40]);
  assert.equal(await page.textContent('#audio-master-value'), '40 %');

  // No virtual output: the mixer stops, and the page says so.
  await settle();
  await page.selectOption('#audio-virtual', 'none');
  await until(async () => !(await status()).is_running, { what: 'the mixer stopped' });
  await until(async () => (await page.textContent('#audio-mixer')).startsWith('Off'), { what: 'off shown' });
  await until(() => config()._virtual_out_id === 'none', { what: 'no virtual output saved' });
  await page.click('#settings-close');
});

test('a sound dragged onto a button becomes that button\'s sound', async () => {
  // Onto an empty cell: a new sound button titled after the file.
  await drop_file('#cell-5', 'tada.wav', wav_bytes());
  await until(async () => (await grid())['5']?.type === 'soundboard', { what: 'cell 5 a sound button' });
  const r5 = (await grid())['5'];
  assert.match(r5.value, /^[0-9a-f]{32}_tada\.wav$/);
  assert.equal(r5.title, 'TADA');
  assert.ok(fs.existsSync(path.join(tavro.dir, 'sounds', r5.value)));
  await until(async () => (await page.getAttribute('#cell-5', 'aria-label')).includes('titled TADA'), { what: 'cell 5 redrawn' });

  // Into the inspector of a titled sound button: the file is chosen, the title stays.
  await page.click('#cell-6');
  await page.waitForSelector('#sound-drop');
  await drop_file('#sound-drop', 'My Clip!.wav', wav_bytes());
  await until(async () => /_My_Clip_\.wav$/.test((await grid())['6']?.value ?? ''), { what: 'cell 6 has the clip' });
  assert.equal((await grid())['6'].title, 'Intro');
  const picked = (await grid())['6'].value;
  await until(async () => (await page.inputValue('#f-value')) === picked, { what: 'the picker shows the new file' });
  assert.ok((await page.$$eval('#f-value option', (os) => os.map((o) => o.value))).includes(r5.value),
    'the library lists the earlier upload');
});

test('recording onto a button counts down and lands as REC', async () => {
  await page.click('#cell-2');
  await page.waitForSelector('#f-record');

  // The server takes 1 to 60 seconds; the page refuses others before asking.
  for (const bad of ['0', '61', '2.5']) {
    await page.fill('#f-rec-seconds', bad);
    await page.click('#f-record');
    await until(async () => (await page.textContent('#f-rec-status')) === 'Choose 1 to 60 seconds.', { what: `refusal of ${bad}` });
  }

  await page.fill('#f-rec-seconds', '2');
  await page.click('#f-record');
  await until(async () => /Recording… [12] s left/.test(await page.textContent('#f-rec-status')), { what: 'the countdown' });
  await until(async () => (await page.inputValue('#f-title')) === 'REC', { ms: 20000, what: 'the REC title' });
  assert.match(await page.textContent('#f-rec-status'), /Recorded 2 s onto button 3/);
  const rec = (await grid())['2'];
  assert.match(rec.value, /^rec_[0-9a-f]{6}\.wav$/);
  // Two seconds of 16-bit mono at 44100 Hz behind the 44-byte header.
  assert.equal(fs.statSync(path.join(tavro.dir, 'sounds', rec.value)).size, 44 + 2 * 44100 * 2);
  assert.ok((await page.getAttribute('#cell-2', 'aria-label')).includes('titled REC'));
  assert.deepEqual(browser.errors, []);
});
