// Playback of sound files on the system's default output device (SDL2 with SDL2_mixer),
// opened once at start with the library's default output settings and kept open for the
// life of the process. Each play takes a free mixer channel; the sound plays on by itself.
//
// Thread contract: every method may be called from any thread; the library's own audio
// thread does the mixing.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

namespace tavro::platform {

// One started sound: its channel and which of the channel's plays it was, so that a later
// sound on the same channel is not taken for this one.
struct Voice {
  int channel = -1;
  uint64_t serial = 0;
};

class DefaultOutput {
 public:
  virtual ~DefaultOutput() = default;
  // Loads the file and plays it once on a free channel at `volume` (1 is full volume; above
  // 1 plays at full volume). false and `error` when the file cannot be loaded or no channel
  // is free.
  virtual bool play_file(const std::filesystem::path& path, double volume, Voice* voice,
                         std::string* error) = 0;
  // Whether this voice's sound still plays.
  virtual bool busy(const Voice& voice) = 0;
  // Stops this voice's sound (nothing when its channel has moved on to another sound).
  virtual void halt(const Voice& voice) = 0;
  // Stops every channel.
  virtual void halt_all() = 0;
};

// Opens SDL2's audio and SDL2_mixer on the default output device. nullptr and `error` when
// a library is missing or there is no output to open.
std::unique_ptr<DefaultOutput> open_default_output(std::string* error);

}  // namespace tavro::platform
