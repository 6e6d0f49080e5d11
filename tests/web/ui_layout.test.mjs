// The editor's layout at the window's size and at a common laptop size, against the stub
// server with a virtual deck: the deck, the inspector and the actions list in view together;
// the inspector comes into view when a button is chosen; an action dragged from the list
// lands in a multi action's steps; the virtual deck sits beside the editor, not under the
// grid; a created page opens under the name typed, and can be renamed and moved.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { open_browser, start_stub, open_ui, until } from './harness.mjs';

const SIZES = [
  { width: 1280, height: 850 },
  { width: 1440, height: 900 },
];
const CONFIG = { main: { 10: { type: 'multi', value: 'sync', title: 'Stream', actions: [{ type: 'delay', value: '300' }] } } };

let stub;

before(async () => {
  stub = await start_stub({ config: CONFIG, virtual_deck: true });
});

after(async () => {
  await stub?.stop();
});

// The part of an element inside the window, below the sticky top bar: { top, bottom } or null.
function visible_part(page, selector) {
  return page.$eval(selector, (el) => {
    const r = el.getBoundingClientRect();
    const top = Math.max(r.top, document.querySelector('.topbar').getBoundingClientRect().bottom);
    const bottom = Math.min(r.bottom, window.innerHeight);
    return bottom - top >= Math.min(40, r.height) ? { top, bottom } : null;
  });
}

for (const size of SIZES) {
  test(`at ${size.width} x ${size.height} the deck, the inspector and the actions are in view together`, async () => {
    const browser = await open_browser(size);
    try {
      const page = await browser.page();
      await open_ui(page, stub.base);
      await until(() => page.isVisible('#vdeck-screen'), { what: 'the virtual deck' });
      for (const selector of ['#deck', '#inspector-heading', '#toolbox-heading', '#vdeck-screen'])
        assert.ok(await visible_part(page, selector), `${selector} in view`);
      // Beside the editor: the virtual deck does not push the inspector down.
      const deck = await page.locator('#deck').boundingBox();
      const vdeck = await page.locator('#vdeck-screen').boundingBox();
      assert.ok(vdeck.x + vdeck.width <= deck.x, 'the virtual deck left of the deck');

      // Each button brings its inspector into view, also from a page scrolled away.
      for (let n = 0; n < 15; n++) {
        if (n === 7) await page.evaluate(() => window.scrollTo(0, document.body.scrollHeight));
        await page.locator(`#cell-${n}`).click();
        await until(() => page.evaluate(() => window.tavro.selected), { what: `button ${n + 1} chosen` });
        await until(async () => (await visible_part(page, '#inspector-heading')) !== null,
          { what: `the inspector of button ${n + 1} in view` });
        assert.match(await page.textContent('#inspector-heading'), new RegExp(`Button ${n + 1}\\b`));
      }

      // A drag from the actions list into the multi action's steps adds the step.
      await page.locator('#cell-10').click();
      await until(() => page.isVisible('ol.steps'), { what: 'the steps' });
      const before_count = (await stub.state()).pages.main['10'].actions.length;
      await page.dragAndDrop('.tool[data-type="hotkey"]', 'ol.steps');
      await until(async () => (await stub.state()).pages.main['10'].actions.length === before_count + 1,
        { what: 'the dropped step saved' });
      assert.equal((await stub.state()).pages.main['10'].actions.at(-1).type, 'hotkey');
      assert.ok(await visible_part(page, '#toolbox-heading'), 'the actions list stays in view');
      assert.deepEqual(browser.errors, []);
    } finally {
      await browser.close();
    }
  });
}

test('a created page opens under its name, so that the next drop lands on it; it can be renamed and moved', async () => {
  const browser = await open_browser(SIZES[0]);
  try {
    const page = await browser.page();
    await open_ui(page, stub.base);
    await page.fill('#new-page-name', 'Stream');
    await page.click('#create-page');
    const id = await until(async () => Object.keys((await stub.state()).pages).find((p) => p.startsWith('pg_stream_')),
      { what: 'the page created' });
    await until(async () => (await stub.state()).current === id, { what: 'the page opened' });
    await until(() => page.evaluate((id) => window.tavro.page === id, id), { what: 'the page shown' });
    await page.dragAndDrop('.tool[data-type="clock"]', '#cell-3');
    await until(async () => (await stub.state()).pages[id]['3']?.type === 'clock', { what: 'dropped on the new page' });
    assert.equal((await stub.state()).pages.main['3']?.type, undefined);
    assert.equal((await page.textContent('#page-name')).trim(), 'Stream');

    // Renamed and moved from the sidebar, and both undone.
    const other = await page.evaluate(async () => {
      await window.tavro.create_page('Games');
      return window.tavro.pages.at(-1);
    });
    const labels = () => page.$$eval('#page-list .page-open', (bs) => bs.map((b) => b.textContent.trim()));
    await until(async () => (await labels()).join() === 'Main,Stream,Games', { what: 'the new page listed' });
    await page.click(`.page-rename-btn[data-page="${id}"]`);
    await page.fill(`.page-rename[data-page="${id}"]`, 'Live Show');
    await page.press(`.page-rename[data-page="${id}"]`, 'Enter');
    await until(async () => (await labels()).join() === 'Main,Live Show,Games', { what: 'renamed' });
    assert.equal((await stub.state()).names[id], 'Live Show');
    await page.hover(`.page-open[data-page="${other}"]`);
    await page.click(`.page-up[data-page="${other}"]`);
    await until(async () => (await labels()).join() === 'Main,Games,Live Show', { what: 'moved up' });
    await page.click('#undo');
    await until(async () => (await labels()).join() === 'Main,Live Show,Games', { what: 'the move undone' });
    await page.click('#undo');
    await until(async () => (await labels()).join() === 'Main,Stream,Games', { what: 'the name undone' });
    await page.click('#redo');
    await until(async () => (await labels()).join() === 'Main,Live Show,Games', { what: 'the name again' });
    assert.deepEqual(browser.errors, []);
  } finally {
    await browser.close();
  }
});
