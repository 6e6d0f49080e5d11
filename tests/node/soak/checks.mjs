// The end-of-run checks of a soak: touches against what the deck reported and what ran,
// raw lines against the deck's replies, the three UI clients against each other, and the
// configuration file against what the API reports.
import fs from 'node:fs';
import { api } from './processes.mjs';
import { AWAY_BRIGHTNESS, HOTKEY_SLOT } from './load.mjs';

// Within this long after an accepted touch, a further report may be debounced (the 0.15 s
// window, plus the spread of arrival times at the client).
const DEBOUNCE_SLACK_MS = 250;

// Matches each item of `later` to a distinct earlier item of `earlier` with the same slot,
// in order (a subsequence), no more than `window_ms` before it. Returns the unmatched items
// of `later` and the set of matched indices of `earlier`.
export function match_in_order(earlier, later, window_ms) {
  const used = new Set();
  const unmatched = [];
  let j = 0;
  for (const item of later) {
    while (j < earlier.length && earlier[j].at < item.at - window_ms) j++;
    let k = j;
    while (k < earlier.length && earlier[k].at <= item.at && earlier[k].slot !== item.slot) k++;
    if (k < earlier.length && earlier[k].at <= item.at && earlier[k].slot === item.slot) {
      used.add(k);
      j = k + 1;
    } else {
      unmatched.push(item);
    }
  }
  return { unmatched, used };
}

// taps: what the soak touched; log: the WebSocket client's followed events, in the order
// they arrived; hotkey_runs: the key sends in action_log.txt; window_presses: the key
// presses the focused test window received (null without a display).
export function check_touches({ taps, log, hotkey_runs, window_presses = null }, fail) {
  const reported = [];
  const accepted = [];
  let latest = null;  // the last touch report, until a hardware_touch claims it
  let doubled = 0;
  for (const e of log) {
    if (e.name === 'serial_rx') {
      latest = { at: e.at, slot: Number(e.payload.line.slice('TOUCH:'.length)), accepted: false };
      reported.push(latest);
    } else if (e.name === 'hardware_touch') {
      // The link emits a touch right after the report it accepted, from the same thread.
      if (latest && !latest.accepted && latest.slot === e.payload.id) {
        latest.accepted = true;
        accepted.push({ at: e.at, slot: e.payload.id });
      } else {
        doubled += 1;
      }
    }
  }
  if (doubled) fail(`${doubled} hardware_touch event(s) with no deck report of their own: a touch ran twice`);
  const from_deck = match_in_order(taps, reported, 3000);
  for (const r of from_deck.unmatched.slice(0, 5)) {
    fail(`the deck reported TOUCH:${r.slot} with no tap to match it (a touch delivered twice?)`);
  }
  let last_accepted = -Infinity;
  let lost = 0;
  for (const r of reported) {
    if (r.accepted) last_accepted = r.at;
    else if (r.at - last_accepted >= DEBOUNCE_SLACK_MS) lost += 1;
  }
  if (lost) fail(`${lost} deck touch report(s) outside the debounce window ran no action`);
  const hotkey_touches = accepted.filter((a) => a.slot === HOTKEY_SLOT).length;
  if (hotkey_runs !== hotkey_touches) {
    fail(`${hotkey_touches} hotkey touches were accepted but the key action ran ${hotkey_runs} times`);
  }
  if (window_presses !== null && window_presses !== hotkey_touches) {
    fail(`${hotkey_touches} hotkey touches were accepted but the test window received ${window_presses} key presses`);
  }
  return { taps: taps.length, reported: reported.length, accepted: accepted.length, hotkey_runs, window_presses };
}

