// The stand-in arduino-cli of tests/firmware/stand_in, put first on PATH for one test, and
// the flash events a test looks at.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "test_support.h"

namespace tavro::testing {

inline std::filesystem::path source_dir() {
  const char* dir = std::getenv("TAVRO_SOURCE_DIR");
  return dir ? dir : TAVRO_SOURCE_DIR_FALLBACK;
}

// A file that cannot be opened gives an empty vector, just like an empty file, so a test can poll
// for a record before the tool has written it.
inline std::vector<std::string> read_lines(const std::filesystem::path& p) {
  std::vector<std::string> lines;
  std::ifstream in(p);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// While it lives: PATH starts with the stand-in's folder, STANDIN_RECORD is its record
// folder, STANDIN_FIRMWARE the firmware source.
class StandInTool {
 public:
  explicit StandInTool(int exit_code = 0) {
    // Copied into a string before setenv, which may invalidate the pointer getenv returned; a null
    // pointer must not reach std::string.
    old_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    tool_dir_ = source_dir() / "tests/firmware/stand_in";
    setenv("PATH", (tool_dir_.string() + ":" + old_path_).c_str(), 1);
    setenv("STANDIN_RECORD", record_.path().c_str(), 1);
    setenv("STANDIN_FIRMWARE", (source_dir() / "firmware/Firmware/Firmware.ino").c_str(), 1);
    setenv("STANDIN_EXIT", std::to_string(exit_code).c_str(), 1);
  }
  // STANDIN_HANG and STANDIN_LEAVE are set by single tests, not by the constructor; clearing them
  // here keeps a later test's tool from hanging or leaving a child. A test that sets STANDIN_DELAY
  // has to unset it itself.
  ~StandInTool() {
    setenv("PATH", old_path_.c_str(), 1);
    unsetenv("STANDIN_RECORD");
    unsetenv("STANDIN_FIRMWARE");
    unsetenv("STANDIN_EXIT");
    unsetenv("STANDIN_HANG");
    unsetenv("STANDIN_LEAVE");
  }
  std::filesystem::path tool() const { return tool_dir_ / "arduino-cli"; }
  std::vector<std::string> args() const { return read_lines(record_ / "args.txt"); }
  std::vector<std::string> env() const { return read_lines(record_ / "env.txt"); }
  std::string recorded(const std::string& name) const {
    auto lines = read_lines(record_ / name);
    return lines.empty() ? "" : lines[0];
  }
  // The pid the stand-in wrote to `name` (tool.txt, child.txt), or 0.
  long recorded_pid(const std::string& name) const {
    // The 0 for a missing record lets callers wait with "> 0"; text that does not start with a
    // number makes std::stol throw.
    const std::string text = recorded(name);
    return text.empty() ? 0 : std::stol(text);
  }

 private:
  TempDir record_;
  std::filesystem::path tool_dir_;
  std::string old_path_;
};

// What the stand-in prints, as the job passes it on (trimmed, blank lines left out).
inline std::vector<std::string> stand_in_transcript(const std::string& port) {
  // Holds progress lines in both uploader forms, "(45 %)" and a bar with "45.3%", so one run
  // covers both. Only the serial port line varies.
  return {
      "Sketch uses 312345 bytes (23%) of program storage space. Maximum is 1310720 bytes.",
      "Global variables use 21432 bytes (6%) of dynamic memory, leaving 306248 bytes for local "
      "variables. Maximum is 327680 bytes.",
      "esptool.py v4.5.1",
      "Serial port " + port,
      "Connecting....",
      "Chip is ESP32-D0WD-V3 (revision v3.0)",
      "Compressed 312345 bytes to 178901...",
      "Writing at 0x00010000... (9 %)",
      "Writing at 0x00020000... (45 %)",
      "Writing at 0x00030000... (100 %)",
      "Wrote 312345 bytes (178901 compressed) at 0x00010000 in 4.1 seconds (effective 609.4 "
      "kbit/s)...",
      "Writing at 0x00010000 [=============>                ]  45.3% 81920/178901 bytes...",
      "Writing at 0x00040000 [==============================] 100.0% 178901/178901 bytes...",
      "Hash of data verified.",
      "Hard resetting via RTS pin...",
  };
}

}  // namespace tavro::testing

#include "base/json.h"
#include "test_support.h"

namespace tavro::testing {

using FlashEvents = std::vector<std::pair<std::string, Json>>;

// The flash_* events recorded so far, in order.
inline FlashEvents flash_events(const RecordingSink& sink) {
  // rfind with position 0 can match only at the start, so this is a prefix test. An event without
  // a payload is kept with a null Json.
  FlashEvents out;
  for (const auto& e : sink.events())
    if (e.event.rfind("flash_", 0) == 0) out.emplace_back(e.event, e.payload.value_or(Json()));
  return out;
}

// Searches the whole history, so it stays true after the first job; a test that runs several jobs
// on one sink must look only at the events after a mark.
inline bool flash_done(const RecordingSink& sink) {
  for (const auto& e : flash_events(sink))
    if (e.first == "flash_done") return true;
  return false;
}

// Everything a job that ran the stand-in to its end emits.
inline FlashEvents expected_run(const std::string& tool, const std::string& port, int exit_code) {
  FlashEvents ev;
  auto log = [&](const std::string& line) { ev.emplace_back("flash_log", Json{{"line", line}}); };
  log("Initialization: Preparing binary for ESP32...");
  log("System: Preparing flash environment...");
  // The text says 2s even for jobs whose waits were shortened through their options.
  log("System: Releasing COM port (waiting 2s)...");
  log("System: Firmware workspace prepared.");
  log("System: Locating toolkit...");
  log("Debug: Toolkit found at " + tool);
  log("Action: Compiling and uploading via " + port + "...");
  log("System: Starting native shell flash (Root: /)");
  // Percentages are cut to whole numbers, so 45.3% is expected as 45.
  const std::map<std::string, int> progress = {
      {"Writing at 0x00010000... (9 %)", 9},
      {"Writing at 0x00020000... (45 %)", 45},
      {"Writing at 0x00030000... (100 %)", 100},
      {"Writing at 0x00010000 [=============>                ]  45.3% 81920/178901 bytes...", 45},
      {"Writing at 0x00040000 [==============================] 100.0% 178901/178901 bytes...", 100},
  };
  for (const std::string& line : stand_in_transcript(port)) {
    // The progress event comes just before the log line it was read from; lines not in the table
    // give a log event alone.
    if (auto p = progress.find(line); p != progress.end())
      ev.emplace_back("flash_progress", Json{{"percent", p->second}});
    log(line);
  }
  // The warning is withdrawn after the last tool line and before the verdict, whether the tool
  // succeeded or failed.
  ev.emplace_back("flash_warning", Json{{"show", false}});
  if (exit_code == 0) {
    log("SUCCESS: Flash completed successfully!");
    ev.emplace_back("flash_done", Json{{"success", true}});
  } else {
    log("FAILED: Tool exited with code " + std::to_string(exit_code));
    ev.emplace_back("flash_done", Json{{"success", false}, {"error", "Flash failed"}});
  }
  return ev;
}

}  // namespace tavro::testing
