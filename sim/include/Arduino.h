// The part of the Arduino core for ESP32 that the deck firmware uses, for the virtual deck:
// String, Print and Stream, the Serial port, the clock, pin PWM, ESP.restart and a few
// helpers. Written for this simulator from what the firmware calls; the calls act on the
// board the sketch runs on (tavro::sim::Board).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

// Gives sketches their text type, the print and stream base classes and the serial, clock and PWM
// calls. Print funnels its print and println overloads into the virtual write methods, turning
// numbers into a String first, so a new output class has to supply just the one-byte write. Stream
// builds its blocking reads on read and one shared timeout, and the serial port replaces the wait
// with its own.
#define DEC 10
#define HEX 16

// ---- String ----

class String {
 public:
  String() = default;
  // A null pointer becomes an empty string, because std::string may not be built from null.
  // Assignment follows the same rule.
  String(const char* s) : s_(s ? s : "") {}  // NOLINT: implicit, as in Arduino sketches
  String(const String&) = default;
  String(String&&) = default;
  explicit String(char c) : s_(1, c) {}
  explicit String(int v, unsigned char base = 10);
  explicit String(unsigned int v, unsigned char base = 10);
  explicit String(long v, unsigned char base = 10);
  explicit String(unsigned long v, unsigned char base = 10);
  String& operator=(const String&) = default;
  String& operator=(String&&) = default;
  String& operator=(const char* s) {
    s_ = s ? s : "";
    return *this;
  }

  unsigned int length() const { return static_cast<unsigned int>(s_.size()); }
  const char* c_str() const { return s_.c_str(); }
  // An index past the end gives a zero byte instead of reading outside the string. The result is a
  // copy, so text cannot be changed through an index.
  char charAt(unsigned int i) const { return i < s_.size() ? s_[i] : '\0'; }
  char operator[](unsigned int i) const { return charAt(i); }

  String substring(unsigned int from) const { return substring(from, length()); }
  String substring(unsigned int from, unsigned int to) const;
  int indexOf(char c) const { return indexOf(c, 0); }
  int indexOf(char c, unsigned int from) const;
  int indexOf(const String& s) const { return indexOf(s, 0); }
  int indexOf(const String& s, unsigned int from) const;
  bool startsWith(const String& prefix) const;
  bool endsWith(const String& suffix) const;
  bool equals(const String& other) const { return s_ == other.s_; }
  void trim();
  long toInt() const;

  bool concat(const String& s) {
    s_ += s.s_;
    return true;
  }
  bool concat(const char* s) {
    // Null adds nothing, yet the call still reports success.
    if (s) s_ += s;
    return true;
  }
  bool concat(char c) {
    s_ += c;
    return true;
  }
  String& operator+=(const String& s) {
    concat(s);
    return *this;
  }
  String& operator+=(const char* s) {
    concat(s);
    return *this;
  }
  String& operator+=(char c) {
    concat(c);
    return *this;
  }

  bool operator==(const String& o) const { return s_ == o.s_; }
  // Null compares equal to an empty string, in line with the constructor.
  bool operator==(const char* o) const { return s_ == (o ? o : ""); }
  bool operator!=(const String& o) const { return !(*this == o); }
  bool operator!=(const char* o) const { return !(*this == o); }

 private:
  std::string s_;
};

String operator+(const String& a, const String& b);
String operator+(const String& a, const char* b);
String operator+(const char* a, const String& b);
String operator+(const String& a, char b);

// ---- Print and Stream ----

class Print {
 public:
  virtual ~Print() = default;
  virtual size_t write(uint8_t c) = 0;
  virtual size_t write(const uint8_t* buf, size_t n);
  size_t write(const char* s) {
    return s ? write(reinterpret_cast<const uint8_t*>(s), strlen(s)) : 0;
  }

  size_t print(const char* s) { return write(s); }
  size_t print(const String& s) {
    // The length is passed on, so zero bytes inside the String are written too, while the plain C
    // string overload stops at the first one.
    return write(reinterpret_cast<const uint8_t*>(s.c_str()), s.length());
  }
  // A char goes out as a raw byte and an int as digits: print('A') writes "A", print(65) writes
  // "65".
  size_t print(char c) { return write(static_cast<uint8_t>(c)); }
  // The base selects the digits, which come out in lower case: print(255, HEX) writes "ff".
  size_t print(int v, int base = DEC) { return print(String(v, static_cast<unsigned char>(base))); }
  size_t print(unsigned int v, int base = DEC) {
    return print(String(v, static_cast<unsigned char>(base)));
  }
  size_t print(long v, int base = DEC) {
    return print(String(v, static_cast<unsigned char>(base)));
  }
  size_t print(unsigned long v, int base = DEC) {
    return print(String(v, static_cast<unsigned char>(base)));
  }

  // Lines end with CR LF.
  size_t println() { return write(reinterpret_cast<const uint8_t*>("\r\n"), 2); }
  template <class T>
  size_t println(const T& v) {
    // The count includes the line end, so println(42) returns 4.
    size_t n = print(v);
    return n + println();
  }
  template <class T>
  size_t println(const T& v, int base) {
    size_t n = print(v, base);
    return n + println();
  }
};

class Stream : public Print {
 public:
  virtual int available() = 0;
  // A negative result means no byte; timedRead relies on this to tell a zero byte from nothing.
  virtual int read() = 0;
  virtual int peek() = 0;
  void setTimeout(unsigned long ms) { timeout_ = ms; }
  unsigned long getTimeout() const { return timeout_; }
  // Reads until the terminator (taken, not kept) or until no byte comes within the timeout.
  String readStringUntil(char terminator);
  size_t readBytes(char* buf, size_t n);

 protected:
  // Virtual so that a port can wait in its own way; readStringUntil and readBytes both get their
  // bytes through it.
  virtual int timedRead();
  // In milliseconds, and counted afresh for each byte: readBytes for 10 bytes may take close to 10
  // seconds at this default if they trickle in.
  unsigned long timeout_ = 1000;
};

// ---- Serial ----

class HardwareSerial : public Stream {
 public:
  size_t setRxBufferSize(size_t n);
  void begin(unsigned long baud);
  void end() {}
  int available() override;
  int read() override;
  int peek() override;
  void flush();
  size_t write(uint8_t c) override;
  size_t write(const uint8_t* buf, size_t n) override;
  using Print::write;
  // Always true, so a sketch that loops until the port is ready goes straight on.
  operator bool() const { return true; }

 protected:
  int timedRead() override;
};

extern HardwareSerial Serial;

// ---- system ----

class EspClass {
 public:
  [[noreturn]] void restart();
};

extern EspClass ESP;

unsigned long millis();
void delay(uint32_t ms);
void yield();

bool ledcAttach(uint8_t pin, uint32_t freq, uint8_t resolution);
bool ledcWrite(uint8_t pin, uint32_t duty);

template <class T, class L, class H>
T constrain(T amt, L low, H high) {
  // The lower bound is tested first and either bound is converted to the type of amt:
  // constrain(300, 0, 255) gives 255.
  return amt < low ? static_cast<T>(low) : (amt > high ? static_cast<T>(high) : amt);
}
