// The crash loop: Tavro is killed (SIGKILL) at a random moment during a stream of saves and
// started again, N times. After every kill config.json must parse and hold one of the states
// that were saved: each stream's slot holds its last acknowledged value or the one in
// flight, acknowledged pages are there, and nothing else changed.
import fs from 'node:fs';
import path from 'node:path';
import { api, sleep, start_tavro } from './processes.mjs';
import { canonical } from './checks.mjs';

const SLOT_A = '5';
const SLOT_B = '6';

// One stream of saves, one request at a time, until `stop()` is true.
async function save_stream(name, slot, stop, { create_every = 0, page_name = name } = {}) {
  const s = { acked: null, inflight: null, created: [], creating: null, saves: 0 };
  for (let n = 0; !stop(); n++) {
    if (create_every && n % create_every === create_every - 1) {
      s.creating = `${page_name}${n}`;
      const r = await api('/api/pages/create', { name: s.creating }, { ms: 5000 }).catch(() => null);
      if (!r) break;
      if (r.json?.success) s.created.push(r.json.page_id);
      s.creating = null;
    } else {
      s.inflight = `${name}${n}`;
      const r = await api('/api/update', {
        id: slot, payload: { type: 'delay', value: '5', title: s.inflight, color: '#123456' },
      }, { ms: 5000 }).catch(() => null);
      if (!r) break;
      if (r.json?.success) s.acked = s.inflight;
      s.inflight = null;
    }
    s.saves += 1;
  }
  return s;
}

function without(config, slots, pages) {
  const copy = JSON.parse(JSON.stringify(config));
  // A created page comes with its name.
  for (const p of pages) {
    delete copy[p];
    if (copy._page_names) delete copy._page_names[p];
  }
  for (const s of slots) delete copy.main?.[s];
  return copy;
}

function check_after_kill(i, base, file, a, b, fail) {
  const title = (slot) => file.main?.[slot]?.title;
  for (const [slot, s] of [[SLOT_A, a], [SLOT_B, b]]) {
    const allowed = [s.acked ?? base.main?.[slot]?.title, s.inflight].filter((t) => t != null);
    if (!allowed.includes(title(slot))) {
      fail(`kill ${i}: slot ${slot} holds ${JSON.stringify(title(slot))}, not one of the saved ${JSON.stringify(allowed)}`);
    }
  }
  const base_pages = new Set(Object.keys(base));
  const new_pages = Object.keys(file).filter((k) => !base_pages.has(k));
  for (const p of b.created) {
    if (!(p in file)) fail(`kill ${i}: page ${p} was created and acknowledged but is not in config.json`);
  }
  for (const p of new_pages) {
    const in_flight = b.creating && p.startsWith(`pg_${b.creating.toLowerCase()}_`);
    if (!b.created.includes(p) && !in_flight) fail(`kill ${i}: config.json holds page ${p} that nobody created`);
  }
  for (const p of base_pages) if (!(p in file)) fail(`kill ${i}: page ${p} vanished from config.json`);
  if (canonical(without(file, [SLOT_A, SLOT_B], new_pages)) !== canonical(without(base, [SLOT_A, SLOT_B], []))) {
    fail(`kill ${i}: config.json changed beyond the saves in flight`);
  }
}

export async function crash_loop({ n, run, log, rand, fail, out_dir }) {
  const config_file = path.join(run.dir, 'config.json');
  let base = JSON.parse(fs.readFileSync(config_file, 'utf8'));
  const figures = { kills: 0, saves: 0, ready_ms: [], leftover_tmp: 0 };
  for (let i = 1; i <= n; i++) {
    let tavro;
    try {
      tavro = await start_tavro(run, log, { ready_ms: 15000 });
    } catch (e) {
      fail(`crash loop start ${i}: ${e.message}`);
      return figures;
    }
    figures.ready_ms.push(tavro.ready_ms);
    // The restarted program shows what the file holds.
    const shown = (await api('/api/grid').catch(() => ({}))).json;
    if (!shown || shown.page !== 'main') {
      fail(`crash loop start ${i}: /api/grid did not show page main after the restart`);
    } else if (canonical(shown.grid) !== canonical(base.main)) {
      fail(`crash loop start ${i}: page main after the restart differs from config.json`);
    }
    let stopped = false;
    const stop = () => stopped;
    const streams = Promise.all([
      save_stream(`K${i}A`, SLOT_A, stop),
      save_stream(`Žluť${i}B`, SLOT_B, stop, { create_every: 4, page_name: `crash${i}x` }),
    ]);
    await sleep(rand.between(30, 400));
    await tavro.kill('SIGKILL');
    stopped = true;
    const [a, b] = await streams;
    figures.kills += 1;
    figures.saves += a.saves + b.saves;
    if (fs.existsSync(`${config_file}.tmp`)) figures.leftover_tmp += 1;
    const text = fs.readFileSync(config_file, 'utf8');
    let file;
    try {
      file = JSON.parse(text);
    } catch (e) {
      fs.writeFileSync(path.join(out_dir, `torn-config-${i}.json`), text);
      fail(`kill ${i}: config.json does not parse (${e.message}); kept as torn-config-${i}.json`);
      return figures;
    }
    check_after_kill(i, base, file, a, b, fail);
    base = file;
  }
  return figures;
}
