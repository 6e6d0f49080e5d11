// Portable: SDL2 and SDL2_mixer opened at run time through the shared-library seam, with
// the few calls needed declared here. Each channel keeps the sound it played last, which is
// freed when the channel starts its next one (the mixer may read it until then).
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <mutex>
#include <vector>

#include "base/mutex.h"
#include "platform/audio_libraries.h"
#include "platform/default_output.h"
#include "platform/shared_library.h"

namespace tavro::platform {
namespace {

// Loads the two libraries, looks up their functions and, once the device is open, hands both to an
// object that plays files through them. A play loads its file into a chunk, lets the mixer pick a
// free channel, then records the chunk and a new serial number in that channel's slot. Later
// questions about a sound first compare its serial with the slot's, so a reused channel is not
// mistaken for the old sound. One mutex guards the slots.
constexpr uint32_t kInitAudio = 0x10;        // SDL_INIT_AUDIO
constexpr int kDefaultFrequency = 44100;     // MIX_DEFAULT_FREQUENCY
constexpr uint16_t kDefaultFormat = 0x8010;  // MIX_DEFAULT_FORMAT (AUDIO_S16LSB)
constexpr int kDefaultChannels = 2;
constexpr int kChunkSize = 2048;
constexpr int kInitFormats = 0x01 | 0x08 | 0x10;  // MIX_INIT_FLAC | MIX_INIT_MP3 | MIX_INIT_OGG
constexpr int kMaxVolume = 128;                   // MIX_MAX_VOLUME

// These pointers are valid only while both libraries stay loaded, so the table is kept in the same
// object as the library handles. Each signature must match the C function exactly, because the
// lookup casts without a check.
struct Api {
  int (*sdl_init)(uint32_t);
  const char* (*sdl_get_error)();
  void* (*rw_from_file)(const char*, const char*);
  int (*mix_init)(int);
  int (*mix_open_audio)(int, uint16_t, int, int);
  int (*mix_allocate_channels)(int);
  void* (*mix_load_wav_rw)(void*, int);
  int (*mix_volume_chunk)(void*, int);
  int (*mix_play_channel_timed)(int, void*, int, int);
  int (*mix_playing)(int);
  int (*mix_halt_channel)(int);
  void (*mix_free_chunk)(void*);
  void (*mix_close_audio)();
  void (*mix_quit)();
  void (*sdl_quit_subsystem)(uint32_t);
};

template <class Fn>
bool resolve(const SharedLibrary& lib, const char* name, Fn* fn) {
  *fn = reinterpret_cast<Fn>(lib.symbol(name));
  return *fn != nullptr;
}

class SdlMixerOutput final : public DefaultOutput {
 public:
  SdlMixerOutput(std::unique_ptr<SharedLibrary> sdl, std::unique_ptr<SharedLibrary> mixer, Api api,
                 int channels)
      : sdl_(std::move(sdl)), mixer_(std::move(mixer)), api_(api), slots_(channels) {}
  // The program keeps its one output open to its end; a test's closes here, with SDL's
  // audio threads ended before the libraries are unloaded.
  ~SdlMixerOutput() override {
    // Channel -1 means all channels. Halting them and closing the device comes before the chunks
    // are freed, since the mixing thread reads the chunks until then.
    api_.mix_halt_channel(-1);
    api_.mix_close_audio();
    for (Slot& slot : slots_) {
      if (slot.chunk) api_.mix_free_chunk(slot.chunk);
    }
    api_.mix_quit();
    api_.sdl_quit_subsystem(kInitAudio);
  }

  bool play_file(const std::filesystem::path& path, double volume, Voice* voice,
                 std::string* error) override {
    void* rw = api_.rw_from_file(reinterpret_cast<const char*>(path.u8string().c_str()), "rb");
    // The argument 1 makes the mixer close rw itself, even when loading fails, so there is no
    // close here. Loading runs before the lock is taken, so a slow file does not hold up busy or
    // halt.
    void* chunk = rw ? api_.mix_load_wav_rw(rw, 1) : nullptr;
    if (!chunk) {
      if (error) *error = api_.sdl_get_error();
      return false;
    }
    // NaN and both infinities become silence; finite values are clamped, so 0.5 gives 64 of 128
    // and 3.0 gives 128.
    const double v = std::isfinite(volume) ? std::clamp(volume, 0.0, 1.0) : 0.0;
    api_.mix_volume_chunk(chunk, static_cast<int>(std::lround(v * kMaxVolume)));
    // Held from the start of the sound until its serial is stored, so that no other thread can
    // match an older voice against the new sound.
    MutexLock lock(mu_);
    // The arguments ask for the first free channel, no repeats and no time limit.
    const int channel = api_.mix_play_channel_timed(-1, chunk, 0, -1);
    if (channel < 0 || channel >= static_cast<int>(slots_.size())) {
      // A channel without a slot could not keep its chunk for later freeing, so it is stopped
      // before the chunk is released.
      if (channel >= 0) api_.mix_halt_channel(channel);
      if (error) *error = api_.sdl_get_error();
      api_.mix_free_chunk(chunk);
      return false;
    }
    Slot& slot = slots_[channel];
    if (slot.chunk) api_.mix_free_chunk(slot.chunk);  // that sound ended: the channel was free
    slot.chunk = chunk;
    ++slot.serial;
    if (voice) *voice = Voice{channel, slot.serial};
    return true;
  }

