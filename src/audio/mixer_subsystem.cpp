/*
 * Builds the mixer engine and the soundboard that plays through it, and ties both to the runtime.
 * install() must come first: it creates the engine, shares it through rt.audio_manager and hands
 * the soundboard a reference to it. start() then only applies the saved routing, and stop() takes
 * everything down in the reverse direction.
 */
#include "audio/mixer_subsystem.h"

#include <exception>

#include "core/log.h"
#include "http/route_table.h"

namespace tavro {

MixerSubsystem::MixerSubsystem() {
  options_.audio = system_audio_engine_deps();
  options_.open_default_output = [](std::string* error) {
    return platform::open_default_output(error);
  };
}

void boot_start_mixer(Runtime& rt, AudioEngine& mixer) {
  try {
    const StateFields s = rt.state.fields();
    log_line("[DEBUG] run_server: Init state before audio start: MicIn=" +
             shown_value(s.mic_in_id) + ", VirtOut=" + shown_value(s.virtual_out_id));
    if (is_no_device(s.virtual_out_id)) return;
    // Set ahead of start() so that the mixer begins with the saved choice.
    mixer.passthrough_enabled = s.mic_passthrough;
    // The inner try keeps a mixer that cannot start apart from a state that cannot be read;
    // neither stops the program's start.
    try {
      mixer.start(s.mic_in_id, s.virtual_out_id);
    } catch (const std::exception& e) {
      log_line(std::string("[WARNING] audio_manager failed to start at boot: ") + e.what());
    }
  } catch (const std::exception& e) {
    log_line(std::string("[ERROR] Failed to check audio state: ") + e.what());
  }
}

void MixerSubsystem::install(Runtime& rt, RouteTable& routes) {
  rt_ = &rt;
  SoundboardDeps deps;
  deps.audio = options_.audio;
  deps.open_default_output = options_.open_default_output;
  engine_ = std::make_shared<AudioEngine>(options_.audio);
  rt.audio_manager = engine_;
  soundboard_ = std::make_unique<Soundboard>(rt, *engine_, std::move(deps));
  // The handlers below keep this raw pointer, so the subsystem, which owns the soundboard, must
  // outlive calls through them.
  Soundboard* board = soundboard_.get();
  registrations_.push_back(rt.action_handlers.hold(
      "soundboard", [board](Runtime&, const RecordPtr& record, const std::optional<std::string>&) {
        board->press(record);
      }));
  registrations_.push_back(rt.action_handlers.hold(
      "stop_sounds", [board](Runtime&, const RecordPtr&, const std::optional<std::string>&) {
        board->stop_sounds();
      }));
  routes.add("POST", "/api/stop_sounds", [board](const HttpRequest&) {
    const std::string err = board->stop_default_channels();
    if (!err.empty()) return HttpResponse::json(Json{{"success", false}, {"error", err}});
    return HttpResponse::json(Json{{"success", true}});
  });
}

void MixerSubsystem::start() {
  if (rt_ && engine_) boot_start_mixer(*rt_, *engine_);
}

// The action types go first so that no new press is dispatched, then the soundboard, which refers
// to the engine, then the engine itself. The destructor calls this too, so it has to work a second
// time and without an install().
void MixerSubsystem::stop() {
  registrations_.clear();
  if (soundboard_) soundboard_->shutdown();
  if (engine_) engine_->stop();
}

}  // namespace tavro
