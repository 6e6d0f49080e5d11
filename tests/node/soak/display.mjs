// A private X display for the soak: Xvfb on a display number of its own choosing
// (-displayfd), with one test window that holds the input focus and reports every key
// press it receives, so that the hotkey touches can be counted where they land.

import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';

function on_path(name) {
  return (process.env.PATH || '').split(path.delimiter).some((dir) => {
    try {
      fs.accessSync(path.join(dir, name), fs.constants.X_OK);
      return true;
    } catch {
      return false;
    }
  });
}

function within(ms, what, promise) {
  let timer;
  return Promise.race([
    promise,
    new Promise((_, reject) => { timer = setTimeout(() => reject(new Error(`${what}: nothing within ${ms} ms`)), ms); }),
  ]).finally(() => clearTimeout(timer));
}

function start_xvfb() {
  const child = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', '640x480x24', '-nolisten', 'tcp'],
    { stdio: ['ignore', 'ignore', 'ignore', 'pipe'] });
  return within(10000, 'Xvfb', new Promise((resolve, reject) => {
    let text = '';
    child.stdio[3].on('data', (c) => {
      text += c;
      if (text.includes('\n')) resolve({ child, display: `:${text.trim()}` });
    });
    child.once('exit', (code, signal) => reject(new Error(`Xvfb ended (${code ?? signal})`)));
  })).catch((e) => {
    child.kill('SIGKILL');
    throw e;
  });
}

// Starts the display and the window. Resolves with null and a reason when there is no Xvfb
// or no test window program; throws when they are there but do not start.
export async function start_display(window_exe) {
  if (!on_path('Xvfb')) return { display: null, reason: 'no Xvfb installed' };
  if (!fs.existsSync(window_exe)) return { display: null, reason: `no test window program at ${window_exe}` };
  const xvfb = await start_xvfb();
  const window = spawn(window_exe, ['Tavro soak keys', '--log-keys'],
    { env: { ...process.env, DISPLAY: xvfb.display }, stdio: ['pipe', 'pipe', 'ignore'] });
  const counts = { presses: 0, focus_lost: 0 };
  let pending = '';
  let announced;
  const ready = new Promise((r) => { announced = r; });
  window.stdout.on('data', (chunk) => {
    pending += chunk;
    let nl;
    while ((nl = pending.indexOf('\n')) >= 0) {
      const line = pending.slice(0, nl);
      pending = pending.slice(nl + 1);
      if (line.startsWith('press ')) counts.presses += 1;
      else if (line === 'focus lost') counts.focus_lost += 1;
      else if (/^\d+$/.test(line)) announced(line);
    }
  });
  const window_exited = new Promise((r) => window.once('exit', r));
  // However the soak ends, the display ends with it.
  process.once('exit', () => {
    window.kill('SIGKILL');
    xvfb.child.kill('SIGKILL');
  });
  try {
    await within(10000, 'the test window', Promise.race([ready,
      window_exited.then(() => { throw new Error('the test window ended before it had the focus'); })]));
  } catch (e) {
    window.kill('SIGKILL');
    xvfb.child.kill('SIGKILL');
    throw e;
  }
  return {
    display: xvfb.display,
    counts,
    alive: () => window.exitCode === null && window.signalCode === null,
    async stop() {
      window.stdin.end();
      await within(5000, 'the test window ending', window_exited).catch(() => window.kill('SIGKILL'));
      xvfb.child.kill('SIGTERM');
    },
  };
}
