// The soak: a real Tavro with a simulated deck under a steady mixed load for a while, with
// optional replug and crash loops, checked at the end. Run it through scripts/soak, which
// gives it a private network namespace so that Tavro's own port 5000 is never shared.
//   node tests/node/soak.mjs DURATION [--replug N] [--crash-loop N] [--out DIR] [--seed S] [--keep]
// DURATION: seconds, or a number with s, m or h. Figures, a CSV and an SVG chart go to
// DIR (default build/soak); the exit code is 1 when a check failed, 2 on a bad command line.
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { Clients } from './soak/channel.mjs';
import { check_channel, check_config_against_api, check_raw_lines, check_touches } from './soak/checks.mjs';
import { crash_loop } from './soak/crash.mjs';
import { start_display } from './soak/display.mjs';
import { Load, rng, soak_config, wait_redrawn } from './soak/load.mjs';
import { write_csv, write_svg } from './soak/plot.mjs';
import { BASE, plug_deck, prepare_run_dir, proc_figures, sleep, start_tavro } from './soak/processes.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const SOURCE_DIR = process.env.TAVRO_SOURCE_DIR || path.resolve(here, '../..');
const BINARY_DIR = process.env.TAVRO_BINARY_DIR || path.join(SOURCE_DIR, 'build/debug');

function usage(message) {
  console.error(`soak: ${message}`);
  console.error('usage: soak DURATION [--replug N] [--crash-loop N] [--out DIR] [--seed S] [--keep]');
  process.exit(2);
}

function parse_args(argv) {
  const o = { replug: 0, crash_loop: 0, out: path.join(SOURCE_DIR, 'build/soak'), seed: Date.now() % 1e9, keep: false };
  const rest = [];
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i];
    const value = () => {
      if (i + 1 >= argv.length) usage(`${a} needs a value`);
      return argv[++i];
    };
    const count = (v) => {
      if (!/^\d+$/.test(v)) usage(`${a} takes a whole number, not ${v}`);
      return Number(v);
    };
    if (a === '--replug') o.replug = count(value());
    else if (a === '--crash-loop') o.crash_loop = count(value());
    else if (a === '--out') o.out = path.resolve(value());
    else if (a === '--seed') o.seed = count(value());
    else if (a === '--keep') o.keep = true;
    else if (a.startsWith('--')) usage(`unknown option ${a}`);
    else rest.push(a);
  }
  if (rest.length !== 1) usage('one DURATION is needed');
  const m = /^(\d+(?:\.\d+)?)([smh]?)$/.exec(rest[0]);
  if (!m) usage(`DURATION ${rest[0]} is not a number of seconds (or with s, m, h)`);
  o.duration_s = Number(m[1]) * { '': 1, s: 1, m: 60, h: 3600 }[m[2]];
  return o;
}

function find(candidates, what) {
  const f = candidates.filter(Boolean).find((c) => fs.existsSync(c));
  if (!f) usage(`no ${what} (looked at ${candidates.filter(Boolean).join(', ')}); build it first`);
  return f;
}

async function port_5000_answers() {
  try {
    await fetch(`${BASE}/api/ping`, { signal: AbortSignal.timeout(1000) });
    return true;
  } catch {
    return false;
  }
}

const max = (xs) => (xs.length ? Math.max(...xs) : null);
const mib = (kb) => (kb / 1024).toFixed(1);

