// Stand-ins for the audio seams: an audio device library whose duplex stream the test
// drives by hand and whose one-shot playbacks it can end, a default output whose channels
// it can end, and a decoder of in-memory sounds keyed by file name.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "audio/audio_engine.h"
#include "platform/audio_host.h"
#include "platform/default_output.h"
#include "platform/sound_file.h"

namespace tavro::testing {

// Lets engine tests run without a sound device. The host keeps the callback given to open_duplex,
// and block() calls it on the test's own thread; play() records each request with a playback state
// the test can change. The default output and the decoder work the same way, recording calls and
// answering from memory, and fake_deps() joins host and decoder into the engine's dependencies.
// Mutexes guard the recorded lists, while the counters are atomic and can be read at any moment.
class FakeStream : public platform::AudioStream {
 public:
  // The counter belongs to the host, which must outlive the stream, since destruction may still
  // add to it.
  explicit FakeStream(std::atomic<int>* stops) : stops_(stops) {}
  void stop() override {
    // The exchange lets one call through, so a stream that is stopped and then destroyed counts
    // once.
    if (!stopped_.exchange(true)) ++*stops_;
  }
  ~FakeStream() override { stop(); }

 private:
  std::atomic<int>* stops_;
  std::atomic<bool> stopped_{false};
};

class FakePlayback : public platform::AudioPlayback {
 public:
  // Two flags keep a natural end apart from a stop, though both count as finished: the test sets
  // ended, and stop() sets stopped.
  bool finished() const override { return ended || stopped; }
  void stop() override { stopped = true; }
  std::atomic<bool> ended{false};
  std::atomic<bool> stopped{false};
};

class FakeAudioHost : public platform::AudioHost {
 public:
  struct Played {
    int device;
    std::shared_ptr<const std::vector<float>> samples;
    int channels, rate;
    std::shared_ptr<FakePlayback> playback;
  };

  // Devices: 0 a microphone (default input), 1 a speaker (default output), 2 a device
  // without input channels, 3 a second speaker.
  FakeAudioHost() {
    // Each entry is index, name, host API, input channels, output channels and sample rate.
    devices_ = {{0, "Mic (USB)", 0, 2, 0, 48000},
                {1, "Speakers (HD Audio)", 0, 0, 2, 48000},
                {2, "CABLE Input (VB-Audio Virtual C", 0, 0, 8, 48000},
                {3, "Headset", 0, 1, 2, 48000}};
  }

  std::vector<platform::AudioHostApi> host_apis() override {
    return {{0, "MME", platform::HostApiType::kMme}};
  }
  std::vector<platform::AudioDeviceInfo> devices() override { return devices_; }
  // Matches the index field rather than the position, so a test may remove or reorder entries.
  std::optional<platform::AudioDeviceInfo> device(int index) override {
    for (const auto& d : devices_)
      if (d.index == index) return d;
    return std::nullopt;
  }
  int default_input_device() override { return 0; }
  int default_output_device() override { return 1; }

  std::unique_ptr<platform::AudioStream> open_duplex(const platform::DuplexStreamParams& params,
                                                     platform::AudioBlockCallback callback,
                                                     std::string* error) override {
    std::lock_guard<std::mutex> lock(mu_);
    // Counted before the error check, so refused attempts are included.
    ++opens;
    if (!open_error.empty()) {
      *error = open_error;
      return nullptr;
    }
    // A later open replaces both parameters and callback, so block() drives the newest stream.
    // Stopping a stream does not clear them.
    last_params = params;
    callback_ = std::move(callback);
    return std::make_unique<FakeStream>(&stream_stops);
  }

  std::unique_ptr<platform::AudioPlayback> play(int device,
                                                std::shared_ptr<const std::vector<float>> samples,
                                                int channels, int sample_rate,
                                                std::string* error) override {
    // The parameter hides the method of the same name, hence this->. An unknown device is refused
    // before anything is recorded.
    if (!this->device(device)) {
      *error = "Invalid device";
      return nullptr;
    }
    // State is shared between the record and the returned wrapper, so the test can still read it
    // after the caller has destroyed its playback. Destroying the wrapper does not mark it
    // stopped.
    auto inner = std::make_shared<FakePlayback>();
    std::lock_guard<std::mutex> lock(mu_);
    played_.push_back({device, std::move(samples), channels, sample_rate, inner});
    // The caller owns the playback; the test keeps a view of its state.
    struct Shared : platform::AudioPlayback {
      std::shared_ptr<FakePlayback> p;
      bool finished() const override { return p->finished(); }
      void stop() override { p->stop(); }
    };
    auto out = std::make_unique<Shared>();
    out->p = inner;
    return out;
  }

  // Runs one block of the open stream: `in` as the microphone.
  std::vector<float> block(unsigned long frames, const std::vector<float>& in = {}) {
    platform::AudioBlockCallback cb;
    int ch_out = 0;
    {
      // The callback is copied under the lock and run outside it, so it may call the host without
      // deadlocking on this non-recursive mutex.
      std::lock_guard<std::mutex> lock(mu_);
      cb = callback_;
      ch_out = last_params.output_channels;
    }
    // Filled with 99 so that samples the callback leaves unwritten stand out. Four frames on two
    // channels make 8 values.
    std::vector<float> out(frames * ch_out, 99.0f);
    // No input is passed as a null pointer, not as silence.
    cb(in.empty() ? nullptr : in.data(), out.data(), frames);
    return out;
  }

