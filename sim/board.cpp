/*
 * Runs a sketch against simulated hardware and lets host threads feed and watch it. boot() builds
 * a fresh sketch and runs setup(), then pass() runs loop() once; run_thread() repeats this on its
 * own thread with wait_activity() between passes, while run_until_idle() does it on the caller's.
 * Both sides meet in state guarded by mu_, with cv_ waking whoever waits for a change. Stopping
 * and restarting travel as the exceptions Halt and Restart, which unwind the sketch's code from
 * inside a board call. Serial bytes the sketch takes also go through observe(), which rebuilds the
 * cells that status() reports.
 */
#include "board.h"

#include <pthread.h>

#include <algorithm>
#include <cmath>
#include <fstream>

namespace tavro::sim {
namespace {

thread_local Board* g_current = nullptr;

// Sets the thread's current board for its lifetime, restoring the previous one after.
class CurrentBoard {
 public:
  explicit CurrentBoard(Board* b) : previous_(g_current) { g_current = b; }
  ~CurrentBoard() { g_current = previous_; }

 private:
  Board* previous_;
};

constexpr size_t TX_LIMIT = 1 << 20;  // output nobody reads is dropped past this
constexpr int MAX_SERIAL_LINE = 1024;

// Raw ranges of the simulated resistive touch controller; y runs bottom to top.
constexpr int RAW_X_LEFT = 250, RAW_X_RIGHT = 3850;
constexpr int RAW_Y_TOP = 3800, RAW_Y_BOTTOM = 300;

void trim(std::string& s) {
  auto space = [](unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  size_t b = 0, e = s.size();
  while (b < e && space(s[b])) b++;
  while (e > b && space(s[e - 1])) e--;
  s = s.substr(b, e - b);
}

bool starts_with(const std::string& s, const char* p) { return s.rfind(p, 0) == 0; }

// The cell a face line sets, or -1 when the line changes no cell.
int face_slot(const std::string& line) {
  // For "BTN:3,a,b" the word is "BTN", which needs two commas, and the text before the first comma
  // gives slot 3. Without a colon the whole line becomes the word and is turned away below.
  size_t colon = line.find(':');
  std::string word = line.substr(0, colon);
  size_t commas_needed = word == "BTN" ? 2 : word == "BTN_IMG" ? 3 : 0;
  if (commas_needed == 0 || colon == std::string::npos) return -1;
  std::string payload = line.substr(colon + 1);
  if (static_cast<size_t>(std::count(payload.begin(), payload.end(), ',')) < commas_needed)
    return -1;
  std::string slot = payload.substr(0, payload.find(','));
  trim(slot);
  // Two characters at most keep stoi far from overflow; "15" still passes here and fails the
  // GRID_SLOTS bound.
  if (slot.empty() || slot.size() > 2) return -1;
  for (char c : slot)
    if (c < '0' || c > '9') return -1;
  int n = std::stoi(slot);
  return n < GRID_SLOTS ? n : -1;
}

}  // namespace

Board::Board(BoardOptions options, SketchFactory factory)
    : options_(std::move(options)),
      factory_(std::move(factory)),
      flash_(options_.flash_dir, options_.capacity) {}

// The run loop must be told to end before the members go: jthread's own destructor joins but does
// not set stop_, so it would wait forever.
Board::~Board() { stop(); }

Board* Board::current() { return g_current; }

// ---- running ----

void Board::start() {
  thread_ = std::jthread([this] {
    pthread_setname_np(pthread_self(), "deck-sketch");
    run_thread();
  });
}

// Nothing sets stop_ back to false, so a stopped board stays stopped. The joinable() test allows
// repeated calls; the sketch's thread must not call this, since a thread cannot join itself.
void Board::stop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void Board::run_thread() {
  CurrentBoard bind(this);
  for (;;) {
    try {
      boot();
      for (;;) {
        pass();
        wait_activity();
      }
    } catch (const Restart&) {
      continue;
    } catch (const Halt&) {
      break;
    }
  }
  // Destroys the sketch while bind is still in force, so its destructor can still reach the board
  // through current().
  sketch_.reset();
}

void Board::run_until_idle(int max_passes) {
  CurrentBoard bind(this);
  // A restart drops the sketch, and the next round boots a new one with its pass count at zero.
  // The bound of 16 keeps a sketch that restarts on every boot from holding the caller forever.
  for (int restarts = 0; restarts < 16; restarts++) {
    try {
      if (!sketch_) boot();
      int n = 0;
      do {
        pass();
      } while (++n < max_passes && rx_pending() > 0);
      return;
    } catch (const Restart&) {
      sketch_.reset();
    }
  }
}

// Output the host has not read, the finger's state and the pass count survive a restart. booted_
// falls under the same lock that raises boots_, so no reader sees the new boot number with the old
// flag.
void Board::reset_for_boot() {
  std::lock_guard<std::mutex> lock(mu_);
  serial_begun_ = false;
  rx_capacity_ = DEFAULT_RX_BUFFER;
  rx_.clear();
  booted_ = false;
  in_loop_ = false;
  observed_line_.clear();
  cells_ = {};
  backlight_pin_ = -1;
  backlight_ = -1;
  boot_start_ = std::chrono::steady_clock::now();
  virtual_ms_ = 0;
  boots_++;
}

// The old sketch is destroyed before the state is cleared, and the store is unmounted so the new
// one has to mount it again. mu_ is not held across setup(), because the sketch calls back into
// methods that lock it.
void Board::boot() {
  sketch_.reset();
  reset_for_boot();
  flash_.unmount();
  sketch_ = factory_();
  sketch_->setup();
  {
    std::lock_guard<std::mutex> lock(mu_);
    booted_ = true;
  }
  cv_.notify_all();
}

void Board::pass() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (stop_) throw Halt{};
    // Noted before loop() runs, so a touch that arrives during the pass still differs from it and
    // makes wait_activity() return at once.
    seen_touch_version_ = touch_version_;
    in_loop_ = true;
  }
  sketch_->loop();
  {
    std::lock_guard<std::mutex> lock(mu_);
    in_loop_ = false;
    passes_++;
  }
  cv_.notify_all();
}

