// The audio device library (PortAudio): its host APIs and devices, one full-duplex stream
// for the virtual microphone mixer, and one-shot playbacks of decoded samples on a chosen
// output device. The library is opened at run time; a machine without it gets nullptr from
// open_audio_host, which callers treat as "audio device library unavailable".
//
// Thread contract: an AudioHost may be used from any thread; the library is initialised
// once, when the host is opened, and stays initialised for the life of the process. An
// AudioStream or AudioPlayback belongs to the thread that opened it, except that stop()
// and finished() may be called from any thread. The block callback runs on the library's
// own audio thread.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tavro::platform {

enum class HostApiType { kOther, kMme, kDirectSound, kWasapi, kWdmKs, kAlsa, kOss, kJack };

struct AudioHostApi {
  int index = 0;
  std::string name;  // as the library reports it: "MME", "Windows WASAPI", "ALSA", ...
  HostApiType type = HostApiType::kOther;
};

struct AudioDeviceInfo {
  int index = 0;     // the library's global device index
  std::string name;  // empty when the device has none
  int host_api = 0;  // an AudioHostApi::index
  int max_input_channels = 0;
  int max_output_channels = 0;
  double default_sample_rate = 0;
};

// One block: `in` holds frames × input channels interleaved samples (nullptr when the
// stream has no input), `out` has room for frames × output channels and must be filled.
// Runs on the audio thread: it must not allocate, block or throw.
using AudioBlockCallback = std::function<void(const float* in, float* out, unsigned long frames)>;

struct DuplexStreamParams {
  std::optional<int> input_device;  // nullopt: the host's default input device
  int output_device = -1;
  int input_channels = 1;
  int output_channels = 2;
  double sample_rate = 48000;
  unsigned long frames_per_block = 1024;
  bool wasapi_shared = true;  // WASAPI stream settings, exclusive mode off (WASAPI devices)
};

// A started stream. stop() stops and closes it; it is idempotent and never fails.
class AudioStream {
 public:
  virtual ~AudioStream() = default;
  virtual void stop() = 0;
};

// A one-shot playback of samples on one output device; it ends by itself at their end.
class AudioPlayback {
 public:
  virtual ~AudioPlayback() = default;
  virtual bool finished() const = 0;
  virtual void stop() = 0;  // idempotent
};

// A recording from an input device: it fills a buffer of a fixed number of frames and ends
// by itself when the buffer is full.
class AudioCapture {
 public:
  virtual ~AudioCapture() = default;
  virtual bool finished() const = 0;
  virtual void stop() = 0;  // idempotent; the frames taken so far stay
  // The interleaved samples taken so far (all of them once finished()); call after
  // finished() or stop(): the buffer is moved out.
  virtual std::vector<float> take() = 0;
};

class AudioHost {
 public:
  virtual ~AudioHost() = default;

  virtual std::vector<AudioHostApi> host_apis() = 0;
  virtual std::vector<AudioDeviceInfo> devices() = 0;
  virtual std::optional<AudioDeviceInfo> device(int index) = 0;
  // -1 when there is none or the library cannot say.
  virtual int default_input_device() = 0;
  virtual int default_output_device() = 0;

  // Opens and starts a full-duplex stream of 32-bit float samples. nullptr and `error` on
  // failure.
  virtual std::unique_ptr<AudioStream> open_duplex(const DuplexStreamParams& params,
                                                   AudioBlockCallback callback,
                                                   std::string* error) = 0;

  // Starts playing interleaved 32-bit float `samples` of `channels` channels at
  // `sample_rate` on output device `device` (-1: the default output). Converts the rate
  // when the device refuses it, so the sound keeps its natural speed. nullptr and `error`
  // on failure.
  virtual std::unique_ptr<AudioPlayback> play(int device,
                                              std::shared_ptr<const std::vector<float>> samples,
                                              int channels, int sample_rate,
                                              std::string* error) = 0;

  // Starts recording `frames` frames of `channels` channels of 32-bit float samples at
  // `sample_rate` from input device `device` (-1: the default input). nullptr and `error`
  // on failure; a host without input support refuses.
  virtual std::unique_ptr<AudioCapture> record(int device, size_t frames, int channels,
                                               int sample_rate, std::string* error) {
    (void)device, (void)frames, (void)channels, (void)sample_rate;
    if (error) *error = "this audio host cannot record";
    return nullptr;
  }
};

// The process's audio host, opened on first call; later calls return the same object.
// nullptr, with `error` set, when the library is not installed or does not initialise.
std::shared_ptr<AudioHost> open_audio_host(std::string* error);

// The file names the library goes by on this system, in the order they are tried.
std::vector<std::string> audio_library_names();

// A host of its own over the first of `library_names` that opens (open_audio_host uses
// audio_library_names()). Each such host initialises the library once more and ends that
// on destruction; the device list is read when the library is first initialised in the
// process. nullptr with `error` when none opens or the library does not initialise.
std::unique_ptr<AudioHost> open_audio_host_from(const std::vector<std::string>& library_names,
                                                std::string* error);

}  // namespace tavro::platform
