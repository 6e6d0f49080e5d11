// The audio host over PortAudio, for both systems: the library is opened at run time
// (platform/shared_library.h) through the declarations of portaudio_abi.h, so no PortAudio
// headers are needed to build. Streams on a WASAPI device carry WASAPI stream settings in shared
// mode; a library that refuses those settings gets the stream without them.
//
// Implements: open_audio_host, open_audio_host_from (audio_host.h). The file names of the
// library are per OS (audio_library_names, linux/ and windows/).
//
// Thread contract: as audio_host.h. Calls that enumerate, open or close go through one
// mutex per loaded library; stopping a stream does not hold it (the library waits for the
// stream's last block there), and the block callbacks never take it.
#include <algorithm>
#include <atomic>
#include <mutex>

#include "base/mutex.h"
#include "platform/audio_host.h"
#include "platform/audio_resample.h"
#include "platform/portaudio_abi.h"
#include "platform/shared_library.h"

namespace tavro::platform {
namespace {

using namespace pa;  // the C interface

// The loaded, initialised library. Shared by its host and every stream opened through it,
// so the library ends only after the last of them.
struct Library {
  // Expects a library whose Initialize has already succeeded, because the destructor calls
  // Terminate unconditionally.
  Library(std::unique_ptr<SharedLibrary> l, const Api& a) : lib(std::move(l)), api(a) {}
  // The body runs before the members are destroyed, so `lib` is still held while Terminate
  // executes.
  ~Library() { api.Terminate(); }
  // A copy would lead to a second Terminate for a single Initialize.
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;

  // Falls back to the number when the library has no text, for example "PortAudio error -9996".
  std::string text(PaError err) const {
    const char* t = api.GetErrorText(err);
    return t ? t : "PortAudio error " + std::to_string(err);
  }

  const std::unique_ptr<SharedLibrary> lib;
  const Api api;
  std::mutex mu;  // enumeration, open and close
};

// Keeps the library's numbers out of the host's public interface; a type without a case of its own
// becomes kOther instead of an error.
HostApiType host_api_type(int pa_type) {
  switch (pa_type) {
    case kPaMme:
      return HostApiType::kMme;
    case kPaDirectSound:
      return HostApiType::kDirectSound;
    case kPaWasapi:
      return HostApiType::kWasapi;
    case kPaWdmKs:
      return HostApiType::kWdmKs;
    case kPaAlsa:
      return HostApiType::kAlsa;
    case kPaOss:
      return HostApiType::kOss;
    case kPaJack:
      return HostApiType::kJack;
    default:
      return HostApiType::kOther;
  }
}

// Value initialisation zeroes the fields not set here, so flags stay 0 and the processor pointers
// stay null. The struct states its own size, type and version for the library to check.
PaWasapiStreamInfo wasapi_shared_settings() {
  PaWasapiStreamInfo info{};
  info.size = sizeof(PaWasapiStreamInfo);
  info.hostApiType = kPaWasapi;
  info.version = 1;
  return info;
}

// A started stream and what its callback reads. Closed (under the library's mutex) by
// stop(), which the owner and the destructor may both call.
class PaStreamBase {
 public:
  explicit PaStreamBase(std::shared_ptr<Library> lib) : lib_(std::move(lib)) {}
  // Does not close the stream. Each derived class does so in its own destructor, because the
  // callback uses derived members that are already gone when this one runs.
  virtual ~PaStreamBase() = default;

  // Can be called repeatedly: after the first close stream_ is null and later calls return at
  // once. A second thread waits on stop_mu_ until the first has finished closing. The lock order
  // is stop_mu_ first, then the library's mutex.
  void close_stream() {
    MutexLock lock(stop_mu_);
    if (!stream_) return;
    lib_->api.StopStream(stream_);  // an already finished stream answers "stopped": fine
    std::lock_guard<std::mutex> lib_lock(lib_->mu);
    lib_->api.CloseStream(stream_);
    stream_ = nullptr;
  }

