// Plain tagged log lines on standard output ("[INIT] ...", "DEBUG: ...").
//
// Thread contract: log_line may be called from any thread; each line is written whole.
// Tests may install a capture sink that sees every line (and still prints it).
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace tavro {

void log_line(std::string_view line);

// Installs (or with an empty function removes) a sink that receives a copy of each line.
// Returns the previous sink.
using LogSink = std::function<void(const std::string&)>;
LogSink set_log_sink(LogSink sink);

}  // namespace tavro
