// The Discord panel of the settings in chromium, against the Discord link with its
// stand-ins (discord_ui_host): authorising, the error texts in words, the live mute state
// on the cells and the panel, and logging out.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { BINARY_DIR, api_fetch, open_browser, open_ui, temp_dir, until, use_token } from './harness.mjs';
import { read_api_token } from '../support/api_token.mjs';

const HOST = process.env.DISCORD_UI_HOST || path.join(BINARY_DIR, 'tests/discord/discord_ui_host');

let host;
let base;
let browser;
let page;

function start_host() {
  const data = temp_dir('tavro-discord-ui-');
  fs.writeFileSync(path.join(data, 'config.json'), JSON.stringify({
    main: { 0: { type: 'sys_discord_mute' }, 1: { type: 'sys_discord_deaf' } },
  }));
  const child = spawn(HOST, ['--base', BINARY_DIR, '--data', data], { stdio: ['pipe', 'pipe', 'pipe'] });
  let out = '';
  child.stdout.on('data', (c) => { out += c.toString(); });
  child.stderr.on('data', (c) => { out += c.toString(); });
  return {
    data,
    child,
    async port() {
      const m = await until(() => /PORT (\d+)/.exec(out), { what: 'host port' });
      return Number(m[1]);
    },
    async send(line) {
      const before_len = out.length;
      child.stdin.write(`${line}\n`);
      await until(() => out.slice(before_len).includes('OK '), { what: `host "${line}"` });
    },
    log: () => out,
    async stop() {
      child.stdin.end('quit\n');
      await new Promise((r) => (child.exitCode !== null ? r() : child.on('exit', r)));
      fs.rmSync(data, { recursive: true, force: true });
    },
  };
}

before(async () => {
  host = start_host();
  base = `http://127.0.0.1:${await host.port()}`;
  use_token(base, read_api_token(host.data));
  browser = await open_browser();
  page = await browser.page();
  await open_ui(page, base);
  await page.click('#open-settings');
  await page.waitForSelector('#discord-status');
});

after(async () => {
  await browser?.close();
  await host?.stop();
});

const status = async () => (await page.textContent('#discord-status')).trim();

test('a refused exchange is explained, with the redirect to check', async () => {
  assert.equal(await status(), 'Not authorised');
  await host.send('token 400');
  await page.fill('#discord-client-id', '1234567890123456789');
  await page.fill('#discord-secret', 'wrong-secret');
  await page.click('#discord-authorise');
  await page.waitForSelector('#discord-error:not([style*="display: none"])');
  const text = await page.textContent('#discord-error');
  assert.match(text, /HTTP 400/);
  assert.match(text, /http:\/\/127\.0\.0\.1/);
  assert.equal(await status(), 'Not authorised');
});

test('authorising waits for approval, then the status turns and mute shows live', async () => {
  await host.send('token grant');
  await page.fill('#discord-secret', 'right-secret');
  await page.click('#discord-authorise');
  assert.match(await page.textContent('#discord-waiting', { timeout: 2000 }), /Approve in Discord/);
  assert.equal(await page.isVisible('#discord-waiting'), true);
  await until(async () => (await status()).startsWith('Authorised'), { what: 'authorised status' });
  assert.equal(await page.isVisible('#discord-error'), false);
  assert.equal(await page.inputValue('#discord-secret'), '', 'the secret is not kept in the form');
  // The secret went to the token endpoint only: not into the token file.
  const token_file = fs.readFileSync(path.join(host.data, 'discord_tokens.json'), 'utf8');
  assert.ok(!token_file.includes('right-secret'));

  // Once the loop follows the new token, a mute made in Discord reaches the cell within
  // about a second.
  await until(async () => (await (await api_fetch(base, '/api/grid')).json()).discord_authorized,
    { ms: 15000, what: 'the loop following' });
  await page.click('#settings-close');
  const face = () => page.getAttribute('#cell-0 .face-img', 'src');
  await until(async () => (await face()) === '/static/uploads/def_discord_unmute.png', { what: 'unmuted face' });
  const t0 = Date.now();
  await host.send('voice 1 0');
  await until(async () => (await face()) === '/static/uploads/def_discord_mute.png', { ms: 3000, what: 'muted face' });
  assert.ok(Date.now() - t0 < 2000, `mute took ${Date.now() - t0} ms`);
});

test('logging out turns the status back', async () => {
  await page.click('#open-settings');
  await page.click('#discord-logout');
  await until(async () => (await status()) === 'Not authorised', { what: 'logged out status' });
  assert.equal(fs.existsSync(path.join(host.data, 'discord_tokens.json')), false);
});
