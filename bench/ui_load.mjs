// bench/ui_load: time from navigation to the grid drawn, in chromium, with a configuration
// of 50 full pages. The page marks the frame that paints its first grid ("tavro-grid-drawn");
// the figure is that mark's time from the start of the navigation.
//   node bench/ui_load.mjs [runs]      (tavro from TAVRO_EXE or the build; else the stub)
import {
  open_browser, start_stub, start_tavro, tavro_executable, port_5000_free, until, ui_url,
} from '../tests/web/harness.mjs';

const RUNS = Number(process.argv[2] || 20);
const TYPES = ['hotkey', 'url', 'open', 'multi', 'folder', 'clock', 'stats', 'weather', 'spotify',
  'sys_vol_up', 'sys_mute', 'soundboard', 'delay', 'sys_discord_mute', 'spot_play'];

function config() {
  const c = {};
  for (let p = 0; p < 50; p++) {
    const id = p === 0 ? 'main' : `pg_page_${String(p).padStart(2, '0')}_${(4096 + p).toString(16)}`;
    const grid = {};
    for (let s = 0; s < 15; s++) {
      const type = TYPES[(s + p) % TYPES.length];
      grid[String(s)] = {
        type, value: type === 'multi' ? 'sync' : `value ${p}.${s}`, title: `P${p} B${s}`,
        color: `#${((p * 15 + s) * 2654435761 % 0xffffff).toString(16).padStart(6, '0')}`,
        ...(type === 'multi' ? { actions: [{ type: 'hotkey', value: 'ctrl+c' }, { type: 'delay', value: '50' }] } : {}),
      };
    }
    c[id] = grid;
  }
  return c;
}

const pct = (xs, q) => xs[Math.min(xs.length - 1, Math.floor(q * xs.length))];

const use_tavro = tavro_executable() && (await port_5000_free()) && process.env.TAVRO_BENCH_STUB !== '1';
const server = use_tavro ? await start_tavro({ config: config(), virtual_deck: false }) : await start_stub({ config: config() });
const browser = await open_browser();
try {
  const times = [];
  let cold = null;
  for (let i = 0; i < RUNS + 1; i++) {
    const page = await browser.context.newPage();
    // The first load takes the session (the token address answers with a redirect); the
    // timed ones open the UI as a reload does.
    await page.goto(i === 0 ? ui_url(server.base) : `${server.base}/`);
    const t = await until(() => page.evaluate(() => {
      const m = performance.getEntriesByName('tavro-grid-drawn')[0];
      return m ? m.startTime : null;
    }), { ms: 20000, step: 10, what: 'grid drawn' });
    if (i === 0) {
      cold = t;
      // The page list comes on its own request, which may end after the grid is drawn.
      await until(() => page.evaluate(() => window.tavro.pages.length === 50), { what: 'the 50 pages listed' });
    } else {
      times.push(t);
    }
    await page.close();
  }
  times.sort((a, b) => a - b);
  console.log(`ui_load_backend: ${use_tavro ? 'tavro' : 'stub server'}`);
  console.log('ui_load_pages: 50 pages');
  console.log(`ui_load_first: ${cold.toFixed(1)} ms`);
  console.log(`ui_load_p50: ${pct(times, 0.5).toFixed(1)} ms`);
  console.log(`ui_load_p90: ${pct(times, 0.9).toFixed(1)} ms`);
  console.log(`ui_load_max: ${times[times.length - 1].toFixed(1)} ms`);
} finally {
  await browser.close();
  await server.stop();
}
