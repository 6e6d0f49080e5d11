// A private PulseAudio daemon for the browser tests against the real back end, as
// tests/support/pulse_server.h starts one: a null sink "test_out" (the default output) and
// a sine source "test_mic" (the default microphone), in a runtime folder of its own. Give
// the back end XDG_RUNTIME_DIR=runtime_dir so it finds this daemon and no other.

import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import { temp_dir, until } from './harness.mjs';

export async function start_pulse() {
  const dir = temp_dir('tavro-pulse-');
  fs.chmodSync(dir, 0o700);
  const env = { ...process.env, XDG_RUNTIME_DIR: dir };
  const child = spawn('pulseaudio', [
    '-n', '--daemonize=no', '--exit-idle-time=-1', '--disallow-exit',
    `--log-target=file:${dir}/pulse.log`,
    '--load=module-native-protocol-unix',
    '--load=module-null-sink sink_name=test_out rate=48000',
    '--load=module-sine-source source_name=test_mic rate=48000 frequency=440',
  ], { env, stdio: 'ignore' });
  const pactl = (...args) => spawnSync('pactl', args, { env, stdio: 'ignore' }).status === 0;
  const handle = {
    runtime_dir: dir,
    pactl,
    async stop() {
      if (child.exitCode === null) {
        child.kill('SIGTERM');
        await new Promise((r) => (child.exitCode !== null ? r() : child.on('exit', r)));
      }
      fs.rmSync(dir, { recursive: true, force: true });
    },
  };
  try {
    await until(() => child.exitCode === null && pactl('info'), { ms: 10000, what: 'pulseaudio answering' });
    if (!pactl('set-default-sink', 'test_out') || !pactl('set-default-source', 'test_mic')) {
      throw new Error('pulseaudio: the test devices could not be made the defaults');
    }
  } catch (e) {
    await handle.stop();
    throw e;
  }
  return handle;
}
