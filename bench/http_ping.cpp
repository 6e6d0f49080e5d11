// GET /api/ping over 16 keep-alive connections for a few seconds: requests per second and
// p99 latency, for Tavro's control server and for a minimal Node http server answering the
// same JSON (bench/node/http_ping_peer.mjs), one after the other.
#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/runtime.h"
#include "server/control_server.h"
#include "server/server_routes.h"

namespace {
namespace bhttp = boost::beast::http;
using Clock = std::chrono::steady_clock;

// Each connection gets its own thread and socket in load(), so this is also the most requests in
// flight at once.
constexpr int kConnections = 16;
constexpr auto kDuration = std::chrono::seconds(3);

// The zeros stay when no request was answered; main() checks rps for that before dividing by it.
struct Result {
  double rps = 0;
  double p99_us = 0;
  long errors = 0;
};

// Closed loop: a thread sends its next request only after reading the whole reply, so a slower
// server is also asked less often.
Result load(unsigned short port) {
  // Sized before the threads start. Each thread appends only to its own lat[c], so the samples
  // need no lock.
  std::vector<std::vector<double>> lat(kConnections);
  std::atomic<long> errors{0};
  const auto end = Clock::now() + kDuration;
  {
    // The inner scope joins the threads when it closes; only then may lat be read below.
    std::vector<std::jthread> threads;
    for (int c = 0; c < kConnections; ++c) {
      threads.emplace_back([&, c] {
        // An exception leaving a thread would end the process. Here it counts as one error and
        // ends this connection, while its earlier samples still count.
        try {
          boost::asio::io_context io;
          boost::asio::ip::tcp::socket socket(io);
          socket.connect({boost::asio::ip::make_address("127.0.0.1"), port});
          socket.set_option(boost::asio::ip::tcp::no_delay(true));
          // Lives as long as the connection, because a read may leave bytes in it that belong to
          // the next response.
          boost::beast::flat_buffer buffer;
          bhttp::request<bhttp::empty_body> req{bhttp::verb::get, "/api/ping", 11};
          req.set(bhttp::field::host, "127.0.0.1:" + std::to_string(port));
          while (Clock::now() < end) {
            const auto t0 = Clock::now();
            bhttp::write(socket, req);
            bhttp::response<bhttp::string_body> res;
            bhttp::read(socket, buffer, res);
            // A reply other than 200 adds an error, but its latency is still recorded and counts
            // towards rps.
            if (res.result_int() != 200) ++errors;
            lat[c].push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
          }
        } catch (const std::exception&) {
          ++errors;
        }
      });
    }
  }
  std::vector<double> all;
  for (auto& l : lat) all.insert(all.end(), l.begin(), l.end());
  Result r;
  r.errors = errors;
  if (all.empty()) return r;
  std::sort(all.begin(), all.end());
  // Divides by the nominal 3 s, though a request begun just before the deadline may end after it:
  // 30000 samples give 10000 req/s.
  r.rps = all.size() / std::chrono::duration<double>(kDuration).count();
  // With 1000 sorted samples this picks index 990.
  r.p99_us = all[std::min(all.size() - 1, all.size() * 99 / 100)];
  return r;
}

void print(const char* name, const Result& r) {
  std::printf("http_ping_%s_rps: %.0f req/s\n", name, r.rps);
  std::printf("http_ping_%s_p99: %.0f us\n", name, r.p99_us);
  if (r.errors) std::printf("http_ping_%s_errors: %ld\n", name, r.errors);
}

}  // namespace

int main() {
  namespace fs = std::filesystem;
  const fs::path dir = fs::temp_directory_path() / "tavro-bench-http-ping";
  fs::create_directories(dir);
  tavro::Runtime rt(tavro::Paths::with(dir, dir));
  tavro::RouteTable routes;
  tavro::register_server_routes(routes, rt);
  // Port 0 lets the system choose a free port, so the real one is read from server.port() after
  // listen().
  tavro::ControlServer server(routes, tavro::ServerOptions{"127.0.0.1", 0, {}});
  if (std::string e = server.listen(); !e.empty()) {
    std::printf("listen failed: %s\n", e.c_str());
    return 1;
  }
  std::jthread serving([&] { server.serve(); });
  const Result ours = load(server.port());
  // join() waits for serve() to return, so stop() has to come first.
  server.stop();
  serving.join();
  print("tavro", ours);

  // The Node peer in its own process.
  const std::string cmd = "node '" TAVRO_SOURCE_DIR "/bench/node/http_ping_peer.mjs'";
  FILE* peer = popen(cmd.c_str(), "r");
  unsigned port = 0;
  // Blocks until the peer prints its port. If node cannot start, the pipe ends and no number is
  // read.
  if (!peer || std::fscanf(peer, "PORT %u", &port) != 1) {
    std::printf("http_ping_node: peer did not start\n");
    return 1;
  }
  const Result node = load(static_cast<unsigned short>(port));
  // pclose() waits for the peer to exit, so it is sent /quit first.
  try {
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket socket(io);
    socket.connect({boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)});
    bhttp::request<bhttp::empty_body> quit{bhttp::verb::get, "/quit", 11};
    quit.set(bhttp::field::host, "127.0.0.1");
    bhttp::write(socket, quit);
  } catch (const std::exception&) {
  }
  pclose(peer);
  print("node_http", node);
  // No ratio when the peer answered nothing, as the divisor would be zero.
  if (node.rps > 0)
    std::printf("ratio: %.2f (requests per second, tavro / node http; goal >= 1)\n",
                ours.rps / node.rps);
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