void Board::wait_activity() {
  std::unique_lock<std::mutex> lock(mu_);
  // loop() only reacts to serial input and the touch panel, so a pass with neither changed
  // would do nothing; the timeout is a safety net.
  cv_.wait_for(lock, std::chrono::milliseconds(100),
               [this] { return stop_ || !rx_.empty() || touch_version_ != seen_touch_version_; });
  if (stop_) throw Halt{};
}

// ---- host side ----

void Board::host_write(std::string_view bytes) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!serial_begun_) return;
    for (char c : bytes) {
      // With a capacity of 256 and 250 bytes waiting, a write of 10 keeps the first 6 and drops
      // the rest.
      if (rx_.size() >= rx_capacity_) break;
      rx_.push_back(static_cast<uint8_t>(c));
    }
  }
  cv_.notify_all();
}

std::string Board::host_read(std::chrono::milliseconds wait) {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait_for(lock, wait, [this] { return !tx_.empty() || stop_; });
  std::string out;
  out.swap(tx_);
  lock.unlock();
  cv_.notify_all();  // serial_flush waits for the output to be taken
  return out;
}

size_t Board::rx_pending() const {
  std::lock_guard<std::mutex> lock(mu_);
  return rx_.size();
}

void Board::touch(int x, int y) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    touching_ = true;
    press_unread_ = true;
    touch_x_ = x;
    touch_y_ = y;
    touch_version_++;
  }
  cv_.notify_all();
}

// Leaves press_unread_ and the last point in place, so touch_raw() can still report a tap that
// ended before it was read.
void Board::release() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    touching_ = false;
    touch_version_++;
  }
  cv_.notify_all();
}