  // Opens (with the WASAPI settings retried without, when refused) and starts. Empty text
  // on success. The caller holds the library's mutex. Not analysed: it runs before the
  // stream is handed out, so nothing can close it meanwhile.
  std::string open_and_start(PaStreamParameters* in, PaStreamParameters* out, double rate,
                             unsigned long frames,
                             PaStreamCallback* callback) NO_THREAD_SAFETY_ANALYSIS {
    const Api& api = lib_->api;
    // `this` is passed as a PaStreamBase*, and the callbacks receive exactly that address as
    // `user`. They must cast it back to PaStreamBase* before going to the derived class, whose
    // address can differ because it has two bases.
    PaError err = api.OpenStream(&stream_, in, out, rate, frames, kPaNoFlag, callback, this);
    const bool had_settings =
        (in && in->hostApiSpecificStreamInfo) || (out && out->hostApiSpecificStreamInfo);
    // The error does not tell which direction was refused, so the settings are dropped from both.
    // There is one retry, and a second refusal is reported like any other error.
    if (err == kPaIncompatibleHostApiSpecificStreamInfo && had_settings) {
      if (in) in->hostApiSpecificStreamInfo = nullptr;
      if (out) out->hostApiSpecificStreamInfo = nullptr;
      err = api.OpenStream(&stream_, in, out, rate, frames, kPaNoFlag, callback, this);
    }
    if (err != kPaNoError) {
      // The caller destroys the object on failure while still holding the library's mutex. With
      // stream_ null, close_stream returns before it tries to lock that mutex again, which would
      // deadlock.
      stream_ = nullptr;
      return lib_->text(err);
    }
    // Registered before the start, so that even a sound shorter than one block cannot end
    // unnoticed.
    api.SetStreamFinishedCallback(stream_, &PaStreamBase::on_finished);
    if ((err = api.StartStream(stream_)) != kPaNoError) {
      api.CloseStream(stream_);
      // Already closed here, under the caller's lock; null keeps the destructor from closing it a
      // second time or waiting for the held mutex.
      stream_ = nullptr;
      return lib_->text(err);
    }
    return {};
  }

 protected:
  std::shared_ptr<Library> lib_;
  // Becomes true through the library's finished callback or through stop() of a playback or
  // capture. It is never reset, as a stream object is started once.
  std::atomic<bool> finished_{false};

 private:
  static void on_finished(void* user) {
    static_cast<PaStreamBase*>(user)->finished_.store(true, std::memory_order_release);
  }
  Mutex stop_mu_;
  PaStream* stream_ GUARDED_BY(stop_mu_) = nullptr;
};

class DuplexStream final : public AudioStream, public PaStreamBase {
 public:
  DuplexStream(std::shared_ptr<Library> lib, AudioBlockCallback cb)
      : PaStreamBase(std::move(lib)), cb_(std::move(cb)) {}
  ~DuplexStream() override { close_stream(); }
  void stop() override { close_stream(); }

  // Set by open_duplex before the stream starts, since the callback reads it without a lock. It
  // serves only to size the silent block.
  int out_channels = 2;

  static int callback(const void* in, void* out, unsigned long frames,
                      const PaStreamCallbackTimeInfo*, PaStreamCallbackFlags, void* user) {
    auto* self = static_cast<DuplexStream*>(static_cast<PaStreamBase*>(user));
    auto* o = static_cast<float*>(out);
    // An exception must not travel through the C library that called us. The failed block is
    // replaced by silence, so 256 frames on 2 channels clear 512 floats, and the stream goes on
    // with the next block.
    try {
      self->cb_(static_cast<const float*>(in), o, frames);
    } catch (...) {
      std::fill(o, o + frames * static_cast<unsigned long>(self->out_channels), 0.0f);
    }
    // A duplex stream has no natural end; it runs until it is stopped or destroyed.
    return kPaContinue;
  }

 private:
  AudioBlockCallback cb_;
};

class Playback final : public AudioPlayback, public PaStreamBase {
 public:
  // `channels` must be positive, because the callback divides by it; play() checks this first.
  Playback(std::shared_ptr<Library> lib, std::shared_ptr<const std::vector<float>> samples,
           int channels, int out_channels)
      : PaStreamBase(std::move(lib)),
        samples_(std::move(samples)),
        channels_(static_cast<size_t>(channels)),
        out_channels_(static_cast<size_t>(out_channels)) {}
  ~Playback() override { close_stream(); }
  bool finished() const override { return finished_.load(std::memory_order_acquire); }
  void stop() override {
    close_stream();
    // Makes finished() true for a sound that was cut short too, so that a caller polling it does
    // not wait on.
    finished_.store(true, std::memory_order_release);
  }