// Raw lines: each one sent while the deck was steadily there got its reply; none sent while
// it was away did.
export function check_raw_lines({ raw, replies, steady }, fail) {
  const away_replies = replies.get(AWAY_BRIGHTNESS) || 0;
  if (away_replies) fail(`${away_replies} line(s) queued while the deck was away reached the deck later`);
  const sent = new Map();
  const steady_sent = new Map();
  for (const r of raw) {
    sent.set(r.value, (sent.get(r.value) || 0) + 1);
    if (steady(r.at) && steady(r.at + 2000)) steady_sent.set(r.value, (steady_sent.get(r.value) || 0) + 1);
  }
  let missing = 0;
  let extra = 0;
  for (const [value, n] of sent) {
    const got = replies.get(value) || 0;
    if (got < (steady_sent.get(value) || 0)) missing += (steady_sent.get(value) || 0) - got;
    if (got > n) extra += got - n;
  }
  if (missing) fail(`${missing} raw line(s) sent while the deck was connected got no reply`);
  if (extra) fail(`${extra} raw line(s) were answered more often than they were sent`);
  return { sent: raw.length, answered: [...replies.entries()].filter(([v]) => v !== AWAY_BRIGHTNESS).reduce((a, [, n]) => a + n, 0) };
}

export function check_channel(clients, { edits }, fail) {
  for (const c of clients.all) {
    if (c.disconnects.length) fail(`the ${c.mode} client was disconnected ${c.disconnects.length} time(s): ${c.disconnects[0].reason}`);
  }
  const up = clients.all.find((c) => c.mode === 'upgraded');
  if (up.transport() !== 'websocket') fail(`the upgraded client is on ${up.transport()}, not websocket`);
  const poll = clients.all.find((c) => c.mode === 'polling');
  if (poll.transport() !== 'polling') fail(`the polling client is on ${poll.transport()}`);
  const diff = clients.differences();
  if (diff.length) {
    fail(`the clients did not see the same events (${diff.length} differ), e.g. ${JSON.stringify(diff[0])}`);
  }
  const titles = new Set(clients.main.log.filter((e) => e.name === 'grid_updated').map((e) => e.payload?.payload?.title));
  const unseen = edits.filter((e) => !titles.has(e.title));
  if (unseen.length) fail(`${unseen.length} acknowledged edit(s) never showed as grid_updated, e.g. ${unseen[0].title}`);
  // A transfer of the first redraw may have started before the clients joined: its end,
  // ahead of every start this client saw, is not counted.
  const transfers = clients.main.log.filter((e) => e.name === 'sync_start' || e.name === 'sync_end');
  const first_start = transfers.findIndex((e) => e.name === 'sync_start');
  const counted = first_start < 0 ? transfers : transfers.slice(first_start);
  const starts = counted.filter((e) => e.name === 'sync_start').length;
  const ends = counted.filter((e) => e.name === 'sync_end').length;
  if (starts !== ends) fail(`${starts} image transfers started but ${ends} ended`);
  return { events: clients.all.map((c) => c.total), transfers: starts };
}

// Objects compared whatever the order of their keys.
export function canonical(v) {
  if (Array.isArray(v)) return `[${v.map(canonical).join(',')}]`;
  if (v && typeof v === 'object') {
    return `{${Object.keys(v).sort().map((k) => `${JSON.stringify(k)}:${canonical(v[k])}`).join(',')}}`;
  }
  return JSON.stringify(v);
}

// config.json against the API: the same pages, each with the same grid. Visits every page
// (a switch saves nothing).
export async function check_config_against_api(config_file, fail) {
  let file;
  try {
    file = JSON.parse(fs.readFileSync(config_file, 'utf8'));
  } catch (e) {
    fail(`config.json does not parse at the end: ${e.message}`);
    return;
  }
  const file_pages = Object.keys(file).filter((k) => !k.startsWith('_')).sort();
  const api_pages = [...(await api('/api/pages/all')).json.pages].sort();
  if (canonical(file_pages) !== canonical(api_pages)) {
    fail(`config.json holds pages ${JSON.stringify(file_pages)} but the API lists ${JSON.stringify(api_pages)}`);
  }
  for (const page of api_pages) {
    await api('/api/pages/switch', { page_id: page });
    const shown = (await api('/api/grid')).json;
    if (shown.page !== page) {
      fail(`could not switch to page ${page} to compare it`);
    } else if (canonical(shown.grid) !== canonical(file[page])) {
      fail(`page ${page} in config.json differs from the API: ${canonical(file[page])} vs ${canonical(shown.grid)}`);
    }
    if (shown.auto_profiles_enabled !== file._auto_switch_enabled) {
      fail('_auto_switch_enabled in config.json differs from the API');
    }
  }
}
