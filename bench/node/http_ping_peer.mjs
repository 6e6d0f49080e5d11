// A minimal Node http server answering GET /api/ping like Tavro, for the http_ping benchmark.
// Prints "PORT <n>"; GET /quit ends it.
import { createServer } from 'node:http';

const body = JSON.stringify({ success: true, version: '1.0.11' });
const server = createServer((req, res) => {
  if (req.url === '/api/ping') {
    res.writeHead(200, { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(body) });
    res.end(body);
  } else if (req.url === '/quit') {
    res.end();
    server.close();
    process.exit(0);
  } else {
    res.writeHead(404);
    res.end();
  }
});
server.keepAliveTimeout = 60000;
server.listen(0, '127.0.0.1', () => console.log(`PORT ${server.address().port}`));