  bool busy(const Voice& voice) override {
    MutexLock lock(mu_);
    return current(voice) && api_.mix_playing(voice.channel) != 0;
  }

  // The comparison and the halt share one lock; otherwise a new play could take the channel in
  // between and be cut off.
  void halt(const Voice& voice) override {
    MutexLock lock(mu_);
    if (current(voice)) api_.mix_halt_channel(voice.channel);
  }

  // Slots are left untouched: each chunk stays allocated until the next play on its channel or the
  // destructor.
  void halt_all() override { api_.mix_halt_channel(-1); }

 private:
  struct Slot {
    void* chunk = nullptr;
    uint64_t serial = 0;
  };
  // The range is tested before indexing, so a default Voice, with channel -1, simply does not
  // match.
  bool current(const Voice& voice) const REQUIRES(mu_) {
    return voice.channel >= 0 && voice.channel < static_cast<int>(slots_.size()) &&
           slots_[voice.channel].serial == voice.serial;
  }

  // Members are destroyed in reverse order, so the mixer library, which depends on SDL, goes
  // first.
  std::unique_ptr<SharedLibrary> sdl_;
  std::unique_ptr<SharedLibrary> mixer_;
  Api api_;
  Mutex mu_;
  std::vector<Slot> slots_ GUARDED_BY(mu_);
};

}  // namespace

// The mixer is not tried when SDL is missing, so err describes the first library that failed.
std::unique_ptr<DefaultOutput> open_default_output(std::string* error) {
  std::string err;
  auto sdl = open_shared_library(sdl2_library_name(), &err);
  auto mixer = sdl ? open_shared_library(sdl2_mixer_library_name(), &err) : nullptr;
  if (!sdl || !mixer) {
    if (error) *error = "SDL2_mixer is not available: " + err;
    return nullptr;
  }
  Api api{};
  const bool ok = resolve(*sdl, "SDL_Init", &api.sdl_init) &&
                  resolve(*sdl, "SDL_GetError", &api.sdl_get_error) &&
                  resolve(*sdl, "SDL_RWFromFile", &api.rw_from_file) &&
                  resolve(*mixer, "Mix_Init", &api.mix_init) &&
                  resolve(*mixer, "Mix_OpenAudio", &api.mix_open_audio) &&
                  resolve(*mixer, "Mix_AllocateChannels", &api.mix_allocate_channels) &&
                  resolve(*mixer, "Mix_LoadWAV_RW", &api.mix_load_wav_rw) &&
                  resolve(*mixer, "Mix_VolumeChunk", &api.mix_volume_chunk) &&
                  resolve(*mixer, "Mix_PlayChannelTimed", &api.mix_play_channel_timed) &&
                  resolve(*mixer, "Mix_Playing", &api.mix_playing) &&
                  resolve(*mixer, "Mix_HaltChannel", &api.mix_halt_channel) &&
                  resolve(*mixer, "Mix_FreeChunk", &api.mix_free_chunk) &&
                  resolve(*mixer, "Mix_CloseAudio", &api.mix_close_audio) &&
                  resolve(*mixer, "Mix_Quit", &api.mix_quit) &&
                  resolve(*sdl, "SDL_QuitSubSystem", &api.sdl_quit_subsystem);
  if (!ok) {
    if (error) *error = "SDL2_mixer is not available: a function is missing";
    return nullptr;
  }
  if (api.sdl_init(kInitAudio) != 0) {
    if (error) *error = api.sdl_get_error();
    return nullptr;
  }
  api.mix_init(kInitFormats);  // formats it cannot load fail when a file needs them
  if (api.mix_open_audio(kDefaultFrequency, kDefaultFormat, kDefaultChannels, kChunkSize) != 0) {
    if (error) *error = api.sdl_get_error();
    // SDL stays initialised: its libraries stay loaded for the process rather than be
    // unloaded under it.
    (void)sdl.release();
    (void)mixer.release();
    return nullptr;
  }
  // The argument -1 only asks for the current number of channels. It sizes the slots, so 8
  // channels give indices 0 to 7, and a negative answer is raised to 0 because it would convert to
  // a huge size.
  const int channels = api.mix_allocate_channels(-1);
  return std::make_unique<SdlMixerOutput>(std::move(sdl), std::move(mixer), api,
                                          std::max(channels, 0));
}

}  // namespace tavro::platform
