// The virtual deck's serial port: a pseudo-terminal whose far side (/dev/pts/N) the
// controller opens like a USB serial port. Bytes move between it and the board's UART,
// paced at 500000 baud 8N1 (10 bits a byte, 50000 bytes a second) in each direction, or as
// fast as they come when unpaced. Output the controller does not take is dropped, as a
// USB-serial bridge does with no host reading.
//
// Thread contract: owns two threads, "deck-pty-rx" and "deck-pty-tx", between start() and
// stop(); the other methods may be called from any thread.
#pragma once

#include <atomic>
#include <string>
#include <thread>

#include "board.h"

namespace tavro::sim {

class PtyLink {
 public:
  PtyLink(Board& board, bool paced);
  ~PtyLink();
  PtyLink(const PtyLink&) = delete;
  PtyLink& operator=(const PtyLink&) = delete;

  // Opens the pseudo-terminal (raw mode); false with `error` set when that fails.
  bool open(std::string& error);
  const std::string& port() const { return port_; }
  void start();
  void stop();

 private:
  void receive_loop(std::stop_token st);
  void send_loop(std::stop_token st);

  Board& board_;
  bool paced_;
  int master_ = -1;
  int slave_ = -1;  // kept open so the port keeps its settings while no controller has it
  std::string port_;
  std::jthread rx_thread_;
  std::jthread tx_thread_;
};

}  // namespace tavro::sim
