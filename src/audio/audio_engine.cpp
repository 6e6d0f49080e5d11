/*
 * Runs the duplex stream that mixes sound clips with a microphone. start turns two device values
 * into indexes and opens a stream that calls audio_callback for each block; play decodes a file
 * and hands the clip to swap_in. The callback moves finished clips from active_sounds to reclaim_,
 * and swap_in takes them out for play or stop_locked to free. Both lists are guarded by `lock`,
 * the stream by start_stop_. Where both mutexes are needed, start_stop_ is taken first.
 */
#include "audio/audio_engine.h"

#include <algorithm>

#include "audio/audio_catalogue.h"
#include "core/log.h"

namespace tavro {
namespace {

// Null, "none" and the index -1 all mean that no microphone was chosen; open_stream then takes the
// host's default input.
bool is_no_input(const Json& value) {
  if (value.is_null()) return true;
  if (value.is_string() && value.get_ref<const std::string&>() == "none") return true;
  const auto index = read_device_index(value);
  return index && *index == -1;
}

// The device a mixer end opens: the host default, the low-latency twin of a catalogue id,
// or the first device whose name holds the given text. -1 and `error` when there is none.
int pick_device(platform::AudioHost& host, const AudioEngineDeps& deps, const Json& value,
                bool is_input, std::string* error) {
  const char* direction = is_input ? "input" : "output";
  const DeviceSelector sel = parse_device_selector(value);
  switch (sel.kind) {
    case DeviceSelector::Kind::kDefault: {
      const int d = is_input ? host.default_input_device() : host.default_output_device();
      if (d < 0) *error = std::string("no default ") + direction + " device";
      return d;
    }
    case DeviceSelector::Kind::kIndex:
      // Without a twin lookup in the deps, the index is used as given.
      return deps.twin ? deps.twin(&host, sel.index, is_input) : sel.index;
    case DeviceSelector::Kind::kName:
      // An empty text is contained in every name and would pick the first device with channels, so
      // it counts as no match.
      if (!sel.name.empty()) {
        for (const auto& d : host.devices()) {
          const int channels = is_input ? d.max_input_channels : d.max_output_channels;
          if (channels > 0 && d.name.find(sel.name) != std::string::npos) return d.index;
        }
      }
      *error = std::string("no ") + direction + " device matches '" + sel.name + "'";
      return -1;
    case DeviceSelector::Kind::kNone:
      break;
  }
  *error = std::string("no ") + direction + " device given";
  return -1;
}

}  // namespace

AudioEngineDeps system_audio_engine_deps() {
  AudioEngineDeps deps;
  deps.host = [](std::string* error) { return platform::open_audio_host(error); };
  deps.decode = [](const std::filesystem::path& path, std::string* error) {
    return platform::decode_sound_file(path, error);
  };
  deps.twin = [](platform::AudioHost* host, int index, bool is_input) {
    return resolve_wasapi_device(host, index, is_input);
  };
  return deps;
}

AudioEngine::AudioEngine(AudioEngineDeps deps) : deps_(std::move(deps)) {}

// The stream's callback holds `this`, so it must have ended before the members are destroyed.
AudioEngine::~AudioEngine() { stop(); }

bool AudioEngine::start(const Json& in_idx, const Json& out_idx) {
  MutexLock serial(start_stop_);
  // stop_locked and not stop, because start_stop_ is already held. The old stream is closed before
  // the new devices are looked at, so a failed start leaves the mixer stopped.
  stop_locked();
  return open_stream(in_idx, out_idx);
}

void AudioEngine::stop() {
  MutexLock serial(start_stop_);
  stop_locked();
}

void AudioEngine::stop_locked() {
  if (stream) {
    // `lock` must not be held here: the callback takes it, and waiting for a callback that waits
    // for `lock` would never end.
    stream->stop();  // the callback has returned for good after this
    stream.reset();
  }
  is_running_ = false;
  // With no clip to add, this only empties the reclaim list. Unfinished clips keep their place and
  // position for the next start.
  ClipList garbage = swap_in(nullptr);
  // `garbage` (finished clips) is freed here, outside the lock.
}

bool AudioEngine::open_stream(const Json& in_idx, const Json& out_idx) {
  std::string error;
  std::shared_ptr<platform::AudioHost> host = deps_.host ? deps_.host(&error) : nullptr;
  if (!host) {
    log_line("[AUDIO] PortAudio is not installed; the virtual microphone cannot start (" + error +
             ")");
    return false;
  }
  const auto fail = [](const std::string& why) {
    log_line("[AUDIO] Failed to start virtual mic stream: " + why);
    return false;
  };
  // The default input is used as the host gives it, without the twin lookup that a chosen index
  // goes through.
  const int in_dev = is_no_input(in_idx) ? host->default_input_device()
                                         : pick_device(*host, deps_, in_idx, true, &error);
  // The default input is read above without setting `error`, so an empty text means that the host
  // has none.
  if (in_dev < 0) return fail(error.empty() ? "no default input device" : error);
  const int out_dev = pick_device(*host, deps_, out_idx, false, &error);
  if (out_dev < 0) return fail(error);
  const auto in_info = host->device(in_dev);
  if (!in_info) return fail("Invalid device index " + std::to_string(in_dev));
  const auto out_info = host->device(out_dev);
  if (!out_info) return fail("Invalid device index " + std::to_string(out_dev));
  // At most stereo: a device with 8 channels is opened with 2, a mono one with 1. A count of 0
  // passes through min and is refused below.
  const int ch_in = std::min(2, in_info->max_input_channels);
  const int ch_out = std::min(2, out_info->max_output_channels);
  if (ch_in < 1)
    return fail("Invalid number of channels: input device " + std::to_string(in_dev) +
                " has no input channels");
  if (ch_out < 1)
    return fail("Invalid number of channels: output device " + std::to_string(out_dev) +
                " has no output channels");
  // Stored before the stream opens, since the callback reads both counts and may run before
  // open_duplex returns.
  ch_in_ = ch_in;
  ch_out_ = ch_out;

  platform::DuplexStreamParams params;
  params.input_device = in_dev;
  params.output_device = out_dev;
  params.input_channels = ch_in;
  params.output_channels = ch_out;
  params.sample_rate = kMixerRate;
  params.frames_per_block = 1024;
  params.wasapi_shared = true;
  auto opened = host->open_duplex(
      params,
      [this](const float* in, float* out, unsigned long frames) {
        audio_callback(in, out, frames);
      },
      &error);
  if (!opened) return fail(error);
  stream = std::move(opened);
  is_running_ = true;
  log_line("[AUDIO] Started Virtual Mic Stream (48kHz): In=" + std::to_string(in_dev) +
           ", Out=" + std::to_string(out_dev));
  return true;
}

void AudioEngine::audio_callback(const float* in, float* out, unsigned long frames) {
  MutexLock held(lock);
  // Relaxed reads are enough: the counts change only in open_stream, while no stream is running.
  const int co = ch_out_.load(std::memory_order_relaxed);
  start_block(in, ch_in_.load(std::memory_order_relaxed), out, co, frames,
              passthrough_enabled.load(std::memory_order_relaxed));
  bool finished = false;
  for (const auto& clip : active_sounds) {
    // Each clip is added on top of what the block already holds and moves on by the number
    // add_clip returns. The limiter must come after this loop, as it works on the finished sum.
    clip->pos += add_clip(clip->data.data(), clip->channels, clip->frames, clip->pos, clip->volume,
                          out, co, frames);
    finished = finished || clip->pos >= clip->frames;
  }
  // Counted in samples, not frames: 1024 frames on 2 channels are 2048.
  limit_block(out, static_cast<size_t>(frames) * static_cast<size_t>(co));
  if (!finished) return;
  // Finished clips move to the reclaim list (room made by play); the rest close up in
  // order. Only pointers move.
  size_t kept = 0;
  for (auto& clip : active_sounds) {
    // The capacity test guarantees that push_back does not allocate on the audio thread. A
    // finished clip without room would stay in the list and be tried again in the next block.
    if (clip->pos >= clip->frames && reclaim_.size() < reclaim_.capacity()) {
      reclaim_.push_back(std::move(clip));
    } else {
      // With clips A, B, C and B finished, A stays in slot 0, C moves to slot 1 and `kept` ends at
      // 2. The slots erased below hold only null pointers by then, so no clip is freed here.
      active_sounds[kept++] = std::move(clip);
    }
  }
  active_sounds.erase(active_sounds.begin() + static_cast<std::ptrdiff_t>(kept),
                      active_sounds.end());
}

AudioEngine::ClipList AudioEngine::swap_in(std::unique_ptr<Clip> clip) {
  // Room is made outside the lock: a reclaim list and, when the clip list is full, a larger
  // clip list, each big enough for every clip after the insert.
  ClipList fresh_reclaim;
  ClipList grown;
  size_t want = 16;
  // The list can grow between two passes, as the sizes are known only under `lock`. A pass that
  // finds too little room changes nothing, sets a new size and reserves again unlocked: a need of
  // 20 asks for 40.
  for (;;) {
    fresh_reclaim.reserve(want);
    grown.reserve(want);
    {
      MutexLock held(lock);
      // The size after the insert. reclaim_ must hold that many because every clip could finish
      // before the next swap.
      const size_t need = active_sounds.size() + (clip ? 1 : 0);
      const bool list_full = active_sounds.capacity() < need;
      if (fresh_reclaim.capacity() >= need && (!list_full || grown.capacity() >= need)) {
        if (list_full) {
          // Enough room is reserved, so these pushes only move pointers, and in order.
          for (auto& c : active_sounds) grown.push_back(std::move(c));
          active_sounds.swap(grown);  // `grown` now holds the old, emptied storage
        }
        if (clip) active_sounds.push_back(std::move(clip));
        // The empty list with the checked capacity goes in, and the finished clips come out.
        reclaim_.swap(fresh_reclaim);
        break;
      }
      want = need * 2;
    }
  }
  return fresh_reclaim;  // the finished clips, to be freed by the caller outside the lock
}

std::optional<std::string> AudioEngine::play(const std::filesystem::path& file_path,
                                             double volume) {
  // Checked without start_stop_, so a stop can still slip in during the decoding. The clip is then
  // added all the same and waits for the next start.
  if (!is_running()) return std::nullopt;
  const auto fail = [](const std::string& why) {
    log_line("[AUDIO] Play error: " + why);
    return std::nullopt;
  };
  std::string error;
  auto sound = deps_.decode ? deps_.decode(file_path, &error) : std::nullopt;
  if (!sound) return fail(error.empty() ? "no sound decoder" : error);
  auto clip = std::make_unique<Clip>();
  clip->channels = sound->channels;
  if (sound->sample_rate != kMixerRate) {
    if (sound->frames() == 0) return fail("the file holds no frames to convert");
    clip->data = convert_rate(sound->samples, sound->channels, sound->sample_rate);
  } else {
    clip->data = std::move(sound->samples);
  }
  // Frees what is left of the decoded sound before swap_in waits for `lock`.
  sound.reset();
  // Counted after the conversion, so it fits the 48000 Hz data: 96000 samples on 2 channels are
  // 48000 frames, one second. Zero channels give zero frames instead of a division by zero.
  clip->frames = clip->channels > 0 ? clip->data.size() / clip->channels : 0;
  clip->volume = static_cast<float>(volume);
  clip->id = new_clip_id();
  // Copied now, because after swap_in the clip belongs to the list and another thread may free it.
  std::string id = clip->id;
  // Clips that finished earlier are freed when `garbage` goes out of scope, with `lock` already
  // released.
  ClipList garbage = swap_in(std::move(clip));
  return id;
}

size_t AudioEngine::clip_count() {
  MutexLock held(lock);
  return active_sounds.size();
}

}  // namespace tavro
