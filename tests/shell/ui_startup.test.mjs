// "Start with the system" in the settings, against the real tavro: the button writes the
// log-in entry and the page shows the answer, or the failure in words.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { open_browser, start_tavro, port_5000_free, until } from '../web/harness.mjs';

let tavro;
let browser;
after(async () => {
  await browser?.close();
  await tavro?.stop();
});

test('the settings button creates the entry and shows the result', async () => {
  // Another test run's tavro may hold the port for a while.
  await until(port_5000_free, { ms: 120000, what: 'port 5000 free' });
  tavro = await start_tavro({ config: { main: {} }, virtual_deck: false });
  browser = await open_browser();
  const page = await browser.page();
  await page.goto(`${tavro.base}/?token=${tavro.token}`);
  await page.waitForFunction(() => window.tavro && window.tavro.loaded);
  await page.getByRole('button', { name: 'Settings' }).click();
  const result = page.locator('#set-startup-result');

  await page.click('#set-startup-create');
  await page.waitForFunction(() => document.querySelector('#set-startup-result')?.textContent);
  assert.equal(await result.textContent(), 'Hidden startup entry (tavro.desktop) successfully created.');
  const entry = path.join(tavro.dir, 'xdg', 'autostart', 'tavro.desktop');
  assert.match(fs.readFileSync(entry, 'utf8'), /^Exec=".*\/tavro" --hidden$/m);

  // A folder that cannot be made: the page says it failed.
  fs.rmSync(path.dirname(entry), { recursive: true });
  fs.writeFileSync(path.dirname(entry), 'in the way');
  await page.click('#set-startup-create');
  await page.waitForFunction(() => document.querySelector('#set-startup-result')?.classList.contains('error-text'));
  assert.match(await result.textContent(), /^Start with the system: /);
});
