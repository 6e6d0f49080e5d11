// The virtual microphone's sound-server objects: an output that programs can play into and
// a recording source that other programs hear as a microphone.
//
// Linux: a PulseAudio-compatible server gets a null sink and a source that records that
// sink's monitor, and the user's ~/.asoundrc gets an ALSA PCM bound to the sink, so the
// audio device library (whose Linux build reaches the server only through ALSA) lists it
// as an output device. Windows: the virtual cable is a driver with an installer of its own;
// there is nothing to set up here.
//
// Thread contract: any thread; concurrent calls in one process run one at a time.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace tavro::platform {

inline constexpr const char* VIRTUAL_MIC_SINK = "tavro_mic_sink";
inline constexpr const char* VIRTUAL_MIC_SOURCE = "tavro_mic";
inline constexpr const char* VIRTUAL_MIC_PCM = "tavro_virtual_mic";  // the output device's name

struct VirtualMicSetup {
  std::string sink;                   // the server's sink that receives the sound
  std::string source;                 // the microphone other programs record from
  std::string output_device;          // the device name the audio library lists for the sink
  std::filesystem::path alsa_config;  // the file holding that device's definition
  bool loaded_sink = false;           // this call created the sink (it was not there)
  bool loaded_source = false;         // this call created the source
};

struct VirtualMicResult {
  std::optional<VirtualMicSetup> setup;
  std::string error;  // set when there is no setup
};

// How this system gets its virtual microphone: the virtual cable driver's own installer
// (Windows), or objects on the user's sound server made by ensure_virtual_microphone
// (Linux).
enum class VirtualCableKind { kDriverInstaller, kSoundServerObjects };
VirtualCableKind virtual_cable_kind();

// Whether this user's set-up was made before and is to be kept: Linux, the ALSA
// configuration still holds the output device's definition that ensure_virtual_microphone
// wrote (the sound server's objects themselves do not outlive the server); Windows, false.
bool virtual_microphone_configured();

// Creates what is missing, for the current user and without administrator rights; what is
// there already is kept, so calling it again changes nothing. An error when no sound server
// answers or one of the objects cannot be created.
VirtualMicResult ensure_virtual_microphone();

}  // namespace tavro::platform