  // The list is a copy, but its playback pointers are shared: setting ended on one ends the
  // playback the engine holds.
  std::vector<Played> played() {
    std::lock_guard<std::mutex> lock(mu_);
    return played_;
  }

  // Read without the lock, so change it only while no other thread is using the host.
  std::vector<platform::AudioDeviceInfo> devices_;
  // Any text here makes open_duplex fail with it; empty lets streams open.
  std::string open_error;
  std::atomic<int> opens{0};
  std::atomic<int> stream_stops{0};
  platform::DuplexStreamParams last_params;

 private:
  std::mutex mu_;
  platform::AudioBlockCallback callback_;
  std::vector<Played> played_;
};

class FakeDefaultOutput : public platform::DefaultOutput {
 public:
  struct Play {
    std::string file;
    double volume;
  };
  bool play_file(const std::filesystem::path& path, double volume, platform::Voice* voice,
                 std::string*) override {
    std::lock_guard<std::mutex> lock(mu_);
    // Both vectors grow together, and the voice's channel is the new entry's index in them: 0 for
    // the first sound, 1 for the second. Channels are not reused.
    plays_.push_back({path.filename().string(), volume});
    *voice = {static_cast<int>(plays_.size() - 1), 1};
    busy_.push_back(true);
    return true;
  }
  bool busy(const platform::Voice& v) override {
    std::lock_guard<std::mutex> lock(mu_);
    // The voice must come from play_file of this same object, as its channel is used directly as
    // an index.
    return busy_[v.channel];
  }
  void halt(const platform::Voice& v) override {
    std::lock_guard<std::mutex> lock(mu_);
    busy_[v.channel] = false;
    // Counts calls, even for a sound that had already ended.
    ++halts;
  }
  void halt_all() override {
    std::lock_guard<std::mutex> lock(mu_);
    for (size_t i = 0; i < busy_.size(); ++i) busy_[i] = false;
    ++halt_alls;
  }
  // Ends every sound as if it had played to its end.
  void end_all() {
    // Leaves both halt counters alone, so a test can tell a natural end from a halt.
    std::lock_guard<std::mutex> lock(mu_);
    for (size_t i = 0; i < busy_.size(); ++i) busy_[i] = false;
  }
  std::vector<Play> plays() {
    std::lock_guard<std::mutex> lock(mu_);
    return plays_;
  }
  size_t busy_count() {
    std::lock_guard<std::mutex> lock(mu_);
    size_t n = 0;
    for (bool b : busy_) n += b ? 1 : 0;
    return n;
  }
  std::atomic<int> halts{0};
  std::atomic<int> halt_alls{0};

 private:
  std::mutex mu_;
  std::vector<Play> plays_;
  std::vector<bool> busy_;
};

// Sounds by file name; any other name reads as a file the library does not recognise.
class FakeDecoder {
 public:
  void add(const std::string& name, platform::DecodedSound sound) {
    std::lock_guard<std::mutex> lock(mu_);
    sounds_[name] = std::move(sound);
  }
  std::optional<platform::DecodedSound> decode(const std::filesystem::path& path,
                                               std::string* error) {
    std::lock_guard<std::mutex> lock(mu_);
    // Failed lookups count too. A test can compare this number with its requests to see whether a
    // sound was decoded again.
    ++calls;
    // Only the file name is the key, so equal names in different folders find the same sound.
    auto it = sounds_.find(path.filename().string());
    if (it == sounds_.end()) {
      *error = "Format not recognised.";
      return std::nullopt;
    }
    return it->second;
  }
  std::atomic<int> calls{0};

 private:
  std::mutex mu_;
  std::map<std::string, platform::DecodedSound> sounds_;
};

inline platform::DecodedSound constant_sound(size_t frames, int channels, float value,
                                             int rate = 48000) {
  platform::DecodedSound s;
  s.channels = channels;
  s.sample_rate = rate;
  // The buffer holds every channel of every frame: 100 frames in stereo are 200 values.
  s.samples.assign(frames * channels, value);
  return s;
}

inline AudioEngineDeps fake_deps(const std::shared_ptr<FakeAudioHost>& host,
                                 const std::shared_ptr<FakeDecoder>& decoder) {
  AudioEngineDeps deps;
  // Each call returns the same host. The captured pointer keeps it alive as long as the
  // dependencies exist.
  deps.host = [host](std::string*) { return std::static_pointer_cast<platform::AudioHost>(host); };
  deps.decode = [decoder](const std::filesystem::path& p, std::string* e) {
    return decoder->decode(p, e);
  };
  // Returns the index unchanged, so the test's device number is not swapped for a twin.
  deps.twin = [](platform::AudioHost*, int index, bool) { return index; };
  return deps;
}

}  // namespace tavro::testing
