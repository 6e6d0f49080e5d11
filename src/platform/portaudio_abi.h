// The few structures and functions of the audio device library's C interface that
// portaudio_host.cpp uses, declared from the library's documented interface (portaudio.h,
// pa_win_wasapi.h), so that neither system's build needs the library's headers. The
// functions are looked up at run time into one table.
#pragma once

#include <string>

#include "platform/shared_library.h"

namespace tavro::platform::pa {

using PaError = int;
using PaDeviceIndex = int;
using PaHostApiIndex = int;
using PaTime = double;
using PaSampleFormat = unsigned long;
using PaStreamFlags = unsigned long;
using PaStreamCallbackFlags = unsigned long;
using PaStream = void;

constexpr PaError kPaNoError = 0;
// OpenStream and IsFormatSupported can answer this when they refuse the extra settings hung on a
// PaStreamParameters. The host code then clears those settings and asks once more.
constexpr PaError kPaIncompatibleHostApiSpecificStreamInfo = -9984;
constexpr PaError kPaInvalidDevice = -9996;
// The same number, -1, is what play and record accept as a request for the default device, so they
// must look up the default before they compare with this constant.
constexpr PaDeviceIndex kPaNoDevice = -1;
// Without the library's non-interleaved flag, samples are interleaved: a stereo block is L R L R,
// and a frame is one sample per channel.
constexpr PaSampleFormat kPaFloat32 = 0x00000001;
constexpr PaStreamFlags kPaNoFlag = 0;
// The two results a block callback may return. After kPaComplete the library still plays the
// blocks it already has, and then calls the finished callback.
constexpr int kPaContinue = 0;
constexpr int kPaComplete = 1;

// PaHostApiTypeId
constexpr int kPaDirectSound = 1, kPaMme = 2, kPaOss = 7, kPaAlsa = 8, kPaWdmKs = 11, kPaJack = 12,
              kPaWasapi = 13;

// The library hands out pointers to its own records, so the order and types of the fields must
// match its binary layout. A wrong field shifts every one after it.
struct PaHostApiInfo {
  int structVersion;
  int type;  // PaHostApiTypeId
  const char* name;
  int deviceCount;
  PaDeviceIndex defaultInputDevice;
  PaDeviceIndex defaultOutputDevice;
};

struct PaDeviceInfo {
  int structVersion;
  const char* name;
  PaHostApiIndex hostApi;
  int maxInputChannels;
  int maxOutputChannels;
  PaTime defaultLowInputLatency;
  PaTime defaultLowOutputLatency;
  PaTime defaultHighInputLatency;
  PaTime defaultHighOutputLatency;
  double defaultSampleRate;
};

// Filled by the caller, one per direction; a null pointer in place of the struct means that the
// direction is not used. Latency is in seconds.
struct PaStreamParameters {
  PaDeviceIndex device;
  int channelCount;
  PaSampleFormat sampleFormat;
  PaTime suggestedLatency;
  void* hostApiSpecificStreamInfo;
};

struct PaStreamCallbackTimeInfo {
  PaTime inputBufferAdcTime;
  PaTime currentTime;
  PaTime outputBufferDacTime;
};

using PaStreamCallback = int(const void* input, void* output, unsigned long frames,
                             const PaStreamCallbackTimeInfo* time, PaStreamCallbackFlags status,
                             void* user);
using PaStreamFinishedCallback = void(void* user);

// WASAPI settings; flags 0 is shared mode (paWinWasapiExclusive not set).
struct PaWasapiStreamInfo {
  unsigned long size;
  int hostApiType;  // paWASAPI
  unsigned long version;
  unsigned long flags;
  unsigned long channelMask;
  void* hostProcessorOutput;
  void* hostProcessorInput;
  int threadPriority;
  int streamCategory;
  int streamOption;
};

// A plain table of function pointers, copied by value into Library. The pointers lead into the
// loaded library, so they are usable only while it stays loaded.
struct Api {
  PaError (*Initialize)();
  PaError (*Terminate)();
  const char* (*GetErrorText)(PaError);
  PaHostApiIndex (*GetHostApiCount)();
  const PaHostApiInfo* (*GetHostApiInfo)(PaHostApiIndex);
  PaDeviceIndex (*GetDeviceCount)();
  const PaDeviceInfo* (*GetDeviceInfo)(PaDeviceIndex);
  PaDeviceIndex (*GetDefaultInputDevice)();
  PaDeviceIndex (*GetDefaultOutputDevice)();
  PaError (*IsFormatSupported)(const PaStreamParameters*, const PaStreamParameters*, double);
  PaError (*OpenStream)(PaStream**, const PaStreamParameters*, const PaStreamParameters*, double,
                        unsigned long, PaStreamFlags, PaStreamCallback*, void*);
  PaError (*SetStreamFinishedCallback)(PaStream*, PaStreamFinishedCallback*);
  PaError (*StartStream)(PaStream*);
  PaError (*StopStream)(PaStream*);
  PaError (*CloseStream)(PaStream*);
};

// Fills `api` from `lib`; the name of the first missing function, or empty.
inline std::string resolve(const SharedLibrary& lib, Api* api) {
  // The slot is the address of a table member seen as void**, so that one loop can fill pointers
  // of different function types.
  struct Entry {
    const char* name;
    void** slot;
  };
  // A function added to Api needs a row here too; without one its pointer keeps whatever value the
  // caller gave it.
  const Entry entries[] = {
      {"Pa_Initialize", reinterpret_cast<void**>(&api->Initialize)},
      {"Pa_Terminate", reinterpret_cast<void**>(&api->Terminate)},
      {"Pa_GetErrorText", reinterpret_cast<void**>(&api->GetErrorText)},
      {"Pa_GetHostApiCount", reinterpret_cast<void**>(&api->GetHostApiCount)},
      {"Pa_GetHostApiInfo", reinterpret_cast<void**>(&api->GetHostApiInfo)},
      {"Pa_GetDeviceCount", reinterpret_cast<void**>(&api->GetDeviceCount)},
      {"Pa_GetDeviceInfo", reinterpret_cast<void**>(&api->GetDeviceInfo)},
      {"Pa_GetDefaultInputDevice", reinterpret_cast<void**>(&api->GetDefaultInputDevice)},
      {"Pa_GetDefaultOutputDevice", reinterpret_cast<void**>(&api->GetDefaultOutputDevice)},
      {"Pa_IsFormatSupported", reinterpret_cast<void**>(&api->IsFormatSupported)},
      {"Pa_OpenStream", reinterpret_cast<void**>(&api->OpenStream)},
      {"Pa_SetStreamFinishedCallback", reinterpret_cast<void**>(&api->SetStreamFinishedCallback)},
      {"Pa_StartStream", reinterpret_cast<void**>(&api->StartStream)},
      {"Pa_StopStream", reinterpret_cast<void**>(&api->StopStream)},
      {"Pa_CloseStream", reinterpret_cast<void**>(&api->CloseStream)},
  };
  // Stops at the first missing name: earlier members are then set, the one that failed is null and
  // later ones are untouched. A table from a failed call must not be used.
  for (const Entry& e : entries) {
    *e.slot = lib.symbol(e.name);
    if (!*e.slot) return e.name;
  }
  return {};
}

}  // namespace tavro::platform::pa
