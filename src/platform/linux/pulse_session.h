// Linux: one libpulse client on a private, non-threaded main loop driven by the calling
// thread. Every wait is bounded by 2 s, and a server that is not running is not started (no
// autospawn). Used by the endpoint volume and the virtual microphone.
//
// Thread contract: one thread at a time uses a session.
#pragma once

#include <pulse/context.h>
#include <pulse/error.h>
#include <pulse/mainloop.h>

#include <chrono>
#include <functional>
#include <string>

namespace tavro::platform {

class PulseSession {
 public:
  static constexpr auto WAIT_LIMIT = std::chrono::seconds(2);

  PulseSession() {
    ml_ = pa_mainloop_new();
    if (ml_) ctx_ = pa_context_new(pa_mainloop_get_api(ml_), "Tavro");
  }
  ~PulseSession() {
    if (ctx_) {
      pa_context_disconnect(ctx_);
      pa_context_unref(ctx_);
    }
    if (ml_) pa_mainloop_free(ml_);
  }
  PulseSession(const PulseSession&) = delete;
  PulseSession& operator=(const PulseSession&) = delete;

  // Connects to the default server; an error text when it cannot.
  std::string connect() {
    if (!ctx_) return "PulseAudio: cannot create a client context";
    if (pa_context_connect(ctx_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return error_text();
    const bool settled = run_until([&] {
      const pa_context_state_t s = pa_context_get_state(ctx_);
      return s == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(s);
    });
    if (!settled) return "PulseAudio: no answer from the sound server";
    if (!ready()) return error_text();
    return {};
  }

  bool ready() const { return ctx_ && pa_context_get_state(ctx_) == PA_CONTEXT_READY; }
  pa_context* context() const { return ctx_; }

  // Runs the loop until `done` or the limit passes; false on time-out or loop failure.
  bool run_until(const std::function<bool()>& done) {
    const auto end = std::chrono::steady_clock::now() + WAIT_LIMIT;
    while (!done()) {
      const auto left = std::chrono::duration_cast<std::chrono::microseconds>(
          end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      if (pa_mainloop_prepare(ml_, static_cast<int>(left.count())) < 0) return false;
      if (pa_mainloop_poll(ml_) < 0) return false;
      if (pa_mainloop_dispatch(ml_) < 0) return false;
    }
    return true;
  }

  // Runs an operation to its end (`done`); false when it did not finish in time (it is
  // cancelled then). Takes the operation's reference.
  bool finish(pa_operation* op, const std::function<bool()>& done) {
    const bool finished = run_until(done);
    if (!finished) pa_operation_cancel(op);
    pa_operation_unref(op);
    return finished;
  }

  std::string error_text() const {
    return std::string("PulseAudio: ") + pa_strerror(pa_context_errno(ctx_));
  }

 private:
  pa_mainloop* ml_ = nullptr;
  pa_context* ctx_ = nullptr;
};

}  // namespace tavro::platform