async function main() {
  const o = parse_args(process.argv.slice(2));
  const exe = find([process.env.TAVRO_EXE, path.join(BINARY_DIR, 'tavro')], 'tavro executable');
  const simulator = find([process.env.TAVRO_SIM, path.join(BINARY_DIR, 'sim', 'tavro-deck-sim')], 'deck simulator');
  if (await port_5000_answers()) usage('something already answers on 127.0.0.1:5000 (run through scripts/soak)');
  fs.mkdirSync(o.out, { recursive: true });
  for (const f of fs.readdirSync(o.out)) fs.rmSync(path.join(o.out, f), { recursive: true, force: true });

  const failures = [];
  const fail = (m) => { failures.push(m); console.log(`[soak] FAIL: ${m}`); };
  const note = (m) => console.log(`[soak] ${m}`);
  const rand = rng(o.seed);
  const log = fs.createWriteStream(path.join(o.out, 'tavro.log'));
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'tavro-soak-'));
  const run = prepare_run_dir({ dir: path.join(work, 'app'), exe, source_dir: SOURCE_DIR, config: soak_config() });
  const deck_options = { simulator, flash_dir: path.join(work, 'deck_flash'), registry_dir: run.registry_dir };
  note(`seed ${o.seed}; ${o.duration_s} s, ${o.replug} replugs, ${o.crash_loop} kills; working in ${work}`);

  const figures = { seed: o.seed, duration_s: o.duration_s };
  const samples = [];
  // Hotkeys land in a real window on a private display when Xvfb is there.
  const window_exe = process.env.TAVRO_X_TEST_WINDOW || path.join(BINARY_DIR, 'tests', 'monitors', 'x_test_window');
  let screen = { display: null, reason: '' };
  try {
    screen = await start_display(window_exe);
    if (screen.display) {
      run.display = screen.display;
      note(`private display ${screen.display}: hotkeys go to a focused test window`);
    } else {
      note(`no private display (${screen.reason}): hotkeys are only counted in action_log.txt`);
    }
  } catch (e) {
    fail(`the private display did not start: ${e.message}`);
    screen = { display: null, reason: e.message };
  }
  let deck = await plug_deck(deck_options);
  let tavro = await start_tavro(run, log);
  figures.start_ms = tavro.ready_ms;
  const clients = new Clients(BASE);
  const load = new Load({ clients, deck, deck_options, rand, fail });
  try {
    await clients.ready();
    const first = await wait_redrawn(deck, deck.plugged_at, 20000);
    if (first.ms === null) throw new Error(`the deck was never drawn: ${JSON.stringify(first.last)}`);
    const images = await load.wait_images(30000);
    if (images.ms === null) throw new Error(`the first images never reached the deck: ${images.missing}`);
    figures.first_draw_ms = first.ms;

    const t0 = Date.now();
    const sample = () => {
      const f = proc_figures(tavro.pid);
      if (f) samples.push({ t: (Date.now() - t0) / 1000, ...f });
    };
    sample();
    const sampler = setInterval(sample, 1000);
    await load.run(o.duration_s * 1000, o.replug, t0);
    deck = load.deck;
    note(`load ended: ${load.taps.length} taps, ${load.edits.length} edits, ${load.switches} switches, ${load.uploads.length} uploads, ${load.raw.length} raw lines`);

    // Let the last transfers and events arrive, then compare.
    const settled_images = await load.wait_images(45000);
    if (settled_images.ms === null) fail(`images still missing on the deck at the end: ${settled_images.missing.join(', ')}`);
    if (!(await clients.settle())) note('the clients were still receiving events after 20 s');
    sample();
    clearInterval(sampler);
    if (!tavro.alive()) fail('tavro ended during the soak');

    const action_log = path.join(run.dir, 'action_log.txt');
    const hotkey_runs = fs.existsSync(action_log)
      ? fs.readFileSync(action_log, 'utf8').split('\n').filter((l) => l.includes('Sending Key')).length : 0;
    let window_presses = null;
    if (screen.display) {
      // The presses are read from the window's output: give the last ones a moment.
      const until = Date.now() + 5000;
      while (screen.counts.presses < hotkey_runs && Date.now() < until) await sleep(100);
      window_presses = screen.counts.presses;
      figures.focus_lost = screen.counts.focus_lost;
      if (!screen.alive()) fail('the test window ended during the soak');
    }
    fs.writeFileSync(path.join(o.out, 'events.jsonl'),
      clients.main.log.map((e) => JSON.stringify({ t: (e.at - t0) / 1000, name: e.name, payload: e.payload })).join('\n'));
    figures.touches = check_touches({ taps: load.taps, log: clients.main.log, hotkey_runs, window_presses }, fail);
    figures.raw = check_raw_lines({ raw: load.raw, replies: clients.main.brightness, steady: (at) => load.steady(at) }, fail);
    figures.channel = check_channel(clients, { edits: load.edits }, fail);
    await check_config_against_api(path.join(run.dir, 'config.json'), fail);
    figures.edits = load.edits.length;
    figures.edit_errors = load.edit_errors;
    figures.uploads = load.uploads.length;
    figures.upload_errors = load.upload_errors;
    if (load.edit_errors) fail(`${load.edit_errors} edits were refused or failed`);
    if (load.upload_errors) fail(`${load.upload_errors} uploads were refused or failed`);
    figures.away_lines = load.away_sent;
    figures.replugs = load.replugs;
  } catch (e) {
    fail(`soak stopped: ${e.stack || e.message}`);
  } finally {
    clients.close();
  }
  const ended = await tavro.kill('SIGTERM');
  if (ended && ended.signal === 'SIGKILL') note('tavro did not end on SIGTERM within 5 s');

  if (o.crash_loop > 0 && failures.length === 0) {
    note(`crash loop: ${o.crash_loop} kills`);
    figures.crash = await crash_loop({ n: o.crash_loop, run, log, rand, fail, out_dir: o.out });
  }
  await load.deck.unplug();
  if (screen.display) await screen.stop();
  log.end();

  write_csv(path.join(o.out, 'samples.csv'), samples);
  write_svg(path.join(o.out, 'soak.svg'), samples, {
    title: `Tavro soak: ${o.duration_s} s, ${o.replug} replugs (seed ${o.seed})`,
    marks: (figures.replugs || []).map((r) => ({ t: r.t })),
  });
  const first = samples[0];
  const last = samples[samples.length - 1];
  if (first && last) {
    figures.rss_kb = { start: first.rss_kb, end: last.rss_kb, max: max(samples.map((s) => s.rss_kb)) };
    figures.threads = { start: first.threads, end: last.threads, max: max(samples.map((s) => s.threads)) };
    figures.open_files = { start: first.fds, end: last.fds, max: max(samples.map((s) => s.fds)) };
  }
  figures.failures = failures;
  fs.writeFileSync(path.join(o.out, 'summary.json'), `${JSON.stringify(figures, null, 2)}\n`);
  if (failures.length === 0 && !o.keep) fs.rmSync(work, { recursive: true, force: true });
  else note(`working folder kept: ${work}`);

  const redraws = (figures.replugs || []).map((r) => r.redraw_ms).filter((v) => v != null);
  const parts = [`${o.duration_s} s`];
  if (o.replug) {
    const over = redraws.filter((ms) => ms > 3000).length;
    parts.push(`${o.replug} replugs (slowest redraw ${max(redraws) ?? '-'} ms, ${over} over the 3000 ms goal)`);
  }
  if (o.crash_loop) parts.push(`${figures.crash?.kills ?? 0} kills`);
  if (first && last) {
    parts.push(`rss ${mib(first.rss_kb)}->${mib(last.rss_kb)} MiB`, `threads ${first.threads}->${last.threads}`,
      `open files ${first.fds}->${last.fds}`);
  }
  console.log(`soak: ${failures.length ? `FAIL (${failures.length} failed checks)` : 'PASS'}: ${parts.join(', ')}; figures in ${o.out}`);
  process.exit(failures.length ? 1 : 0);
}

main().catch((e) => {
  console.error(`soak: ${e.stack || e.message}`);
  process.exit(1);
});