  // Runs on the audio thread. It copies frame by frame from the shared samples and keeps its place
  // in pos_ between blocks, with no lock and no allocation.
  static int callback(const void*, void* out, unsigned long frames, const PaStreamCallbackTimeInfo*,
                      PaStreamCallbackFlags, void* user) {
    auto* self = static_cast<Playback*>(static_cast<PaStreamBase*>(user));
    auto* o = static_cast<float*>(out);
    const std::vector<float>& s = *self->samples_;
    const size_t ch = self->channels_, out_ch = self->out_channels_;
    // Counts whole frames only: 7 samples on 2 channels give 3 frames, and the odd sample is not
    // played.
    const size_t total = s.size() / ch;
    size_t pos = self->pos_;
    for (unsigned long f = 0; f < frames; ++f, ++pos) {
      float* frame = o + f * out_ch;
      // The sound ended inside this block. The rest must still be written, as the library plays
      // the whole buffer.
      if (pos >= total) {
        std::fill(frame, frame + out_ch, 0.0f);
        continue;
      }
      const float* src = s.data() + pos * ch;
      // Folds the first two channels into one by their mean, so 0.8 and 0.4 give 0.6, and
      // full-scale input cannot exceed full scale. Taking the left channel alone would lose the
      // right.
      if (out_ch == 1 && ch >= 2) {
        frame[0] = (src[0] + src[1]) * 0.5f;
      } else {
        // Channels are matched by index. With 6 source and 2 output channels, 0 and 1 are played
        // and the others dropped; if the output has more, the last source channel is repeated.
        for (size_t c = 0; c < out_ch; ++c) frame[c] = src[c < ch ? c : ch - 1];
      }
    }
    // The loop counts on through the silent frames, so the position is brought back to the end.
    // With 1000 frames in blocks of 512, the second block copies 488, pads 24 with silence and
    // completes at 1000.
    self->pos_ = std::min(pos, total);
    return self->pos_ >= total ? kPaComplete : kPaContinue;
  }

 private:
  std::shared_ptr<const std::vector<float>> samples_;
  size_t channels_;
  size_t out_channels_;
  size_t pos_ = 0;  // audio thread only
};

class Capture final : public AudioCapture, public PaStreamBase {
 public:
  // The whole recording is allocated here, before the stream starts, so that the audio thread
  // never has to grow the buffer.
  Capture(std::shared_ptr<Library> lib, size_t frames, int channels)
      : PaStreamBase(std::move(lib)),
        channels_(static_cast<size_t>(channels)),
        samples_(frames * static_cast<size_t>(channels), 0.0f) {}
  ~Capture() override { close_stream(); }
  bool finished() const override { return finished_.load(std::memory_order_acquire); }
  void stop() override {
    close_stream();
    finished_.store(true, std::memory_order_release);
  }
  std::vector<float> take() override {
    close_stream();  // the callback no longer writes
    // Cuts the buffer to what was really recorded: stopped after 300 frames of stereo, 600 floats
    // are returned. The samples are moved out, so the result can be taken once.
    samples_.resize(taken_.load(std::memory_order_acquire) * channels_);
    return std::move(samples_);
  }

  static int callback(const void* in, void*, unsigned long frames, const PaStreamCallbackTimeInfo*,
                      PaStreamCallbackFlags, void* user) {
    auto* self = static_cast<Capture*>(static_cast<PaStreamBase*>(user));
    const size_t total = self->samples_.size() / self->channels_;
    const size_t pos = self->taken_.load(std::memory_order_relaxed);
    // Takes no more than still fits. With 48000 frames in total and 47800 taken, a block of 512
    // gives 200. The subtraction cannot wrap, because taken_ never exceeds the total.
    const size_t n = std::min<size_t>(frames, total - pos);
    float* dst = self->samples_.data() + pos * self->channels_;
    // The library may pass no input for a block; silence of the same length keeps later sound at
    // its right time.
    if (in) {
      const auto* src = static_cast<const float*>(in);
      std::copy(src, src + n * self->channels_, dst);
    } else {
      std::fill(dst, dst + n * self->channels_, 0.0f);
    }
    // Published after the samples are written, so a reader that loads the count with acquire also
    // sees the samples it covers.
    self->taken_.store(pos + n, std::memory_order_release);
    return pos + n >= total ? kPaComplete : kPaContinue;
  }

