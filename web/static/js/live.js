// The event channel: Tavro's live events reach the store here, and the store's two
// requests (a raw deck line, an action to run) leave here.

import { io } from '../vendor/socket.io.esm.min.js';

// The editor's own events; the settings sections and the monitors follow theirs
// (sections.js).
const EVENTS = [
  'page_changed', 'grid_updated', 'grid_cleared', 'status', 'hardware_touch',
  'sync_start', 'sync_progress', 'sync_end', 'deck_firmware',
];

export function connect(store) {
  const socket = io({ reconnectionDelayMax: 3000 });
  let connected_once = false;

  socket.on('connect', () => {
    store.link = 'online';
    // Events sent while we were away are lost: read the state again.
    if (connected_once) {
      store.load_grid();
      store.load_pages();
    }
    connected_once = true;
  });
  socket.on('disconnect', (reason) => {
    store.link = 'offline';
    // A session the server ended is not resumed by the client on its own.
    if (reason === 'io server disconnect') setTimeout(() => socket.connect(), 500);
  });
  socket.on('connect_error', () => {
    store.link = 'offline';
  });

  for (const name of EVENTS) {
    socket.on(name, (payload) => store[`on_${name}`](payload));
  }
  socket.on('serial_rx', (p) => {
    if (p && typeof p.line === 'string') store.add_line('rx', p.line);
  });
  socket.on('notification', (p) => {
    if (!p) return;
    const type = ['success', 'info', 'warning'].includes(p.type) ? p.type : 'info';
    store.toast({ type, title: p.title ?? '', message: p.message ?? '' });
  });

  store.emit = (name, payload) => {
    if (!socket.connected) {
      store.error(new Error('Not connected to Tavro: the request was not sent. It reconnects by itself; try again in a moment.'));
      return;
    }
    socket.emit(name, payload);
  };
  return socket;
}
