// The virtual deck's control interface on 127.0.0.1: the screen as PNG, touches, and what
// the deck shows. Routes:
//   GET  /screen.png  480 x 320 PNG of the framebuffer
//   POST /touch       {"x": X, "y": Y}: finger down at, or moved to, a screen point
//   POST /release     finger lifted
//   GET  /state       {"cells": [15 x line or null], "files": [{"name", "size"}], "booted"}
//   POST /quit        ends the simulator (after the answer), as SIGTERM does
//
// Thread contract: runs on the thread that runs the io_context it is given.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <functional>
#include <string>

#include "board.h"

namespace tavro::sim {

struct HttpReply {
  int status = 200;
  std::string content_type = "application/json";
  std::string body;
  bool quit = false;  // end the simulator once the answer is written
};

// Answers one request; used by the server and directly by tests.
HttpReply handle_control_request(Board& board, const std::string& method, const std::string& target,
                                 const std::string& body);

class ControlServer {
 public:
  // `on_quit` runs on the io_context's thread after a /quit answer was written.
  ControlServer(boost::asio::io_context& io, Board& board, std::function<void()> on_quit = {});
  // Binds 127.0.0.1:port (0 = any free port) and starts accepting; false on failure.
  bool listen(uint16_t port, std::string& error);
  uint16_t port() const;
  void close();

 private:
  void accept();

  Board& board_;
  std::function<void()> on_quit_;
  boost::asio::ip::tcp::acceptor acceptor_;
};

}  // namespace tavro::sim
