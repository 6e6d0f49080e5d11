// Linux virtual microphone: through libpulse (a private, non-threaded main loop on the
// calling thread, each wait bounded by 2 s, no autospawn) the sound server gets
// module-null-sink "tavro_mic_sink" and module-remap-source "tavro_mic" over the sink's
// monitor, each only when no sink or source of that name exists; then ~/.asoundrc gets (or
// has replaced) one marked block defining the ALSA PCM "tavro_virtual_mic" of type pulse
// bound to the sink. The rest of the file is kept as it was.
// Implements: ensure_virtual_microphone, virtual_microphone_configured and
// virtual_cable_kind (virtual_mic.h), against PulseAudio (PipeWire's
// PulseAudio service speaks the same protocol; not tried here). Packages: libpulse-dev; at
// run time the ALSA pulse plugin (libasound2-plugins).
#include <pwd.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>

#include "platform/durable_file.h"
#include "platform/linux/pulse_session.h"
#include "platform/virtual_mic.h"

namespace tavro::platform {
namespace {
namespace fs = std::filesystem;

constexpr const char* BLOCK_BEGIN = "# >>> tavro virtual microphone (kept up to date by Tavro)";
constexpr const char* BLOCK_END = "# <<< tavro virtual microphone";

// The two questions and one request the set-up puts to the sound server.
class PulseModules {
 public:
  std::string connect() { return session_.connect(); }

  // Whether a sink (or source) of that name exists; an error text when the server did not
  // answer.
  std::string exists(bool sink, const std::string& name, bool* found) {
    struct Query {
      bool done = false;
      bool found = false;
    } q;
    auto sink_cb = [](pa_context*, const pa_sink_info* info, int eol, void* user) {
      auto* query = static_cast<Query*>(user);
      if (info) query->found = true;
      if (eol != 0) query->done = true;
    };
    auto source_cb = [](pa_context*, const pa_source_info* info, int eol, void* user) {
      auto* query = static_cast<Query*>(user);
      if (info) query->found = true;
      if (eol != 0) query->done = true;
    };
    pa_operation* op = sink ? session_.api().context_get_sink_info_by_name(
                                  session_.context(), name.c_str(), sink_cb, &q)
                            : session_.api().context_get_source_info_by_name(
                                  session_.context(), name.c_str(), source_cb, &q);
    if (!op) return session_.error_text();
    if (!session_.finish(op, [&] { return q.done; }))
      return "PulseAudio: no answer from the sound server";
    *found = q.found;
    return {};
  }

  std::string load_module(const std::string& module, const std::string& args) {
    struct Load {
      bool done = false;
      uint32_t index = PA_INVALID_INDEX;
    } l;
    pa_operation* op = session_.api().context_load_module(
        session_.context(), module.c_str(), args.c_str(),
        [](pa_context*, uint32_t idx, void* user) {
          auto* load = static_cast<Load*>(user);
          load->index = idx;
          load->done = true;
        },
        &l);
    if (!op) return session_.error_text();
    if (!session_.finish(op, [&] { return l.done; }))
      return "PulseAudio: no answer from the sound server";
    if (l.index == PA_INVALID_INDEX) return "PulseAudio: " + module + " could not be loaded";
    return {};
  }

