// The official Node socket.io server doing what the Tavro fixture does for the broadcast
// benchmark: `burst` {count} broadcasts `tick` {t, i} to every client, then acknowledges.
// Prints "PORT <n>" once listening.
import { createServer } from 'node:http';
import { Server } from 'socket.io';

const http = createServer();
const io = new Server(http);
io.on('connection', (socket) => {
  socket.on('burst', (spec, ack) => {
    const count = spec?.count ?? 100;
    for (let i = 0; i < count; i++) io.emit('tick', { t: 0, i });
    if (ack) ack(count);
  });
});
http.listen(0, '127.0.0.1', () => console.log(`PORT ${http.address().port}`));
