/*
 * Keeps one serial connection to the deck and moves lines both ways over it. The loop thread looks
 * for a port that answers PING, adopts it, then reads its lines in short passes; any read failure
 * or malformed image request drops the connection, and the next pass starts discovery again. The
 * writer thread drains the deck's queue into whatever connection is current. The two threads share
 * only ser_ and its first sequence number, under ser_mu_. Actions run on threads of their own, so
 * that a slow one does not hold up reading.
 */
#include "device/device_link.h"

#include <algorithm>
#include <exception>
#include <iterator>

#include "core/log.h"
#include "device/deck_settings.h"
#include "device/embedded_firmware.h"
#include "device/line_protocol.h"
#include "device/port_listing.h"
#include "device/serial_connection.h"
#include "platform/process.h"
#include "platform/thread_name.h"

namespace tavro {

namespace {

// The words one of which a port's description must contain to be probed.
bool description_passes(const std::string& d) {
  // The match is case-sensitive, and one word anywhere in the description is enough.
  for (const char* word : {"Arduino", "USB Serial", "CH340", "USB-SERIAL", "COM", "Tavro"})
    if (d.find(word) != std::string::npos) return true;
  return false;
}

std::string keys_text(const std::vector<std::string>& keys) {
  std::string out = "[";
  for (size_t i = 0; i < keys.size(); ++i) {
    if (i) out += ", ";
    out += "'" + keys[i] + "'";
  }
  return out + "]";
}

// Runs a monitor block; its failures stay inside it.
void run_hook(const std::function<void()>& hook) {
  if (!hook) return;
  try {
    hook();
  } catch (const std::exception& e) {
    log_line(std::string("DEBUG Error: Monitor failed: ") + e.what());
  }
}

// The action a record carries in `field` ("on_hold", "on_double_tap"): an action record with a
// type, as a sequence's step; nullptr when there is none.
RecordPtr action_of(Runtime& rt, const RecordPtr& record, std::string_view field) {
  Json action = rt.state.record_field(record, field);
  if (!action.is_object()) return nullptr;
  auto type = action.find("type");
  // An empty type counts as no action, so handle_touch treats such a button as a plain one.
  if (type == action.end() || !type->is_string() || type->get<std::string>().empty())
    return nullptr;
  return make_record(std::move(action));
}

}  // namespace

DeviceLink::DeviceLink(Deck& deck, Callbacks callbacks)
    : DeviceLink(deck, std::move(callbacks), Options()) {}

DeviceLink::DeviceLink(Deck& deck, Callbacks callbacks, Options options)
    : deck_(deck),
      rt_(deck.runtime()),
      callbacks_(std::move(callbacks)),
      options_(std::move(options)) {}

DeviceLink::~DeviceLink() { stop(); }

void DeviceLink::start_serial_worker() {
  // A second call does nothing until stop has joined the thread.
  if (writer_.joinable()) return;
  writer_ = std::jthread([this](std::stop_token stop) { serial_worker(stop); });
}

void DeviceLink::start_hardware_loop() {
  if (loop_.joinable()) return;
  loop_ = std::jthread([this](std::stop_token stop) { hardware_loop(stop); });
}

// The order matters: the loop ends first because it starts touch threads and adopts connections,
// and the connection is closed last, when no thread of the link uses it any more. It joins those
// threads, so it must not be called from one of them.
void DeviceLink::stop() {
  if (loop_.joinable()) {
    loop_.request_stop();
    loop_.join();
  }
  if (writer_.joinable()) {
    writer_.request_stop();
    writer_.join();
  }
  join_touch_threads(true);
  drop_connection();
}

void DeviceLink::join_touch_threads(bool all) {
  std::vector<TouchThread> ended;
  {
    MutexLock lock(touch_mu_);
    // Set under the same lock that start_touch_thread checks it with, so no thread can be added
    // after the list has been emptied. Nothing sets it back, so a stopped link runs no more touch
    // actions.
    if (all) touches_closed_ = true;
    // Threads to keep go to the front. With `all` the test is false for each entry, so the whole
    // list moves to `ended`.
    auto keep = std::partition(touch_threads_.begin(), touch_threads_.end(),
                               [all](const TouchThread& t) { return !all && !t.done->load(); });
    std::move(keep, touch_threads_.end(), std::back_inserter(ended));
    touch_threads_.erase(keep, touch_threads_.end());
  }
  ended.clear();  // joins, without the lock
}

bool DeviceLink::has_connection() const { return connection() != nullptr; }

// Hands out a shared reference, so the object outlives a drop_connection that happens while the
// caller still uses it.
std::shared_ptr<SerialConnection> DeviceLink::connection() const {
  MutexLock lock(ser_mu_);
  return ser_;
}

// Both values are read under one lock; read apart, a new connection could be paired with the
// sequence limit of the one before it.
std::pair<std::shared_ptr<SerialConnection>, uint64_t> DeviceLink::connection_for_writer() const {
  MutexLock lock(ser_mu_);
  return {ser_, ser_first_sequence_};
}

void DeviceLink::drop_connection() {
  std::shared_ptr<SerialConnection> old;
  {
    MutexLock lock(ser_mu_);
    // Taken out under the lock but closed after it, so that closing the port does not hold up
    // threads asking for the connection.
    old.swap(ser_);
  }
  if (old) old->close();
}

// ---- serial writer ------------------------------------------------------------------

void DeviceLink::serial_worker(std::stop_token stop) {
  platform::set_thread_name("serial_worker");
  while (!stop.stop_requested()) {
    try {
      // The 100 ms limit bounds how long an idle writer takes to notice a stop request.
      std::optional<SerialQueue::Entry> entry =
          deck_.queue().pop_for(std::chrono::milliseconds(100));
      if (!entry) continue;
      // With no deck connected the line is dropped, never kept for later; so is a line that
      // was queued before the deck now connected was found.
      auto [ser, first_sequence] = connection_for_writer();
      // If adopt recorded 42, an entry with sequence 41 is dropped and 42 is written.
      if (ser && entry->sequence >= first_sequence) {
        // A failed write is only logged. Dropping the connection is left to hardware_loop, the one
        // thread that replaces it.
        if (std::string err = ser->write_line(entry->line); !err.empty()) {
          log_line("Serial worker error: " + err);
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    } catch (const std::exception& e) {
      log_line(std::string("Serial worker error: ") + e.what());
    }
  }
}

// ---- device link loop ---------------------------------------------------------------

void DeviceLink::hardware_loop(std::stop_token stop) {
  platform::set_thread_name("hardware_loop");
  while (!stop.stop_requested()) {
    try {
      hardware_pass(stop);
    } catch (const std::exception& e) {
      // Not expected; keep the loop alive and start over with discovery.
      log_line(std::string("DEBUG Error: hardware_loop: ") + e.what());
      drop_connection();
      rt_.services.sleep_for(stop, kStandDownPause);
    }
  }
}

void DeviceLink::hardware_pass(std::stop_token stop) {
  // 1. Stand down while a flash job holds the port.
  if (deck_.is_flashing()) {
    // The first pass of a flash job releases the port and logs; later ones just sleep until the
    // job ends.
    if (!standing_down_) {
      standing_down_ = true;
      // The reference is taken before the drop because the log line still needs the port's name.
      const std::shared_ptr<SerialConnection> c = connection();
      drop_connection();  // DTR and RTS false, then closed
      log_line(c ? "DEBUG: Flash job running: released " + c->port() + "."
                 : std::string("DEBUG: Flash job running: serial link standing down."));
    }
    rt_.services.sleep_for(stop, kStandDownPause);
    return;
  }
  if (standing_down_) {
    standing_down_ = false;
    log_line("DEBUG: Flash job ended: looking for the deck again.");
  }
  // 2. Discovery.
  if (!connection()) {
    if (!discover(stop)) {
      rt_.services.sleep_for(stop, kNoDeckPause);
      return;
    }
  }
  // 3. Receive; 4. monitors; 5. pace.
  receive(stop);
  // The connection is checked again because receive may just have dropped it.
  if (version_due_ && Clock::now() >= *version_due_ && connection()) set_firmware_version(1, false);
  // Polled in each connected pass, so that a gesture can be settled by time alone, with no new
  // line from the deck.
  if (gestures_.waiting()) run_gestures(gestures_.poll(rt_.services.now()));
  run_monitors();
  // In event-driven mode receive has already waited up to kPassPace for lines, which paces the
  // loop without a sleep.
  if (options_.pacing == Pacing::kPolled) rt_.services.sleep_for(stop, kPassPace);
}

std::vector<platform::SerialPortInfo> DeviceLink::list_ports() {
  try {
    std::vector<std::string> skipped;
    std::vector<platform::SerialPortInfo> ports = list_serial_ports(rt_.services, &skipped);
    // Told once, not with every pass, until what is skipped changes.
    if (skipped != registry_skipped_) {
      for (const std::string& why : skipped) {
        log_line("DEBUG Warning: Skipped the deck registration " + why + " (not this user's)");
      }
      registry_skipped_ = std::move(skipped);
    }
    return ports;
  } catch (const std::exception& e) {
    // An empty list makes this pass end like one that found no deck, and the listing is tried
    // again after kNoDeckPause.
    log_line(std::string("DEBUG Error: Could not list serial ports: ") + e.what());
    return {};
  }
}

bool DeviceLink::discover(std::stop_token stop) {
  // Clears what belonged to the last connection. Version 0 stands for not yet known, and the
  // gesture reset keeps a touch that was still waiting from running its action after a reconnect.
  rt_.state.set(&StateFields::connected, false);
  rt_.state.set(&StateFields::firmware_version, 0);
  version_due_.reset();
  gestures_.reset();
  // A port that refused this user in the last pass is told with every pass, so a page that
  // opens later learns it too.
  Json status{{"status", "DISCONNECTED"}};
  if (!port_problem_.empty()) status["problem"] = port_problem_;
  rt_.events.emit("status", status);
  // Cleared once told, so that the probes below record the problem afresh if it is still there.
  port_problem_.clear();

  std::vector<platform::SerialPortInfo> ports = list_ports();
  const std::string last_port = rt_.state.get(&StateFields::port);
  // Puts the last used port first and keeps the order of the others: A, B, C with C last used
  // becomes C, A, B.
  std::stable_partition(ports.begin(), ports.end(),
                        [&](const platform::SerialPortInfo& p) { return p.name == last_port; });

  std::optional<std::string> fallback;
  for (const platform::SerialPortInfo& p : ports) {
    // A flash job needs the port now: a board without the firmware is flashed through the
    // very port this pass may be probing.
    if (stop.stop_requested() || deck_.is_flashing()) return false;
    if (!description_passes(p.description)) continue;
    bool opened_silent = false;
    if (std::shared_ptr<SerialConnection> c = probe(p.name, stop, &opened_silent)) {
      adopt(std::move(c));
      return true;
    }
    // Only the first port that opened but stayed silent is kept.
    if (opened_silent && !fallback) fallback = p.name;
  }
  // The flash job uses the fallback port when no deck answered.
  if (fallback) rt_.state.set(&StateFields::port, *fallback);
  return false;
}

std::shared_ptr<SerialConnection> DeviceLink::probe(const std::string& port, std::stop_token stop,
                                                    bool* opened_silent) {
  log_line("DEBUG: Pinging " + port + " for Tavro match...");
  std::string err;
  std::shared_ptr<SerialConnection> c = SerialConnection::open(port, &err);
  if (!c) {
    log_line("DEBUG: Failed probing " + port + ": " + err);
    // The first advice of a pass is kept; later ports do not replace it.
    if (port_problem_.empty()) port_problem_ = rt_.services.serial_permission_advice(port);
    return nullptr;
  }
  c->set_read_timeout(kProbeReadTimeout);
  const Clock::time_point opened = Clock::now();
  bool replied = false;
  // With a PING every 300 ms, a silent port gets about 13 of them, at 0 to 3600 ms. The window is
  // checked only between PINGs, so a probe can end near 3900 ms.
  while (!replied && !stop.stop_requested() && !deck_.is_flashing() &&
         Clock::now() - opened < kProbeWindow) {
    if (err = c->write_line("PING"); !err.empty()) break;
    // Lines are checked as they arrive; the next PING follows 0.3 s after this one.
    const Clock::time_point next_ping = Clock::now() + kPingInterval;
    for (;;) {
      // Lines other than PONG_TAVRO are skipped, and reading goes on until the next PING is due.
      SerialConnection::ReadResult r = c->read_line(next_ping);
      if (r.status == SerialConnection::ReadResult::Status::kTimeout) break;
      if (r.status == SerialConnection::ReadResult::Status::kFailed) {
        err = r.error;
        break;
      }
      if (decode_device_line(r.line) == "PONG_TAVRO") {
        replied = true;
        break;
      }
    }
    if (!err.empty()) break;
  }
  if (replied) return c;
  c->close();
  if (!err.empty()) {
    log_line("DEBUG: Failed probing " + port + ": " + err);
    return nullptr;
  }
  // A probe cut short says nothing about the port, so it is not reported as silent and cannot
  // become the fallback.
  if (stop.stop_requested() || deck_.is_flashing()) return nullptr;
  log_line("DEBUG: " + port + " did not respond to PING. Closing.");
  *opened_silent = true;
  return nullptr;
}

void DeviceLink::adopt(std::shared_ptr<SerialConnection> c) {
  port_problem_.clear();  // the deck is found: a port that refused this user does not matter
  c->set_read_timeout(kConnectedReadTimeout);
  const std::string port = c->port();
  {
    MutexLock lock(ser_mu_);
    // Recorded together with ser_ and before the settings lines and the redraw are queued, so that
    // the writer sends those but drops older entries.
    ser_first_sequence_ = deck_.queue().next_sequence();
    ser_ = std::move(c);
  }
  log_line("DEBUG: Tavro found and connected on " + port + "!");
  rt_.state.set(&StateFields::connected, true);
  rt_.state.set(&StateFields::port, port);
  rt_.state.set(&StateFields::firmware_version, 0);
  // Starts the wait after which hardware_pass assumes version 1.
  version_due_ = Clock::now() + kVersionWait;
  // The deck keeps its brightness and idle time only until it restarts: given at every connect,
  // before the redraw. A deck from before idle times ignores IDLE.
  for (std::string& line : DeckSettings::from(rt_.state.fields()).device_lines())
    deck_.send(std::move(line));
  rt_.events.emit("status", Json{{"status", "CONNECTED (" + port + ")"}});
  rt_.events.emit("notification",
                  Json{{"title", "Zařízení připojeno"},
                       {"message", "Tavro nalezen a připojen na portu " + port + "."},
                       {"type", "success"}});
  if (callbacks_.on_connected) {
    // A failed redraw is logged and the connection stays up.
    try {
      callbacks_.on_connected();
    } catch (const std::exception& e) {
      log_line(std::string("DEBUG Error: Redraw after connect failed: ") + e.what());
    }
  }
}

void DeviceLink::receive(std::stop_token stop) {
  // This reference keeps the connection alive through the whole call, even after drop_connection
  // has cleared ser_.
  std::shared_ptr<SerialConnection> c = connection();
  if (!c) return;
  // Event-driven: wait up to one pass for lines and handle each the moment it is complete.
  // Polled: take only what is already there, as a 40 ms poll would.
  const Clock::time_point end =
      options_.pacing == Pacing::kEventDriven ? Clock::now() + kPassPace : Clock::now();
  while (!stop.stop_requested()) {
    SerialConnection::ReadResult r = c->read_line(end);
    if (r.status == SerialConnection::ReadResult::Status::kTimeout) {
      // A partial line waits for its LF up to the read timeout, as a blocking read would.
      if (options_.pacing == Pacing::kPolled && c->has_buffered_bytes()) {
        r = c->read_line(Clock::now() + kConnectedReadTimeout);
        if (r.status == SerialConnection::ReadResult::Status::kTimeout) return;
      } else {
        return;
      }
    }
    if (r.status == SerialConnection::ReadResult::Status::kFailed) {
      log_line("DEBUG Error: Serial connection lost: " + r.error);
      drop_connection();
      return;
    }
    if (!handle_line(r.line)) {
      log_line("DEBUG Error: Serial connection dropped after a malformed line: " +
               decode_device_line(r.line));
      drop_connection();
      return;
    }
  }
}

bool DeviceLink::handle_line(std::string_view raw) {
  // Empty lines are ignored without a log entry or event. Every other line is logged and emitted
  // before it is classified, so unknown ones can be seen too.
  const std::string line = decode_device_line(raw);
  if (line.empty()) return true;
  log_line("RX <- " + line);
  rt_.events.emit("serial_rx", Json{{"line", line}});
  const DeviceLine parsed = classify_device_line(line);
  switch (parsed.kind) {
    case DeviceLine::Kind::kAck:
      deck_.ack().set();
      break;
    case DeviceLine::Kind::kImageRequest:
      // Only queued here. Acknowledgements arrive through this same thread, so a handler that
      // waited for one at this point would block the very read that brings it.
      deck_.image_requests().push({static_cast<int>(parsed.slot), parsed.image_id});
      break;
    // The one kind that costs the connection; a malformed touch is merely ignored.
    case DeviceLine::Kind::kBadImageRequest:
      return false;
    case DeviceLine::Kind::kTouch:
      handle_touch(parsed.slot);
      break;
    case DeviceLine::Kind::kRelease:
      handle_release(parsed.slot);
      break;
    case DeviceLine::Kind::kVersion:
      set_firmware_version(parsed.version, true);
      break;
    case DeviceLine::Kind::kBadTouch:
    case DeviceLine::Kind::kOther:
      break;
  }
  return true;
}

// `told` is false when the version is assumed after kVersionWait. A version line that comes later
// still replaces the assumed 1, because the values differ.
void DeviceLink::set_firmware_version(int version, bool told) {
  version_due_.reset();
  // Every PING is answered with the version: say it once per connection.
  if (rt_.state.get(&StateFields::firmware_version) == version) return;
  rt_.state.set(&StateFields::firmware_version, version);
  const int carried = embedded_firmware_version();
  log_line("DEBUG: Deck firmware version " + std::to_string(version) +
           (told ? "" : " (it gives no version)") +
           (carried > version ? "; this Tavro carries version " + std::to_string(carried) +
                                    ": update the deck's firmware"
                              : ""));
  rt_.events.emit("deck_firmware", Json{{"version", version}, {"carried", carried}});
}

void DeviceLink::handle_touch(long long slot) {
  const ServiceTime now = rt_.services.now();
  // A rejected touch does not move the time, so the window runs from the last accepted one: of
  // touches at 0, 100 and 160 ms, the first and third pass. The window holds for all slots
  // together.
  if (last_touch_time_ && now - *last_touch_time_ < kTouchDebounce) return;
  last_touch_time_ = now;
  rt_.events.emit("hardware_touch", Json{{"id", slot}});
  const std::string key = std::to_string(slot);
  // Fetched once, so that the lookup and the logged key list refer to the same grid.
  GridPtr grid = rt_.get_current_grid();
  RecordPtr record = rt_.state.slot(grid, key);
  if (!record) {
    log_line("[DEBUG] hardware_loop: idx " + key +
             " not found in grid keys: " + keys_text(rt_.state.slot_keys(grid)));
    return;
  }
  TouchGestures::Touch touch{static_cast<int>(slot), key, record, action_of(rt_, record, "on_hold"),
                             action_of(rt_, record, "on_double_tap")};
  // A plain button skips the gesture logic only when no other touch is waiting; otherwise it goes
  // through gestures_ too, which then sees the touches in order.
  if (!touch.hold && !touch.double_tap && !gestures_.waiting()) {
    start_touch_thread(std::move(record), key);  // no waiting: exactly as a plain button
    return;
  }
  // False as well while the version is still 0, so until the deck has given it, the touch is
  // handled as one without a release report.
  const bool releases = rt_.state.get(&StateFields::firmware_version) >= kReleaseVersion;
  run_gestures(gestures_.touch(std::move(touch), releases, now, gesture_timing()));
}

void DeviceLink::handle_release(long long slot) {
  run_gestures(gestures_.release(static_cast<int>(slot), rt_.services.now(), gesture_timing()));
}

void DeviceLink::run_gestures(std::vector<TouchGestures::Run> runs) {
  // Each run gets its own thread, so two actions settled together may overlap.
  for (TouchGestures::Run& r : runs) start_touch_thread(std::move(r.record), std::move(r.key));
}

// Read from the state for each touch or release, so a changed setting applies without a reconnect.
// A stored hold_ms of 50 is out of range and counts as 500.
TouchGestures::Timing DeviceLink::gesture_timing() const {
  const DeckSettings settings = DeckSettings::from(rt_.state.fields());
  return {std::chrono::milliseconds(settings.hold_ms),
          std::chrono::milliseconds(settings.double_tap_ms)};
}

void DeviceLink::start_touch_thread(RecordPtr record, std::string slot_key) {
  if (!callbacks_.on_touch) return;
  // Clears out finished threads so that the list does not grow with each touch. It takes touch_mu_
  // itself, so it must run before the lock below.
  join_touch_threads(false);
  MutexLock lock(touch_mu_);
  if (touches_closed_) return;
  // Shared by the thread and its list entry, because the entry moves within the vector while the
  // thread may still write the flag.
  auto done = std::make_shared<std::atomic<bool>>(false);
  TouchThread t{done,
                std::jthread([this, done, record = std::move(record), key = std::move(slot_key)] {
                  platform::set_thread_name("touch_action");
                  // An exception that left the thread function would end the whole program.
                  try {
                    callbacks_.on_touch(record, key);
                  } catch (const std::exception& e) {
                    log_line(std::string("[ERROR] Action failed: ") + e.what());
                  }
                  // The last step, so joining a thread marked done waits only for its exit, not
                  // for an action.
                  done->store(true);
                })};
  touch_threads_.push_back(std::move(t));
}

// The hooks run on hardware_loop, so a slow one delays the reading of lines. on_link_pass has no
// period and runs in each connected pass.
void DeviceLink::run_monitors() {
  run_hook(rt_.on_link_pass);
  const ServiceTime now = rt_.services.now();
  // An unset time makes the first connected pass poll at once. The times are kept across
  // reconnects, so a short break does not cause an early poll.
  if (!last_system_poll_ || now - *last_system_poll_ >= kSystemMonitorPeriod) {
    // Set before the hook runs, so a failing hook is tried again after a full period, not in the
    // next pass.
    last_system_poll_ = now;
    run_hook(callbacks_.poll_system_monitors);
  }
  if (!last_weather_poll_ || now - *last_weather_poll_ >= kWeatherPeriod) {
    last_weather_poll_ = now;
    run_hook(callbacks_.poll_weather);
  }
}

}  // namespace tavro
