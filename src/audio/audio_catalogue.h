// The audio device catalogue: the lists of microphones and speakers the UI offers, read by
// an isolated query (a child of our own executable started with --query-audio, so that a
// misbehaving audio driver can hang or crash only the child), and the low-latency twin
// lookup that maps a listed device to the WASAPI device of the same name.
//
// Thread contract: every function may be called from any thread and keeps nothing between
// calls; get_audio_devices_robust blocks its caller for up to the 5 s limit.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/json.h"
#include "platform/audio_host.h"

namespace tavro {

// ---- The query (child side) ----

// The device records of the query: the devices of the listed host API ("MME", else host
// API 0) in index order, names cut at the first comma and trimmed ("Unknown" when empty),
// the first of equal names kept. `default_input`/`default_output` mark `is_default`.
Json query_device_records(const std::vector<platform::AudioHostApi>& host_apis,
                          const std::vector<platform::AudioDeviceInfo>& devices, int default_input,
                          int default_output);

// The query's one line (plain ASCII JSON, non-ASCII as \u escapes) for `host`, or the
// failure line when `host` is null (`open_error` says why). Returns the exit code: 0 for
// success, 1 for failure.
int audio_query_line(platform::AudioHost* host, const std::string& open_error, std::string* line);

// The --query-audio mode: opens the process's audio host, writes the line to standard
// output and returns the exit code.
int run_audio_query();

// ---- The catalogue (parent side) ----

// How the query child is started: production runs our own executable with --query-audio;
// tests point it at stand-ins.
struct AudioQueryCommand {
  std::filesystem::path program;
  std::vector<std::string> args;
  std::chrono::milliseconds time_limit = std::chrono::seconds(5);
};

AudioQueryCommand default_audio_query_command();

struct AudioCatalogue {
  std::vector<Json> inputs;   // device entries (see audio_catalogue.cpp), fallback -101 last
  std::vector<Json> outputs;  // fallback -102 when otherwise empty
};

inline constexpr int FALLBACK_MIC_ID = -101;
inline constexpr int FALLBACK_SPEAKERS_ID = -102;

// The child's output after a clean exit: log lines, then the answer (the last line that
// starts with "{" and mentions "success"). Adds the answer's device records to `out`
// (inputs and outputs by their channel counts). A missing or unreadable answer is an empty
// list; an answer whose devices are not a list, or a record of the wrong shape, is false
// with `error` set, keeping the records added before it.
bool read_audio_answer(const std::vector<std::string>& lines, AudioCatalogue& out,
                       std::string* error);

// Runs the query child and builds the two lists. Never fails: failures are logged, and an
// empty list gets its fallback entry.
AudioCatalogue get_audio_devices_robust(const AudioQueryCommand& command);
AudioCatalogue get_audio_devices_robust();

// ---- The low-latency twin ----

// A device name cut before its first " (".
std::string device_base_name(const std::string& name);

// The first WASAPI device (found by its host API's type) whose name holds the base name of
// device `index` and which has channels in the wanted direction; `index` unchanged when
// there is none, the index names no device, or `host` is null.
int resolve_wasapi_device(platform::AudioHost* host, int index, bool is_input);
// With the process's audio host.
int resolve_wasapi_device(int index, bool is_input);

}  // namespace tavro
