// Windows endpoint volume: Core Audio's IAudioEndpointVolume of the default render endpoint.
//
// Implements: open_default_endpoint_volume (MMDeviceEnumerator -> default eRender/eConsole
// endpoint -> Activate IAudioEndpointVolume with CLSCTX_ALL) and GetMute. The opening thread
// is initialised for COM (multithreaded) once, until it ends; a thread already in a
// single-threaded apartment is used as it is.
// Not implemented: following a change of the default endpoint (an open interface stays
// bound to the endpoint it was activated on).
// Libraries: ole32, uuid (MinGW-w64).
#include <endpointvolume.h>
#include <mmdeviceapi.h>
#include <windows.h>

#include <cstdio>

#include "platform/endpoint_volume.h"

namespace tavro::platform {
namespace {

// {BCDE0395-E52F-467C-8E3D-C4579291692E}
constexpr CLSID CLSID_ENUMERATOR = {
    0xBCDE0395, 0xE52F, 0x467C, {0x8E, 0x3D, 0xC4, 0x57, 0x92, 0x91, 0x69, 0x2E}};
// {A95664D2-9614-4F35-A746-DE8DB63617E6}
constexpr IID IID_ENUMERATOR = {
    0xA95664D2, 0x9614, 0x4F35, {0xA7, 0x46, 0xDE, 0x8D, 0xB6, 0x36, 0x17, 0xE6}};
// {5CDF2C82-841E-4546-9722-0CF74078229A}
constexpr IID IID_ENDPOINT_VOLUME = {
    0x5CDF2C82, 0x841E, 0x4546, {0x97, 0x22, 0x0C, 0xF7, 0x40, 0x78, 0x22, 0x9A}};

std::string hr_text(const char* what, HRESULT hr) {
  char buf[96];
  std::snprintf(buf, sizeof buf, "%s failed (HRESULT 0x%08lX)", what,
                static_cast<unsigned long>(hr));
  return buf;
}

struct ComThread {
  HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  ~ComThread() {
    if (SUCCEEDED(hr)) CoUninitialize();
  }
  bool usable() const { return SUCCEEDED(hr) || hr == RPC_E_CHANGED_MODE; }
};

template <class T>
void release(T*& p) {
  if (p) p->Release();
  p = nullptr;
}

class CoreAudioEndpointVolume final : public EndpointVolume {
 public:
  explicit CoreAudioEndpointVolume(IAudioEndpointVolume* v) : vol_(v) {}
  ~CoreAudioEndpointVolume() override { release(vol_); }
  CoreAudioEndpointVolume(const CoreAudioEndpointVolume&) = delete;
  CoreAudioEndpointVolume& operator=(const CoreAudioEndpointVolume&) = delete;

  MuteRead get_mute() override {
    MuteRead out;
    BOOL muted = FALSE;
    const HRESULT hr = vol_->GetMute(&muted);
    if (FAILED(hr)) {
      out.error = hr_text("GetMute", hr);
    } else {
      out.muted = muted != FALSE;
    }
    return out;
  }

 private:
  IAudioEndpointVolume* vol_;
};

}  // namespace

EndpointOpen open_default_endpoint_volume() {
  EndpointOpen out;
  thread_local ComThread com;
  if (!com.usable()) {
    out.error = hr_text("CoInitializeEx", com.hr);
    return out;
  }
  IMMDeviceEnumerator* enumerator = nullptr;
  IMMDevice* device = nullptr;
  IAudioEndpointVolume* volume = nullptr;
  HRESULT hr = CoCreateInstance(CLSID_ENUMERATOR, nullptr, CLSCTX_ALL, IID_ENUMERATOR,
                                reinterpret_cast<void**>(&enumerator));
  if (FAILED(hr)) {
    out.error = hr_text("CoCreateInstance(MMDeviceEnumerator)", hr);
    return out;
  }
  hr = enumerator->GetDefaultAudioEndpoint(eRender, eConsole, &device);
  if (FAILED(hr)) {
    out.error = hr_text("GetDefaultAudioEndpoint", hr);
  } else {
    hr = device->Activate(IID_ENDPOINT_VOLUME, CLSCTX_ALL, nullptr,
                          reinterpret_cast<void**>(&volume));
    if (FAILED(hr)) out.error = hr_text("Activate(IAudioEndpointVolume)", hr);
  }
  release(device);
  release(enumerator);
  if (volume) out.volume = std::make_unique<CoreAudioEndpointVolume>(volume);
  return out;
}

}  // namespace tavro::platform
