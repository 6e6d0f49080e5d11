// The real tavro with its virtual deck and the stand-in Discord client (FakeDiscord): a
// mute or deafen made in Discord reaches the deck's screen and the page.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { BINARY_DIR, open_browser, start_tavro, open_ui, until, get } from './harness.mjs';

const FAKE = process.env.FAKE_DISCORD || path.join(BINARY_DIR, 'tests/discord/FakeDiscord');

let tavro;
let discord;
let browser;
let page;
let out = '';

before(async () => {
  tavro = await start_tavro({
    config: { main: { 0: { type: 'sys_discord_mute' }, 1: { type: 'sys_discord_deaf' } } },
  });
  fs.writeFileSync(path.join(tavro.dir, 'discord_tokens.json'),
    JSON.stringify({ access_token: 'deck-test-token', token_type: 'Bearer' }));
  discord = spawn(FAKE, [], {
    env: { ...process.env, XDG_RUNTIME_DIR: path.join(tavro.dir, 'run') },
    stdio: ['pipe', 'pipe', 'pipe'],
  });
  discord.stdout.on('data', (c) => { out += c.toString(); });
  await until(() => out.includes('READY'), { what: 'stand-in listening' });
  browser = await open_browser();
  page = await browser.page();
});

after(async () => {
  await browser?.close();
  if (discord) {
    discord.stdin.end('quit\n');
    await new Promise((r) => (discord.exitCode !== null ? r() : discord.on('exit', r)));
  }
  if (tavro) {
    if (process.env.TAVRO_TEST_LOG) console.log(tavro.log());
    await tavro.stop();
  }
});

async function send(line) {
  const from = out.length;
  discord.stdin.write(`${line}\n`);
  await until(() => out.slice(from).includes('OK '), { what: line });
}

// Mean difference per colour channel between a cell of the deck's screen and a picture,
// inside the cell where the picture is opaque.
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
    g.drawImage(screen, 10 + (slot % 5) * 95, 20 + Math.floor(slot / 5) * 95, 85, 85, 0, 0, 85, 85);
    const deck = g.getImageData(0, 0, 85, 85).data;
    g.clearRect(0, 0, 85, 85);
    g.drawImage(await load(picture), 0, 0, 85, 85);
    const ref = g.getImageData(0, 0, 85, 85).data;
    let sum = 0;
    let n = 0;
    for (let y = 14; y < 71; y++) {
      for (let x = 14; x < 71; x++) {
        const i = (y * 85 + x) * 4;
        if (ref[i + 3] < 255) continue;
        for (let c = 0; c < 3; c++) sum += Math.abs(deck[i + c] - ref[i + c]);
        n += 3;
      }
    }
    return n ? sum / n : 255;
  }, { slot, picture });
}

const shows = (slot, name) => async () => (await cell_difference(slot, `/static/uploads/${name}`)) < 12;
const face = (slot) => page.getAttribute(`#cell-${slot} .face-img`, 'src');

test('a mute and a deafen made in Discord reach the deck and the page', async () => {
  // The loop finds the token, connects to the stand-in and follows it.
  await until(async () => (await get(tavro.base, '/api/grid')).discord_authorized,
    { ms: 20000, what: 'the Discord loop following' });
  await open_ui(page, tavro.base);
  await until(shows(0, 'def_discord_unmute.png'), { ms: 15000, what: 'unmuted cell on the deck' });

  const t0 = Date.now();
  await send('voice 1 0');
  await until(async () => (await face(0)) === '/static/uploads/def_discord_mute.png', { ms: 3000, what: 'muted face in the page' });
  const page_ms = Date.now() - t0;
  await until(shows(0, 'def_discord_mute.png'), { ms: 15000, what: 'muted cell on the deck' });
  assert.ok(page_ms < 2000, `the page followed after ${page_ms} ms`);

  await send('voice 1 1');
  await until(shows(1, 'def_discord_deaf.png'), { ms: 15000, what: 'deafened cell on the deck' });
  await until(async () => (await face(1)) === '/static/uploads/def_discord_deaf.png', { what: 'deafened face in the page' });
});
