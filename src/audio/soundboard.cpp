/*
 * Plays sound files on several outputs at once and keeps track of what must be stopped later. A
 * press resolves the file, volume and devices on the caller's thread, then starts one thread per
 * direct output; the running mixer takes its clip without a thread. Loops are found again through
 * a stop signal stored under the record's id, device playbacks through a shared set, and
 * default-output voices through the output object itself. Each of these three has its own mutex.
 * Shutdown raises a closing event that the waiting playback threads poll.
 */
#include "audio/soundboard.h"

#include <chrono>
#include <exception>
#include <vector>

#include "core/log.h"

namespace tavro {
namespace {

// The sound file of a record: a plain file name inside the sounds folder. A name that would
// lead out of it (a path, "..") counts as a missing file.
std::optional<std::filesystem::path> sound_path(const std::filesystem::path& folder,
                                                const std::string& name) {
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  const std::filesystem::path p(name);
  // A name with a folder part differs from its own last component: "sub/kick.wav" is not
  // "kick.wav".
  if (p != p.filename()) return std::nullopt;
  std::error_code ec;
  const auto file = folder / p;
  // With the error code overload, a file that cannot be examined counts as missing instead of
  // throwing.
  if (!std::filesystem::is_regular_file(file, ec)) return std::nullopt;
  return file;
}

}  // namespace

// The runtime and the mixer are held by reference and used by later presses, so both must outlive
// the soundboard.
Soundboard::Soundboard(Runtime& rt, AudioEngine& mixer, SoundboardDeps deps)
    : rt_(rt), mixer_(mixer), deps_(std::move(deps)) {}

// The threads must be joined before any member is destroyed, since they use the mutexes, the sets
// and the closing event.
Soundboard::~Soundboard() { shutdown(); }

std::shared_ptr<platform::DefaultOutput> Soundboard::default_output(std::string* error, bool open) {
  MutexLock lock(output_mu_);
  if (!output_tried_ && open) {
    // Set before the outcome is known, so a failure is remembered too: later calls return the
    // stored reason without another attempt or log line.
    output_tried_ = true;
    if (deps_.open_default_output) {
      output_ = deps_.open_default_output(&output_error_);
    } else {
      output_error_ = "no default output device";
    }
    if (!output_) {
      log_line("[AUDIO] Default output device unavailable, sounds on \"default\" will not play: " +
               output_error_);
    }
  }
  if (!output_ && error) *error = output_error_;
  return output_;
}

void Soundboard::press(const RecordPtr& record) {
  try {
    const Json rec = rt_.state.record_json(record);
    // A key the record lacks reads as a null value, so the steps below need no separate check for
    // it.
    const auto field = [&rec](const char* key) {
      auto it = rec.find(key);
      return it == rec.end() ? Json() : *it;
    };
    // 1. The file.
    const auto file = sound_path(rt_.paths.SOUNDS_FOLDER, json_text(field("value")));
    if (!file) return;
    // 2. The final volume.
    std::string error;
    const auto volume =
        final_volume(field("volume"), rt_.state.get(&StateFields::master_volume), &error);
    if (!volume) {
      log_line("Soundboard error: " + error);
      return;
    }
    // 3. The virtual output, and the mixer when it is stopped.
    const StateFields s = rt_.state.fields();
    const bool has_virtual = !is_no_device(s.virtual_out_id);
    Json virtual_out = s.virtual_out_id;
    // An id that reads as a device index is replaced by that number; any other value goes on
    // unchanged.
    if (auto index = read_device_index(virtual_out)) virtual_out = *index;
    if (has_virtual && !mixer_.is_running()) mixer_.start(Json(), virtual_out);
    // 4. The outputs.
    const Json& device = s.sound_device;
    const Json& secondary = s.secondary_sound_device;
    const Json loop_field = field("loop");
    const bool loop = !json_empty(loop_field);
    const Json id_field = field("id");
    const std::string id = json_empty(id_field) ? std::string() : json_text(id_field);
    log_line("[DEBUG] Soundboard: device_id=" + shown_value(device) +
             ", secondary=" + shown_value(secondary) + ", loop=" + (loop ? "true" : "false") +
             ", cell_id=" + shown_value(id_field) +
             ", mic_passthrough=" + (s.mic_passthrough ? "true" : "false") +
             ", virtual_out=" + shown_value(s.virtual_out_id));
    // Stays null for a one-shot sound. A looping record without an id gets no signal either, as no
    // later press could find it, so it plays like a one-shot.
    StopSignal stop;
    {
      // Lookup and registration share one lock, so two simultaneous presses of a record cannot
      // both start a loop. Registering before any thread starts also lets a stop arriving in
      // between take effect: the new playback finds its signal already set.
      MutexLock lock(loops_mu_);
      // 5. A second press of a looping record ends its loop.
      if (!id.empty()) {
        // The record's loop setting is not consulted here, so a loop can still be ended after that
        // setting was switched off.
        if (auto it = active_loops.find(id); it != active_loops.end()) {
          it->second->set();
          active_loops.erase(it);
          return;
        }
      }
      // 6. A loop registers its stop signal.
      if (loop && !id.empty()) {
        stop = std::make_shared<Event>();
        active_loops[id] = stop;
      }
    }
    // 7. The primary device.
    start_playback(device, stop, *file, *volume);
    // 8. The virtual output: one pass through the mixer, or straight to the device.
    if (mixer_.is_running()) {
      mixer_.play(*file, *volume);
    } else if (has_virtual) {
      // Reached when the mixer is still not running after step 3. The virtual device then gets its
      // own thread and, unlike a mixer clip, follows the loop's stop signal.
      start_playback(virtual_out, stop, *file, *volume);
    }
    // 9. The secondary device.
    if (!(secondary.is_string() && secondary.get_ref<const std::string&>() == "none")) {
      start_playback(secondary, stop, *file, *volume);
    }
  } catch (const std::exception& e) {
    log_line(std::string("Soundboard error: ") + e.what());
  }
}

void Soundboard::start_playback(const Json& selector, const StopSignal& stop,
                                const std::filesystem::path& file, double volume) {
  if (closing_.is_set()) return;
  // Everything is captured by value because the press may return before the thread runs. The
  // captured this stays valid because shutdown joins the threads.
  threads_.spawn("sound-play", [this, selector, stop, file, volume] {
    play_on_device(selector, stop, file, volume);
  });
}

bool Soundboard::wait_stop(const StopSignal& stop) {
  // The playback's own signal wakes the wait at once; shutdown is noticed when the wait ends, up
  // to 100 ms later.
  if (stop) return stop->wait_for(std::chrono::milliseconds(100)) || closing_.is_set();
  return closing_.wait_for(std::chrono::milliseconds(100));
}

void Soundboard::play_on_device(Json selector, StopSignal stop, const std::filesystem::path& file,
                                double volume) {
  DeviceSelector sel = parse_device_selector(selector);
  std::string shown = shown_value(selector);
  // Captures the shown text by reference, so once the twin lookup has changed the index, errors
  // name the device actually used.
  const auto fail = [&shown](const std::string& error) {
    log_line("Playback error on device " + shown + ": " + error);
  };
  std::string error;
  std::shared_ptr<platform::AudioHost> host;
  // 1. A device index becomes its low-latency twin for output.
  if (sel.kind == DeviceSelector::Kind::kIndex) {
    host = deps_.audio.host ? deps_.audio.host(&error) : nullptr;
    if (host && deps_.audio.twin) {
      sel.index = deps_.audio.twin(host.get(), sel.index, false);
      shown = std::to_string(sel.index);
    }
  }
  // 2. Every device decodes the file, so a file libsndfile cannot read plays nowhere.
  auto sound = deps_.audio.decode ? deps_.audio.decode(file, &error) : std::nullopt;
  if (!sound) return fail(error.empty() ? "no sound decoder" : error);
  const auto gain = static_cast<float>(volume);
  // The volume is applied to the samples here for playback through the host. The default output
  // plays the file itself and receives the volume separately.
  for (float& s : sound->samples) s *= gain;

  switch (sel.kind) {
    case DeviceSelector::Kind::kNone:
      return;
    case DeviceSelector::Kind::kDefault: {
      const std::shared_ptr<platform::DefaultOutput> out = default_output(&error);
      if (!out) return fail(error);
      platform::Voice voice;
      if (!out->play_file(file, volume, &voice, &error)) return fail(error);
      // The thread ends while the sound plays on. Such a voice is not in playbacks_; halt_all on
      // the output is what stops it.
      if (!stop) return;  // it plays on to its end
      for (;;) {
        if (wait_stop(stop)) {
          out->halt(voice);
          return;
        }
        // Checked after each wait of up to 100 ms: a voice that has ended is started again, and
        // the new voice replaces the old one, so that halt reaches the current one.
        if (!out->busy(voice) && !out->play_file(file, volume, &voice, &error)) {
          return fail(error);
        }
      }
    }
    case DeviceSelector::Kind::kIndex:
    case DeviceSelector::Kind::kName:
      break;
  }
  // 4. A one-shot playback on the chosen device.
  if (!host) host = deps_.audio.host ? deps_.audio.host(&error) : nullptr;
  if (!host) return fail(error.empty() ? "no audio device library" : error);
  int device = sel.index;
  if (sel.kind == DeviceSelector::Kind::kName) {
    device = -1;
    for (const auto& d : host->devices()) {
      // The first output device whose name contains the text wins, and case matters. An empty text
      // is excluded because it would match every name.
      if (!sel.name.empty() && d.max_output_channels > 0 &&
          d.name.find(sel.name) != std::string::npos) {
        device = d.index;
        break;
      }
    }
    if (device < 0) return fail("no output device matches '" + sel.name + "'");
  }
  auto samples = std::make_shared<const std::vector<float>>(std::move(sound->samples));
  std::shared_ptr<platform::AudioPlayback> playback =
      host->play(device, samples, sound->channels, sound->sample_rate, &error);
  if (!playback) return fail(error);
  {
    MutexLock lock(playbacks_mu_);
    // From here stop_sounds can reach this playback from another thread.
    playbacks_.insert(playback);
  }
  if (stop) {
    while (!wait_stop(stop)) {
    }  // a loop holds the device until it is stopped
  } else {
    while (!playback->finished() && !closing_.wait_for(std::chrono::milliseconds(100))) {
    }
  }
  playback->stop();
  MutexLock lock(playbacks_mu_);
  playbacks_.erase(playback);
}

void Soundboard::stop_sounds() {
  try {
    // An output not opened yet plays nothing: no need to open it here.
    if (const auto out = default_output(nullptr, false)) out->halt_all();
    std::vector<std::shared_ptr<platform::AudioPlayback>> playing;
    {
      MutexLock lock(playbacks_mu_);
      // Copied under the lock but stopped after it is released, so that threads removing their own
      // playback are not held up. The copies keep each playback alive even if its thread erases it
      // meanwhile.
      playing.assign(playbacks_.begin(), playbacks_.end());
    }
    for (const auto& p : playing) p->stop();
    std::map<std::string, StopSignal> loops;
    {
      MutexLock lock(loops_mu_);
      // Emptying the map means the next press of a record starts a new loop instead of ending one
      // already stopped.
      loops.swap(active_loops);
    }
    for (const auto& [id, signal] : loops) signal->set();
  } catch (const std::exception& e) {
    log_line(std::string("Stop sounds error: ") + e.what());
  }
}

std::string Soundboard::stop_default_channels() {
  std::string error;
  // Unlike stop_sounds, this opens the output if needed, so the caller learns when it is
  // unavailable.
  const std::shared_ptr<platform::DefaultOutput> out = default_output(&error);
  if (!out) return error;
  out->halt_all();
  return {};
}

// Tells whether a stop signal is registered, not whether a sound is audible: the entry lasts until
// a second press or stop_sounds removes it.
bool Soundboard::has_loop(const std::string& id) {
  MutexLock lock(loops_mu_);
  return active_loops.count(id) != 0;
}

void Soundboard::shutdown() {
  // The order matters: the event first keeps new playbacks from starting, then the running ones
  // are stopped, and only then are the threads joined. Joining first would wait on loops that
  // nobody ends.
  closing_.set();
  stop_sounds();
  threads_.join_all();
}

}  // namespace tavro
