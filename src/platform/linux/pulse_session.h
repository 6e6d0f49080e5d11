// Linux: one libpulse client on a private, non-threaded main loop driven by the calling
// thread. Every wait is bounded by 2 s, and a server that is not running is not started (no
// autospawn). Used by the endpoint volume and the virtual microphone. libpulse is opened on
// the first session; without it, connect() says so.
//
// Thread contract: one thread at a time uses a session.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "platform/linux/libpulse.h"

namespace tavro::platform {

class PulseSession {
 public:
  static constexpr auto WAIT_LIMIT = std::chrono::seconds(2);

  PulseSession() : pa_(libpulse()) {
    if (!pa_.lib) return;
    ml_ = pa_.mainloop_new();
    if (ml_) ctx_ = pa_.context_new(pa_.mainloop_get_api(ml_), "Tavro");
  }
  ~PulseSession() {
    if (ctx_) {
      pa_.context_disconnect(ctx_);
      pa_.context_unref(ctx_);
    }
    if (ml_) pa_.mainloop_free(ml_);
  }
  PulseSession(const PulseSession&) = delete;
  PulseSession& operator=(const PulseSession&) = delete;

  // Connects to the default server; an error text when it cannot.
  std::string connect() {
    if (!pa_.lib) return "PulseAudio: " + pa_.error;
    if (!ctx_) return "PulseAudio: cannot create a client context";
    if (pa_.context_connect(ctx_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
      return error_text();
    const bool settled = run_until([&] {
      const pa_context_state_t s = pa_.context_get_state(ctx_);
      return s == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(s);
    });
    if (!settled) return "PulseAudio: no answer from the sound server";
    if (!ready()) return error_text();
    return {};
  }

  bool ready() const { return ctx_ && pa_.context_get_state(ctx_) == PA_CONTEXT_READY; }
  pa_context* context() const { return ctx_; }
  // The library's functions, for the requests a user of the session makes.
  const Libpulse& api() const { return pa_; }

  // Runs the loop until `done` or the limit passes; false on time-out or loop failure.
  bool run_until(const std::function<bool()>& done) {
    const auto end = std::chrono::steady_clock::now() + WAIT_LIMIT;
    while (!done()) {
      const auto left = std::chrono::duration_cast<std::chrono::microseconds>(
          end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      if (pa_.mainloop_prepare(ml_, static_cast<int>(left.count())) < 0) return false;
      if (pa_.mainloop_poll(ml_) < 0) return false;
      if (pa_.mainloop_dispatch(ml_) < 0) return false;
    }
    return true;
  }

  // Runs an operation to its end (`done`); false when it did not finish in time (it is
  // cancelled then). Takes the operation's reference.
  bool finish(pa_operation* op, const std::function<bool()>& done) {
    const bool finished = run_until(done);
    if (!finished) pa_.operation_cancel(op);
    pa_.operation_unref(op);
    return finished;
  }

  std::string error_text() const {
    return std::string("PulseAudio: ") + pa_.strerror(pa_.context_errno(ctx_));
  }

 private:
  const Libpulse& pa_;
  pa_mainloop* ml_ = nullptr;
  pa_context* ctx_ = nullptr;
};

}  // namespace tavro::platform
