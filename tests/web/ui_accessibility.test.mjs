// Keyboard and screen-reader use of the editor: every control is reached with Tab, and
// every control has a name in chromium's accessibility tree.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { open_browser, start_stub, open_ui, until } from './harness.mjs';

const CONFIG = {
  main: {
    0: { type: 'multi', value: 'sync', actions: [{ type: 'hotkey', value: 'ctrl+c' }, { type: 'delay', value: '100' }] },
    1: { type: 'soundboard', value: 'boom.wav', volume: 80, loop: true, id: 'boom' },
    2: { type: 'folder', value: '' },
  },
  pg_other_1a2b: {},
};

const CONTROL_ROLES = new Set(['button', 'textbox', 'combobox', 'checkbox', 'radio', 'link',
  'spinbutton', 'searchbox', 'slider', 'listbox', 'ColorWell', 'switch', 'menuitem', 'tab']);

let stub;
let browser;
let page;

before(async () => {
  stub = await start_stub({ config: CONFIG });
  browser = await open_browser();
  page = await browser.page();
  await open_ui(page, stub.base);
});

after(async () => {
  await browser?.close();
  await stub?.stop();
});

// Tab through the page and return the ids (or descriptions) of the elements reached.
async function tab_walk(limit = 250) {
  await page.evaluate(() => document.activeElement && document.activeElement.blur());
  await page.focus('body');
  const seen = new Set();
  for (let i = 0; i < limit; i++) {
    await page.keyboard.press('Tab');
    const key = await page.evaluate(() => {
      const el = document.activeElement;
      if (!el || el === document.body) return null;
      if (!el.dataset.walk) el.dataset.walk = String(Math.random());
      return el.dataset.walk;
    });
    if (key === null) continue;
    if (seen.has(key)) break; // wrapped around
    seen.add(key);
  }
  return seen;
}

// Every visible control that a user could operate.
async function visible_controls() {
  return page.evaluate(() => {
    const sel = 'button, input, select, textarea, a[href], summary, [tabindex="0"]';
    return Array.from(document.querySelectorAll(sel)).filter((el) => {
      if (el.disabled) return false;
      if (el.closest('[inert]')) return false;
      // A file input is drawn by its label; it counts where its label shows.
      const box = el.type === 'file' ? el.parentElement : el;
      return box.offsetParent !== null && getComputedStyle(box).visibility !== 'hidden';
    }).map((el) => ({
      walk: el.dataset.walk || null,
      radio: el.type === 'radio' ? el.name : null,
      what: `${el.tagName.toLowerCase()}#${el.id || ''}.${el.className || ''} "${(el.textContent || el.getAttribute('aria-label') || '').trim().slice(0, 40)}"`,
    }));
  });
}

async function named_controls() {
  const cdp = await browser.context.newCDPSession(page);
  const { nodes } = await cdp.send('Accessibility.getFullAXTree');
  await cdp.detach();
  return nodes.filter((n) => !n.ignored && n.role && CONTROL_ROLES.has(n.role.value))
    .map((n) => ({ role: n.role.value, name: (n.name && n.name.value) || '' }));
}

async function check_view(label) {
  const reached = await tab_walk();
  const controls = await visible_controls();
  // Tab enters a group of radio buttons once; the arrow keys move inside it.
  const groups = new Set(controls.filter((c) => c.radio && c.walk && reached.has(c.walk)).map((c) => c.radio));
  const missed = controls.filter((c) => !(c.walk && reached.has(c.walk)) && !(c.radio && groups.has(c.radio)))
    .map((c) => c.what);
  assert.deepEqual(missed, [], `${label}: controls not reachable with Tab`);
  const unnamed = (await named_controls()).filter((n) => !n.name.trim());
  assert.deepEqual(unnamed, [], `${label}: controls without a name`);
  return controls.length;
}

test('every control of the main view, the multi inspector and its step is reachable and named', async () => {
  await page.click('#cell-0');
  await until(async () => page.isVisible('#add-step'));
  await page.click('details.assets summary');
  const n = await check_view('multi inspector');
  assert.ok(n > 60, `only ${n} controls found`);

  await page.click('button[aria-label="Edit step 1"]');
  await until(async () => page.isVisible('#capture-keys'));
  await check_view('step inspector');
});

test('the sound and folder inspectors are reachable and named', async () => {
  await page.click('#cell-1');
  await until(async () => page.isVisible('#f-loop-key'));
  await check_view('sound inspector');
  await page.click('#cell-2');
  await until(async () => (await page.$eval('#f-value', (el) => el.tagName)) === 'SELECT');
  await check_view('folder inspector');
});

test('the cells are named by their place and action', async () => {
  const names = (await named_controls()).map((n) => n.name);
  for (let i = 1; i <= 15; i++) {
    assert.ok(names.some((x) => x.startsWith(`Button ${i}:`)), `button ${i} has no name`);
  }
  assert.ok(names.includes('Button 1: Multi action'), names.join(' | '));
  assert.ok(names.includes('Button 3: Folder'), names.join(' | '));
  assert.ok(names.includes('Button 4: empty'));
});

test('arrow keys move between cells and Enter opens the inspector', async () => {
  await page.focus('#cell-0');
  await page.keyboard.press('ArrowRight');
  await page.keyboard.press('ArrowDown');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'cell-6');
  await page.keyboard.press('Enter');
  assert.equal(await page.evaluate(() => window.tavro.selected), '6');
  // The toolbox gives the selected button its action without a mouse.
  await page.focus('.tool[data-type="clock"]');
  await page.keyboard.press('Enter');
  await until(async () => (await stub.state()).pages.main['6']?.type === 'clock', { what: 'action from the keyboard' });
});

test('the settings dialog is reachable and named, and Escape closes it', async () => {
  await page.click('#open-settings');
  await until(async () => page.isVisible('#settings'));
  await until(() => page.evaluate(() => document.activeElement.id === 'settings-close'), { what: 'focus in the dialog' });
  const names = await named_controls();
  assert.ok(names.every((n) => n.name.trim()), JSON.stringify(names.filter((n) => !n.name.trim())));
  await page.keyboard.press('Escape');
  await until(async () => !(await page.isVisible('#settings')));
});