 private:
  size_t channels_;
  std::vector<float> samples_;  // sized once; written only by the callback until take()
  std::atomic<size_t> taken_{0};
};

class PortAudioHost final : public AudioHost {
 public:
  explicit PortAudioHost(std::shared_ptr<Library> lib) : lib_(std::move(lib)) {}

  std::vector<AudioHostApi> host_apis() override {
    std::lock_guard<std::mutex> lock(lib_->mu);
    std::vector<AudioHostApi> out;
    const int n = lib_->api.GetHostApiCount();
    // A negative count, which is the library's way to report an error, skips the loop and gives an
    // empty list.
    for (int i = 0; i < n; ++i) {
      const PaHostApiInfo* info = lib_->api.GetHostApiInfo(i);
      if (!info) continue;
      // Stores the library's own index, not the position in the list, so a skipped entry does not
      // shift the ones that follow.
      out.push_back({i, info->name ? info->name : "", host_api_type(info->type)});
    }
    return out;
  }

  std::vector<AudioDeviceInfo> devices() override {
    std::lock_guard<std::mutex> lock(lib_->mu);
    std::vector<AudioDeviceInfo> out;
    const int n = lib_->api.GetDeviceCount();
    for (int i = 0; i < n; ++i)
      if (auto d = device_locked(i)) out.push_back(*d);
    return out;
  }

  std::optional<AudioDeviceInfo> device(int index) override {
    std::lock_guard<std::mutex> lock(lib_->mu);
    return device_locked(index);
  }

  int default_input_device() override {
    std::lock_guard<std::mutex> lock(lib_->mu);
    const int d = lib_->api.GetDefaultInputDevice();
    // The library can answer with a negative error code as well as with "no device"; both become
    // -1.
    return d < 0 ? -1 : d;
  }

  int default_output_device() override {
    std::lock_guard<std::mutex> lock(lib_->mu);
    const int d = lib_->api.GetDefaultOutputDevice();
    return d < 0 ? -1 : d;
  }

  std::unique_ptr<AudioStream> open_duplex(const DuplexStreamParams& p, AudioBlockCallback callback,
                                           std::string* error) override {
    std::lock_guard<std::mutex> lock(lib_->mu);
    const Api& api = lib_->api;
    // A missing input device means the default one. With input_channels 0 the value is never used,
    // as the stream is opened for output only.
    const int in_dev = p.input_device ? *p.input_device : api.GetDefaultInputDevice();
    if (p.input_channels > 0 && in_dev == kPaNoDevice) return fail(error, "No input device");
    const PaDeviceInfo* in_info = p.input_channels > 0 ? api.GetDeviceInfo(in_dev) : nullptr;
    const PaDeviceInfo* out_info = api.GetDeviceInfo(p.output_device);
    if (p.input_channels > 0 && !in_info) return fail(error, lib_->text(kPaInvalidDevice));
    if (!out_info) return fail(error, lib_->text(kPaInvalidDevice));

    // These live on the stack and the parameters point at them. That is enough, because they are
    // needed only during the open calls below, which end before this function returns.
    PaWasapiStreamInfo in_wasapi = wasapi_shared_settings(), out_wasapi = in_wasapi;
    PaStreamParameters in{in_dev, p.input_channels, kPaFloat32, 0, nullptr};
    PaStreamParameters out{p.output_device, p.output_channels, kPaFloat32, 0, nullptr};
    if (in_info) {
      // The device's high default latency is suggested, which favours playing without gaps over
      // the shortest delay. The output below does the same.
      in.suggestedLatency = in_info->defaultHighInputLatency;
      if (p.wasapi_shared && is_wasapi(in_info)) in.hostApiSpecificStreamInfo = &in_wasapi;
    }
    out.suggestedLatency = out_info->defaultHighOutputLatency;
    if (p.wasapi_shared && is_wasapi(out_info)) out.hostApiSpecificStreamInfo = &out_wasapi;

    auto stream = std::make_unique<DuplexStream>(lib_, std::move(callback));
    stream->out_channels = p.output_channels;
    // A null input pointer asks for an output-only stream, and the callback then gets no input.
    // The block size is fixed by frames_per_block.
    const std::string err = stream->open_and_start(in_info ? &in : nullptr, &out, p.sample_rate,
                                                   p.frames_per_block, &DuplexStream::callback);
    if (!err.empty()) return fail(error, err);
    return stream;
  }

