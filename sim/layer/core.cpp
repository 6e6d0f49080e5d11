// Print, Stream, Serial, the clock, pin PWM, the heap and ESP.restart of the simulated
// Arduino layer: each call goes to the board the calling sketch runs on.
#include <Arduino.h>
#include <esp_heap_caps.h>

#include "board.h"

using tavro::sim::Board;

namespace {

// Connects the Arduino calls to the simulated board, which is looked up anew on each call and must
// exist, or the program aborts. The generic stream helpers use only read, millis and delay, so
// they work for files as well as ports, while the serial port hands its waiting to the board.
Board& board() {
  Board* b = Board::current();
  if (b == nullptr) std::abort();  // the layer is only used by a sketch running on a board
  return *b;
}

}  // namespace

HardwareSerial Serial;
EspClass ESP;

size_t Print::write(const uint8_t* buf, size_t n) {
  size_t done = 0;
  // A byte that is not accepted lowers the count but does not stop the loop.
  for (size_t i = 0; i < n; i++) done += write(buf[i]);
  return done;
}

int Stream::timedRead() {
  unsigned long start = millis();
  // Reading comes before the time check, so a byte that is already there is returned even with a
  // timeout of 0.
  do {
    int c = read();
    if (c >= 0) return c;
    delay(1);
  } while (millis() - start < timeout_);
  return -1;
}

String Stream::readStringUntil(char terminator) {
  String out;
  for (;;) {
    int c = timedRead();
    // read yields 0 to 255, so the terminator is compared as unsigned; a char of 0xFF could be -1
    // and would never match. A timeout ends the text just as the terminator does, and the caller
    // cannot tell which happened.
    if (c < 0 || c == static_cast<unsigned char>(terminator)) break;
    out += static_cast<char>(c);
  }
  return out;
}

size_t Stream::readBytes(char* buf, size_t n) {
  size_t got = 0;
  while (got < n) {
    int c = timedRead();
    // On a timeout the bytes so far stay in buf and the count is short. No closing zero is added.
    if (c < 0) break;
    buf[got++] = static_cast<char>(c);
  }
  return got;
}

size_t HardwareSerial::setRxBufferSize(size_t n) {
  board().serial_set_rx_buffer(n);
  return n;
}
void HardwareSerial::begin(unsigned long) { board().serial_begin(); }
int HardwareSerial::available() { return board().serial_available(); }
int HardwareSerial::read() { return board().serial_read(); }
int HardwareSerial::peek() { return board().serial_peek(); }
void HardwareSerial::flush() { board().serial_flush(); }
int HardwareSerial::timedRead() {
  return board().serial_timed_read(static_cast<uint32_t>(timeout_));
}
size_t HardwareSerial::write(uint8_t c) {
  board().serial_write(&c, 1);
  return 1;
}
size_t HardwareSerial::write(const uint8_t* buf, size_t n) {
  board().serial_write(buf, n);
  return n;
}

void EspClass::restart() { board().restart(); }

unsigned long millis() { return board().millis(); }
void delay(uint32_t ms) { board().delay_ms(ms); }
void yield() { board().check_stop(); }

bool ledcAttach(uint8_t pin, uint32_t, uint8_t) {
  board().backlight_attach(pin);
  return true;
}
bool ledcWrite(uint8_t pin, uint32_t duty) {
  board().backlight_write(pin, duty);
  return true;
}

void* heap_caps_malloc(size_t size, uint32_t) {
  // Requests of up to 1024 bytes skip the board lookup, so they work even when no board is
  // current.
  if (size > 1024 && !board().image_heap()) return nullptr;
  return std::malloc(size);
}
void heap_caps_free(void* ptr) { std::free(ptr); }
