/*
 * Lists the sound devices through a child process and finds the WASAPI counterpart of a listed
 * device. run_audio_query is the child's side: it opens the audio host, lets audio_query_line turn
 * the device records into one JSON line, and prints it. get_audio_devices_robust is the parent's
 * side: it runs the child, passes the output lines to read_audio_answer and puts a fallback entry
 * in a list left empty. The sides meet only in that line, the exit code and a temporary
 * standard-error file. resolve_wasapi_device takes no part in this and asks the host directly.
 */
#include "audio/audio_catalogue.h"

#include <cstdio>
#include <fstream>
#include <limits>
#include <random>
#include <set>
#include <stdexcept>

#include "base/text.h"
#include "core/log.h"
#include "platform/paths.h"
#include "platform/process.h"

namespace tavro {
namespace fs = std::filesystem;

namespace {

// The answer must stay on one line because the parent reads line by line, hence no indentation.
// Bytes that are not valid UTF-8 are replaced instead of making dump throw, which matters in
// audio_query_line's catch block, where nothing would catch a second exception.
std::string ascii_line(const Json& value) {
  return value.dump(-1, ' ', /*ensure_ascii=*/true, Json::error_handler_t::replace);
}

// The record's device index. A number outside int's range is refused rather than
// converted, which would be undefined.
int device_id(const Json& record) {
  const Json& id = record.at("id");
  if (id.is_number()) {
    const double value = id.get<double>();
    // Compared as double, so 2147483648 is refused before any conversion, while 2147483647 still
    // passes.
    if (value >= static_cast<double>(std::numeric_limits<int>::min()) &&
        value <= static_cast<double>(std::numeric_limits<int>::max()))
      return id.get<int>();
  }
  throw std::runtime_error("a device id that is not a number of int's range");
}

// Whether the record's channel count `key` (0 when absent) is above zero, compared as it
// stands: a count of any size is never converted to int.
bool has_channels(const Json& record, const char* key) {
  const auto it = record.find(key);
  if (it == record.end()) return false;
  if (it->is_boolean()) return it->get<bool>();
  if (!it->is_number()) throw std::runtime_error(std::string(key) + " is not a number");
  return it->get<double>() > 0;
}

// A catalogue entry from one reported record; throws on a record of the wrong shape.
Json device_entry(const Json& record) {
  // An absent name or default mark takes its default, but one present with the wrong type throws,
  // as does a missing id. read_audio_answer catches that and rejects the answer.
  Json entry;
  entry["id"] = device_id(record);
  entry["name"] = record.value("name", std::string("Unknown"));
  entry["is_default"] = record.value("is_default", false);
  entry["is_input"] = has_channels(record, "max_input_channels");
  entry["is_output"] = has_channels(record, "max_output_channels");
  entry["engine"] = "sd_iso";
  return entry;
}

// A fallback serves one direction only, so is_output is simply the opposite of `input`.
Json fallback_entry(int id, const char* name, bool input) {
  return Json{
      {"id", id}, {"name", name}, {"is_input", input}, {"is_output", !input}, {"is_default", true}};
}

// For log and error text only: the arguments are joined with spaces and not quoted, so the result
// is not fit to be run.
std::string command_text(const AudioQueryCommand& command) {
  std::string text = command.program.string();
  for (const std::string& a : command.args) text += " " + a;
  return text;
}

// A fresh name in the temporary directory for the child's standard error.
fs::path stderr_file_name() {
  // Two random numbers keep queries running at the same time from sharing a file. Without a usable
  // temporary directory the file goes in the current one.
  std::random_device rd;
  std::error_code ec;
  fs::path dir = fs::temp_directory_path(ec);
  if (ec) dir = ".";
  return dir / ("tavro-audio-query-" + std::to_string(rd()) + std::to_string(rd()) + ".err");
}

// At most `limit` bytes of `file`: a child that floods its standard error is not read whole.
std::string read_head(const fs::path& file, size_t limit = 64 * 1024) {
  std::ifstream in(file, std::ios::binary);
  std::string text(limit, '\0');
  in.read(text.data(), static_cast<std::streamsize>(limit));
  // Cut to what was really read; a file that could not be opened gives 0 bytes and so an empty
  // text.
  text.resize(static_cast<size_t>(in.gcount()));
  return text;
}

}  // namespace

Json query_device_records(const std::vector<platform::AudioHostApi>& host_apis,
                          const std::vector<platform::AudioDeviceInfo>& devices, int default_input,
                          int default_output) {
  // Host API 0 stands when no API is called "MME". Keeping to a single API stops the same hardware
  // from being listed once per API.
  int listed = 0;
  for (const platform::AudioHostApi& api : host_apis) {
    if (api.name == "MME") {
      listed = api.index;
      break;
    }
  }
  Json records = Json::array();
  std::set<std::string> seen;  // inputs and outputs share it: the first of equal names wins
  for (const platform::AudioDeviceInfo& d : devices) {
    if (d.host_api != listed) continue;
    // "Mic, USB" becomes "Mic". Without a comma, find gives npos and substr keeps the whole name.
    std::string name(text::trim(std::string_view(d.name).substr(0, d.name.find(','))));
    if (name.empty()) name = "Unknown";
    // The test comes after the cut, so "Mic, A" and "Mic, B" count as equal and only the first is
    // listed. The same holds for a second "Unknown".
    if (!seen.insert(name).second) continue;
    records.push_back(Json{{"id", d.index},
                           {"name", name},
                           {"max_input_channels", d.max_input_channels},
                           {"max_output_channels", d.max_output_channels},
                           {"is_default", d.index == default_input || d.index == default_output}});
  }
  return records;
}

int audio_query_line(platform::AudioHost* host, const std::string& open_error, std::string* line) {
  try {
    // A null host is thrown so that it shares the failure path below; `line` is thus filled for
    // success and failure alike.
    if (!host)
      throw std::runtime_error(open_error.empty() ? "audio library unavailable" : open_error);
    const Json records =
        query_device_records(host->host_apis(), host->devices(), host->default_input_device(),
                             host->default_output_device());
    *line = ascii_line(Json{{"success", true}, {"devices", records}});
    return 0;
  } catch (const std::exception& e) {
    *line = ascii_line(Json{{"success", false}, {"error", e.what()}});
    return 1;
  }
}

int run_audio_query() {
  std::string error;
  // On failure the host is null and `error` holds the reason, which audio_query_line puts into the
  // printed line.
  std::shared_ptr<platform::AudioHost> host = platform::open_audio_host(&error);
  std::string line;
  const int code = audio_query_line(host.get(), error, &line);
  line += "\n";
  std::fflush(stdout);  // after the start-up lines already written
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
  return code;
}

bool read_audio_answer(const std::vector<std::string>& lines, AudioCatalogue& out,
                       std::string* error) {
  const std::string* last = nullptr;
  for (const std::string& line : lines) {
    // The trimmed copy serves the test only; the original line is parsed, since JSON allows blanks
    // around the value. A later match replaces an earlier one, so log lines printed before the
    // answer do no harm.
    const std::string t(text::trim(line));
    if (!t.empty() && t.front() == '{' && t.find("success") != std::string::npos) last = &line;
  }
  Json answer = Json::object();
  if (last) {
    try {
      answer = Json::parse(*last);
    } catch (const std::exception& e) {
      log_line(std::string("[DEBUG] Subprocess JSON Parse Error: ") + e.what());
      // Back to an empty object, so an unreadable answer goes on as an empty device list and
      // returns true. The caller then supplies the fallbacks.
      answer = Json::object();
    }
  }
  Json devices = Json::array();
  if (answer.is_object() && answer.contains("devices")) devices = answer["devices"];
  if (!devices.is_array()) {
    *error = "the answer's devices are not a list";
    return false;
  }
  log_line("[DEBUG] Isolated query success: " + std::to_string(devices.size()) + " devices.");
  for (const Json& record : devices) {
    try {
      // The entry is built in full before either list is touched, so a bad record adds nothing
      // itself, while the records before it stay.
      Json entry = device_entry(record);
      // Copied here and moved on the next line: a device with channels both ways goes into both
      // lists, and moving first would leave nothing for the second.
      if (entry["is_input"].get<bool>()) out.inputs.push_back(entry);
      if (entry["is_output"].get<bool>()) out.outputs.push_back(std::move(entry));
    } catch (const std::exception& e) {
      *error = e.what();
      return false;
    }
  }
  return true;
}

AudioQueryCommand default_audio_query_command() {
  AudioQueryCommand command;
  command.program = platform::executable_path();
  command.args = {"--query-audio"};
  return command;
}

// Each failure inside the try block ends in a log line, and control always reaches the fallback
// step below.
AudioCatalogue get_audio_devices_robust(const AudioQueryCommand& command) {
  AudioCatalogue out;
  log_line("[DEBUG] Call isolated query: " + command_text(command));
  // Named outside the try block so that the catch block can delete the file too.
  const fs::path err_file = stderr_file_name();
  try {
    platform::ChildOptions options;
    options.args = command.args;
    options.stderr_file = err_file;
    const platform::ProcessResult result =
        platform::run_process(command.program, options, command.time_limit);
    std::error_code ec;
    // Read and deleted before the result is judged, so the file is gone whichever branch follows.
    std::string standard_error = read_head(err_file);
    while (!standard_error.empty() &&
           (standard_error.back() == '\n' || standard_error.back() == '\r'))
      standard_error.pop_back();
    fs::remove(err_file, ec);
    if (!result.error.empty()) throw std::runtime_error(result.error);
    // A child that ended without an exit code is reported as a time-out as well.
    if (result.timed_out || !result.exit_code) {
      const long long ms = command.time_limit.count();
      // A limit of 5000 ms reads "5 seconds", one of 1500 ms reads "1500 ms".
      throw std::runtime_error(
          "Command '" + command_text(command) + "' timed out after " +
          (ms % 1000 == 0 ? std::to_string(ms / 1000) + " seconds" : std::to_string(ms) + " ms"));
    }
    if (*result.exit_code == 0) {
      std::string error;
      // Records go straight into `out`, so those added before a failure are kept.
      if (!read_audio_answer(result.lines, out, &error)) throw std::runtime_error(error);
    } else {
      log_line("[DEBUG] Isolated query failed (code " + std::to_string(*result.exit_code) +
               "): " + standard_error);
    }
  } catch (const std::exception& e) {
    std::error_code ec;
    // The file may be gone already or never have existed; the error_code form reports that without
    // throwing.
    fs::remove(err_file, ec);
    log_line(std::string("DEBUG AUDIO ERROR in Isolated Query: ") + e.what());
  }
  // Each list is checked on its own: with speakers found but no microphone, only the inputs get a
  // fallback. Callers therefore never see an empty list.
  if (out.inputs.empty())
    out.inputs.push_back(fallback_entry(FALLBACK_MIC_ID, "[Fallback] System Default Mic", true));
  if (out.outputs.empty())
    out.outputs.push_back(
        fallback_entry(FALLBACK_SPEAKERS_ID, "[Fallback] System Default Speakers", false));
  return out;
}

AudioCatalogue get_audio_devices_robust() {
  return get_audio_devices_robust(default_audio_query_command());
}

// "Mic (USB Audio)" gives "Mic"; a name without " (" is returned whole.
std::string device_base_name(const std::string& name) { return name.substr(0, name.find(" (")); }

int resolve_wasapi_device(platform::AudioHost* host, int index, bool is_input) {
  if (!host) return index;
  try {
    const std::optional<platform::AudioDeviceInfo> device = host->device(index);
    if (!device) return index;
    const std::string base = device_base_name(device->name);
    if (base.empty()) return index;  // every name would "contain" it
    // Devices name their host API by index, so the indexes of the WASAPI APIs are gathered first
    // and each device is checked against them.
    std::set<int> wasapi;
    for (const platform::AudioHostApi& api : host->host_apis())
      if (api.type == platform::HostApiType::kWasapi) wasapi.insert(api.index);
    if (wasapi.empty()) return index;
    for (const platform::AudioDeviceInfo& d : host->devices()) {
      if (!wasapi.count(d.host_api) || d.name.find(base) == std::string::npos) continue;
      // A microphone and a speaker can share a base name, so a match without channels in the
      // wanted direction is passed over and the search goes on.
      if ((is_input ? d.max_input_channels : d.max_output_channels) <= 0) continue;
      log_line("[AUDIO] Resolved WASAPI device: '" + d.name + "' (Index " +
               std::to_string(d.index) + ")");
      return d.index;
    }
  } catch (const std::exception&) {
  }
  // Also reached when the host threw: the lookup is an improvement only, and the caller can still
  // use the index it had.
  return index;
}

int resolve_wasapi_device(int index, bool is_input) {
  std::string error;
  std::shared_ptr<platform::AudioHost> host = platform::open_audio_host(&error);
  // If the host cannot be opened, the null pointer makes the other overload return `index`
  // unchanged.
  return resolve_wasapi_device(host.get(), index, is_input);
}

}  // namespace tavro