 private:
  PulseSession session_;
};

std::optional<fs::path> home_dir() {
  if (const char* home = std::getenv("HOME"); home && *home) return fs::path(home);
  struct passwd pw;
  struct passwd* found = nullptr;
  char buf[4096];
  if (getpwuid_r(getuid(), &pw, buf, sizeof buf, &found) == 0 && found && found->pw_dir)
    return fs::path(found->pw_dir);
  return std::nullopt;
}

std::string pcm_block() {
  std::ostringstream b;
  b << BLOCK_BEGIN << "\n"
    << "pcm." << VIRTUAL_MIC_PCM << " {\n"
    << "    type pulse\n"
    << "    device " << VIRTUAL_MIC_SINK << "\n"
    << "    hint {\n"
    << "        show on\n"
    << "        description \"Tavro Virtual Microphone\"\n"
    << "    }\n"
    << "}\n"
    << BLOCK_END << "\n";
  return b.str();
}

// `text` with our block put in place of the old one, or appended.
std::string with_pcm_block(const std::string& text) {
  const size_t begin = text.find(BLOCK_BEGIN);
  if (begin != std::string::npos) {
    size_t end = text.find(BLOCK_END, begin);
    if (end != std::string::npos) {
      end += std::string(BLOCK_END).size();
      if (end < text.size() && text[end] == '\n') ++end;
      return text.substr(0, begin) + pcm_block() + text.substr(end);
    }
  }
  std::string out = text;
  if (!out.empty() && out.back() != '\n') out += '\n';
  if (!out.empty()) out += '\n';
  return out + pcm_block();
}

std::string write_alsa_config(const fs::path& file) {
  fs::path target = file;
  std::error_code ec;
  if (fs::is_symlink(file, ec)) {  // a linked dotfile: write where it points
    target = fs::weakly_canonical(file, ec);
    if (ec) return "cannot follow " + file.string() + ": " + ec.message();
  }
  std::string old;
  if (fs::exists(target, ec)) {
    std::ifstream in(target, std::ios::binary);
    if (!in) return "cannot read " + target.string();
    std::ostringstream ss;
    ss << in.rdbuf();
    old = std::move(ss).str();
  }
  const std::string text = with_pcm_block(old);
  if (text == old) return {};
  const fs::path tmp = target.string() + ".tavro-tmp";
  if (std::string err = write_file_synced(tmp, text); !err.empty()) return err;
  if (std::string err = replace_file(tmp, target); !err.empty()) {
    fs::remove(tmp, ec);
    return err;
  }
  return {};
}

}  // namespace

VirtualMicResult ensure_virtual_microphone() {
  static std::mutex mu;
  std::lock_guard<std::mutex> lock(mu);
  VirtualMicResult result;
  PulseModules pulse;
  if (std::string err = pulse.connect(); !err.empty()) {
    result.error = std::move(err);
    return result;
  }
  VirtualMicSetup setup;
  setup.sink = VIRTUAL_MIC_SINK;
  setup.source = VIRTUAL_MIC_SOURCE;
  setup.output_device = VIRTUAL_MIC_PCM;

  bool have_sink = false, have_source = false;
  std::string err = pulse.exists(true, setup.sink, &have_sink);
  if (err.empty() && !have_sink) {
    err = pulse.load_module(
        "module-null-sink",
        "sink_name=" + setup.sink +
            " rate=48000 sink_properties=\"device.description='Tavro Virtual Microphone output'\"");
    setup.loaded_sink = err.empty();
  }
  if (err.empty()) err = pulse.exists(false, setup.source, &have_source);
  if (err.empty() && !have_source) {
    err = pulse.load_module(
        "module-remap-source",
        "master=" + setup.sink + ".monitor source_name=" + setup.source +
            " source_properties=\"device.description='Tavro Virtual Microphone'\"");
    setup.loaded_source = err.empty();
  }
  if (err.empty()) {
    const std::optional<fs::path> home = home_dir();
    if (!home) {
      err = "no home directory for the ALSA configuration";
    } else {
      setup.alsa_config = *home / ".asoundrc";
      err = write_alsa_config(setup.alsa_config);
    }
  }
  if (!err.empty()) {
    result.error = std::move(err);
    return result;
  }
  result.setup = std::move(setup);
  return result;
}

VirtualCableKind virtual_cable_kind() { return VirtualCableKind::kSoundServerObjects; }

bool virtual_microphone_configured() {
  const std::optional<fs::path> home = home_dir();
  if (!home) return false;
  std::ifstream in(*home / ".asoundrc", std::ios::binary);  // follows a linked dotfile
  if (!in) return false;
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str().find(BLOCK_BEGIN) != std::string::npos;
}

}  // namespace tavro::platform