Board::Status Board::status() const {
  std::lock_guard<std::mutex> lock(mu_);
  Status s;
  s.cells = cells_;
  s.booted = booted_;
  s.boots = boots_;
  s.loop_passes = passes_;
  s.backlight = backlight_;
  return s;
}

// A pass already under way when `since` was taken counts towards `n`. With 10 read during the 11th
// pass, n = 1 is met when that pass ends, while n = 2 also takes in a pass begun afterwards.
bool Board::wait_loop_passes(uint64_t since, uint64_t n, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return stop_ || passes_ >= since + n; }) && !stop_;
}

bool Board::wait_booted(uint64_t boots, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, timeout, [&] {
    return stop_ || boots_ > boots || (boots_ == boots && booted_);
  }) && !stop_;
}

// ---- touch controller ----

uint16_t Board::raw_x(int x) {
  return static_cast<uint16_t>(
      RAW_X_LEFT + std::lround(double(x) * (RAW_X_RIGHT - RAW_X_LEFT) / (SCREEN_W - 1)));
}

uint16_t Board::raw_y(int y) {
  return static_cast<uint16_t>(
      RAW_Y_TOP + std::lround(double(y) * (RAW_Y_BOTTOM - RAW_Y_TOP) / (SCREEN_H - 1)));
}

void Board::ideal_calibration(uint16_t data[5]) {
  data[0] = raw_x(0);
  data[1] = raw_x(SCREEN_W - 1);
  data[2] = raw_y(0);
  data[3] = raw_y(SCREEN_H - 1);
  data[4] = 0;
}

void Board::seed_calibration(const std::filesystem::path& flash_dir) {
  // Seven words go out, low byte first: the five calibration words and two zeros, 14 bytes in all.
  // The value 250 is written as FA 00.
  uint16_t words[7] = {};
  ideal_calibration(words);
  std::filesystem::create_directories(flash_dir);
  std::ofstream out(flash_dir / FlashStore::encode("TouchCalData"), std::ios::binary);
  for (uint16_t w : words) {
    out.put(static_cast<char>(w & 0xFF));
    out.put(static_cast<char>(w >> 8));
  }
}

bool Board::touch_raw(uint16_t* x, uint16_t* y) {
  std::lock_guard<std::mutex> lock(mu_);
  if (stop_) throw Halt{};
  // After a quick touch() and release(), the first call succeeds and the second returns false,
  // leaving x and y unwritten.
  if (!touching_ && !press_unread_) return false;
  press_unread_ = false;
  *x = raw_x(touch_x_);
  *y = raw_y(touch_y_);
  return true;
}

void Board::wait_touch_raw(uint16_t* x, uint16_t* y) {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [this] { return stop_ || touching_; });
  if (stop_) throw Halt{};
  press_unread_ = false;
  *x = raw_x(touch_x_);
  *y = raw_y(touch_y_);
}

void Board::wait_release() {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [this] { return stop_ || !touching_; });
  if (stop_) throw Halt{};
}

// ---- sketch side ----

uint32_t Board::millis() {
  std::lock_guard<std::mutex> lock(mu_);
  if (options_.virtual_time) return static_cast<uint32_t>(virtual_ms_);
  auto d = std::chrono::steady_clock::now() - boot_start_;
  return static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

void Board::delay_ms(uint32_t ms) {
  std::unique_lock<std::mutex> lock(mu_);
  if (options_.virtual_time) {
    virtual_ms_ += ms;
  } else {
    // The predicate looks at stop_ alone, so touches and serial traffic that notify cv_ do not cut
    // the delay short.
    cv_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return stop_; });
  }
  if (stop_) throw Halt{};
}

void Board::check_stop() {
  std::lock_guard<std::mutex> lock(mu_);
  if (stop_) throw Halt{};
}

void Board::serial_set_rx_buffer(size_t n) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!serial_begun_) rx_capacity_ = n;
}

