/*
 * Prints each line to standard output under one mutex, then hands it to an optional sink.
 */
#include "core/log.h"

#include <cstdio>
#include <mutex>

namespace tavro {
namespace {

std::mutex& log_mutex() {
  static std::mutex mu;
  return mu;
}

LogSink& sink_slot() {
  static LogSink sink;
  return sink;
}

}  // namespace

void log_line(std::string_view line) {
  std::string text(line);
  LogSink sink;
  {
    std::lock_guard<std::mutex> lock(log_mutex());
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
    sink = sink_slot();
  }
  // Called through a copy and without the mutex, so the sink may itself call set_log_sink.
  if (sink) sink(text);
}

LogSink set_log_sink(LogSink sink) {
  std::lock_guard<std::mutex> lock(log_mutex());
  LogSink old = std::move(sink_slot());
  sink_slot() = std::move(sink);
  return old;
}

}  // namespace tavro