  std::unique_ptr<AudioPlayback> play(int device, std::shared_ptr<const std::vector<float>> samples,
                                      int channels, int sample_rate, std::string* error) override {
    if (!samples || channels <= 0 || sample_rate <= 0)
      return fail(error, "nothing to play (no samples, channels or rate)");
    std::lock_guard<std::mutex> lock(lib_->mu);
    const Api& api = lib_->api;
    if (device == -1) device = api.GetDefaultOutputDevice();
    if (device == kPaNoDevice) return fail(error, "No output device");
    const PaDeviceInfo* info = api.GetDeviceInfo(device);
    if (!info)
      return fail(error, lib_->text(kPaInvalidDevice) + " (index " + std::to_string(device) + ")");
    if (info->maxOutputChannels <= 0) return fail(error, "The device has no output channels");
    // Never asks for more channels than the device has, nor for more than the sound has: mono
    // opens one channel even on a stereo device.
    const int out_channels = std::min(channels, info->maxOutputChannels);

    PaWasapiStreamInfo wasapi = wasapi_shared_settings();
    PaStreamParameters out{device, out_channels, kPaFloat32, info->defaultHighOutputLatency,
                           is_wasapi(info) ? &wasapi : nullptr};
    double rate = sample_rate;
    // Probes the format before opening, so that a refused rate can be answered by converting the
    // sound. As in open_and_start, refused WASAPI settings are dropped and the question repeated.
    PaError supported = api.IsFormatSupported(nullptr, &out, rate);
    if (supported == kPaIncompatibleHostApiSpecificStreamInfo) {
      out.hostApiSpecificStreamInfo = nullptr;
      supported = api.IsFormatSupported(nullptr, &out, rate);
    }
    // If the device's own rate equals the sound's, converting cannot help. The open below is then
    // tried as it is and supplies the error text.
    if (supported != kPaNoError && info->defaultSampleRate > 0 && info->defaultSampleRate != rate) {
      // The device refuses the sound's rate (a WASAPI shared-mode device plays only its
      // mixing rate): convert to the device's own rate so the sound keeps its speed.
      rate = info->defaultSampleRate;
      // Builds a new buffer and leaves the caller's samples unchanged, since they are shared and
      // const. A 44100 Hz sound on a 48000 Hz device is converted to 48000 and played at that
      // rate.
      samples = std::make_shared<const std::vector<float>>(
          resample_linear(*samples, channels, sample_rate, rate));
    }
    auto playback = std::make_unique<Playback>(lib_, std::move(samples), channels, out_channels);
    // 0 frames lets the library choose the block size, which may vary; the callback therefore
    // relies on its `frames` argument alone.
    const std::string err = playback->open_and_start(nullptr, &out, rate, 0, &Playback::callback);
    if (!err.empty()) return fail(error, err);
    return playback;
  }

  // Unlike play, this neither limits the channel count to the device's nor converts the rate: what
  // the device cannot deliver comes back as the error of the open. `frames` is per channel, so
  // 48000 frames of stereo reserve 96000 floats.
  std::unique_ptr<AudioCapture> record(int device, size_t frames, int channels, int sample_rate,
                                       std::string* error) override {
    if (frames == 0 || channels <= 0 || sample_rate <= 0)
      return fail(error, "nothing to record (no frames, channels or rate)");
    std::lock_guard<std::mutex> lock(lib_->mu);
    const Api& api = lib_->api;
    if (device == -1) device = api.GetDefaultInputDevice();
    if (device == kPaNoDevice) return fail(error, "No input device");
    const PaDeviceInfo* info = api.GetDeviceInfo(device);
    if (!info)
      return fail(error, lib_->text(kPaInvalidDevice) + " (index " + std::to_string(device) + ")");
    if (info->maxInputChannels <= 0) return fail(error, "The device has no input channels");
    PaWasapiStreamInfo wasapi = wasapi_shared_settings();
    PaStreamParameters in{device, channels, kPaFloat32, info->defaultHighInputLatency,
                          is_wasapi(info) ? &wasapi : nullptr};
    auto capture = std::make_unique<Capture>(lib_, frames, channels);
    const std::string err =
        capture->open_and_start(&in, nullptr, sample_rate, 0, &Capture::callback);
    if (!err.empty()) return fail(error, err);
    return capture;
  }