void Board::serial_begin() {
  std::lock_guard<std::mutex> lock(mu_);
  serial_begun_ = true;
}

int Board::serial_available() {
  std::lock_guard<std::mutex> lock(mu_);
  if (stop_) throw Halt{};
  return static_cast<int>(rx_.size());
}

int Board::serial_read() {
  std::lock_guard<std::mutex> lock(mu_);
  if (rx_.empty()) return -1;
  uint8_t c = rx_.front();
  rx_.pop_front();
  observe(static_cast<char>(c));
  return c;
}

int Board::serial_peek() {
  std::lock_guard<std::mutex> lock(mu_);
  return rx_.empty() ? -1 : rx_.front();
}

int Board::serial_timed_read(uint32_t timeout_ms) {
  std::unique_lock<std::mutex> lock(mu_);
  if (rx_.empty()) {
    if (options_.virtual_time) {
      // mu_ stays held here, so no byte can arrive: the clock jumps by the whole timeout and the
      // call returns -1.
      virtual_ms_ += timeout_ms;
    } else {
      cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                   [this] { return stop_ || !rx_.empty(); });
    }
  }
  if (stop_) throw Halt{};
  if (rx_.empty()) return -1;
  uint8_t c = rx_.front();
  rx_.pop_front();
  observe(static_cast<char>(c));
  return c;
}

void Board::serial_write(const uint8_t* data, size_t n) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!serial_begun_) return;
    size_t room = tx_.size() < TX_LIMIT ? TX_LIMIT - tx_.size() : 0;
    tx_.append(reinterpret_cast<const char*>(data), std::min(n, room));
  }
  cv_.notify_all();
}

void Board::serial_flush() {
  std::unique_lock<std::mutex> lock(mu_);
  if (options_.virtual_time) return;
  // Waits for the host side to take the output, as the UART drains its FIFO; a host that
  // reads nothing holds it up for at most a moment.
  cv_.wait_for(lock, std::chrono::milliseconds(200), [this] { return stop_ || tx_.empty(); });
  if (stop_) throw Halt{};
}

void Board::backlight_attach(uint8_t pin) {
  std::lock_guard<std::mutex> lock(mu_);
  backlight_pin_ = pin;
  backlight_ = 0;
}

void Board::backlight_write(uint8_t pin, uint32_t duty) {
  std::lock_guard<std::mutex> lock(mu_);
  // Before attachment backlight_pin_ is -1, which no uint8_t equals, so early writes have no
  // effect.
  if (pin == backlight_pin_) backlight_ = static_cast<int>(duty);
}

void Board::restart() { throw Restart{}; }

// ---- observation of the serial input the firmware takes ----

// Bytes the sketch reads are assembled into lines the way the deck's line protocol does
// (LF ends a line, CR is dropped, 1024 characters kept, trimmed). Lines taken during the
// main loop are the ones the firmware runs; those read during setup() (the calibration
// countdown) are dropped by it and change no cell.
void Board::observe(char c) {
  if (c == '\n') {
    std::string line;
    // The swap empties the buffer whether or not the line counts. in_loop_ is tested when the LF
    // arrives, so a line begun during setup() but finished in loop() is taken.
    line.swap(observed_line_);
    if (in_loop_) observe_line(std::move(line));
  } else if (c != '\r' && observed_line_.size() < MAX_SERIAL_LINE) {
    observed_line_ += c;
  }
}

void Board::observe_line(std::string line) {
  trim(line);
  if (line.empty()) return;
  // Commands tested before the face lines, by prefix.
  if (starts_with(line, "CLR") || starts_with(line, "CALIB")) {
    cells_ = {};
    return;
  }
  for (const char* p : {"PING", "BRIGHT", "WIPE", "IMG_BEGIN", "IMG_DAT", "IMG_END"})
    if (starts_with(line, p)) return;
  int slot = face_slot(line);
  if (slot >= 0) cells_[slot] = line;
}

}  // namespace tavro::sim