 private:
  // Returning nullptr_t lets one helper serve functions with different unique_ptr results. `error`
  // may be null when the caller does not want the text.
  static std::nullptr_t fail(std::string* error, const std::string& text) {
    if (error) *error = text;
    return nullptr;
  }

  // The caller must hold the library's mutex. A host API that cannot be looked up counts as not
  // WASAPI, so no settings are attached.
  bool is_wasapi(const PaDeviceInfo* info) const {
    const PaHostApiInfo* api = lib_->api.GetHostApiInfo(info->hostApi);
    return api && api->type == kPaWasapi;
  }

  // Needs the library's mutex held already. It is separate from device() because that mutex is not
  // recursive, and devices() calls this for each index under one lock.
  std::optional<AudioDeviceInfo> device_locked(int index) {
    if (index < 0 || index >= lib_->api.GetDeviceCount()) return std::nullopt;
    const PaDeviceInfo* info = lib_->api.GetDeviceInfo(index);
    if (!info) return std::nullopt;
    AudioDeviceInfo d;
    d.index = index;
    d.name = info->name ? info->name : "";
    d.host_api = info->hostApi;
    d.max_input_channels = info->maxInputChannels;
    d.max_output_channels = info->maxOutputChannels;
    d.default_sample_rate = info->defaultSampleRate;
    return d;
  }

  std::shared_ptr<Library> lib_;
};

}  // namespace

// Tries the names in order and returns a host for the first library that loads, has every function
// and initialises. Reasons for skipped names are collected and reported only if none works.
std::unique_ptr<AudioHost> open_audio_host_from(const std::vector<std::string>& library_names,
                                                std::string* error) {
  std::string failures;
  for (const std::string& name : library_names) {
    std::string why;
    std::unique_ptr<SharedLibrary> lib = open_shared_library(name, &why);
    if (!lib) {
      failures += (failures.empty() ? "" : "; ") + why;
      continue;
    }
    Api api{};
    // An incomplete library is dropped and the next name tried; its handle is released on
    // `continue`.
    if (std::string missing = resolve(*lib, &api); !missing.empty()) {
      failures += (failures.empty() ? "" : "; ") + name + " has no " + missing;
      continue;
    }
    // This ends the search: a usable library was found, so another name is not tried. No Library
    // exists yet, so Terminate is not called after a failed Initialize.
    if (const PaError err = api.Initialize(); err != kPaNoError) {
      const char* text = api.GetErrorText(err);
      if (error) *error = std::string("PortAudio did not initialise: ") + (text ? text : "?");
      return nullptr;
    }
    return std::make_unique<PortAudioHost>(std::make_shared<Library>(std::move(lib), api));
  }
  if (error) {
    *error = "PortAudio library not found";
    if (!failures.empty()) *error += " (" + failures + ")";
  }
  return nullptr;
}

// Opens the host once per process and gives every caller the same one. A failure is remembered as
// well: later calls return its text without searching again.
std::shared_ptr<AudioHost> open_audio_host(std::string* error) {
  static std::mutex mu;
  // Never destroyed: the library stays initialised until the process ends, even while
  // threads still play when the process exits.
  static auto* host = new std::shared_ptr<AudioHost>();
  static std::string* failure = new std::string();
  // Held during the opening too, so threads that arrive together wait for the one attempt instead
  // of initialising twice.
  std::lock_guard<std::mutex> lock(mu);
  if (!*host && failure->empty()) {
    std::unique_ptr<AudioHost> opened = open_audio_host_from(audio_library_names(), failure);
    if (opened) *host = std::move(opened);
    // A non-empty text is what marks the attempt as made, so it must not stay empty after a
    // failure.
    if (!*host && failure->empty()) *failure = "PortAudio library not found";
  }
  if (!*host && error) *error = *failure;
  return *host;
}

}  // namespace tavro::platform
