// Windows media session: the system's current media session from the Windows Runtime's
// GlobalSystemMediaTransportControlsSessionManager, through its ABI (MinGW-w64 ships no
// header for Windows.Media.Control, so the few interfaces used are declared here in their
// metadata's method order).
//
// Implements: make_media_sessions. The runtime's entry points are looked up in combase.dll
// when first needed, so a system without them (or a wine without the media session
// manager) gives the empty values instead of failing to start. The querying thread joins
// the multithreaded apartment once. The asynchronous operations are driven to completion by
// one completion context, made with the object and reused by every query: it waits on each
// operation's status with a limit of OPERATION_LIMIT, and cancels an operation that takes
// longer, so a hung media application cannot hold the monitor.
// Libraries: none at link time (combase.dll at run time).
#include <windows.h>
// (after windows.h)
#include <unknwn.h>

#include <chrono>
#include <string>
#include <thread>

#include "platform/media_session.h"

namespace tavro::platform {
namespace {

constexpr auto OPERATION_LIMIT = std::chrono::milliseconds(1500);

using HSTRING_ = struct HSTRING__*;

struct Inspectable : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE GetIids(ULONG*, IID**) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetRuntimeClassName(HSTRING_*) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetTrustLevel(int*) = 0;
};

// {00000036-0000-0000-C000-000000000046}
constexpr IID IID_ASYNC_INFO = {
    0x00000036, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
struct AsyncInfo : Inspectable {
  virtual HRESULT STDMETHODCALLTYPE get_Id(UINT32*) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Status(int*) = 0;  // 0 started, 1 completed
  virtual HRESULT STDMETHODCALLTYPE get_ErrorCode(HRESULT*) = 0;
  virtual HRESULT STDMETHODCALLTYPE Cancel() = 0;
  virtual HRESULT STDMETHODCALLTYPE Close() = 0;
};

// IAsyncOperation<T> for a runtime class T: GetResults hands out T's default interface.
struct AsyncOperation : Inspectable {
  virtual HRESULT STDMETHODCALLTYPE put_Completed(IUnknown*) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Completed(IUnknown**) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetResults(void** result) = 0;
};

// {2050C4EE-11A0-57DE-AED7-C97C70338245}
constexpr IID IID_MANAGER_STATICS = {
    0x2050C4EE, 0x11A0, 0x57DE, {0xAE, 0xD7, 0xC9, 0x7C, 0x70, 0x33, 0x82, 0x45}};
struct ManagerStatics : Inspectable {
  virtual HRESULT STDMETHODCALLTYPE RequestAsync(AsyncOperation**) = 0;
};
struct Manager : Inspectable {
  virtual HRESULT STDMETHODCALLTYPE GetCurrentSession(Inspectable**) = 0;
};
struct Session : Inspectable {
  virtual HRESULT STDMETHODCALLTYPE get_SourceAppUserModelId(HSTRING_*) = 0;
  virtual HRESULT STDMETHODCALLTYPE TryGetMediaPropertiesAsync(AsyncOperation**) = 0;
};
struct MediaProperties : Inspectable {
  virtual HRESULT STDMETHODCALLTYPE get_Title(HSTRING_*) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Subtitle(HSTRING_*) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_AlbumArtist(HSTRING_*) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Artist(HSTRING_*) = 0;
};

template <class T>
struct Ref {
  T* p = nullptr;
  ~Ref() {
    if (p) p->Release();
  }
  T** out() { return &p; }
};

// The runtime's entry points, from combase.dll.
struct Runtime {
  using RoInitializeFn = HRESULT(WINAPI*)(int);
  using RoGetActivationFactoryFn = HRESULT(WINAPI*)(HSTRING_, REFIID, void**);
  using WindowsCreateStringFn = HRESULT(WINAPI*)(const wchar_t*, UINT32, HSTRING_*);
  using WindowsDeleteStringFn = HRESULT(WINAPI*)(HSTRING_);
  using WindowsGetStringRawBufferFn = const wchar_t*(WINAPI*)(HSTRING_, UINT32*);

  bool load() {
    HMODULE m = LoadLibraryExW(L"combase.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (!m) return false;
    ro_initialize = reinterpret_cast<RoInitializeFn>(
        reinterpret_cast<void*>(GetProcAddress(m, "RoInitialize")));
    get_factory = reinterpret_cast<RoGetActivationFactoryFn>(
        reinterpret_cast<void*>(GetProcAddress(m, "RoGetActivationFactory")));
    create_string = reinterpret_cast<WindowsCreateStringFn>(
        reinterpret_cast<void*>(GetProcAddress(m, "WindowsCreateString")));
    delete_string = reinterpret_cast<WindowsDeleteStringFn>(
        reinterpret_cast<void*>(GetProcAddress(m, "WindowsDeleteString")));
    raw_buffer = reinterpret_cast<WindowsGetStringRawBufferFn>(
        reinterpret_cast<void*>(GetProcAddress(m, "WindowsGetStringRawBuffer")));
    return ro_initialize && get_factory && create_string && delete_string && raw_buffer;
  }

  // The text of `s` in UTF-8; deletes `s`.
  std::string take(HSTRING_ s) {
    if (!s) return {};
    UINT32 n = 0;
    const wchar_t* w = raw_buffer(s, &n);
    std::string out;
    if (w && n > 0) {
      const int len =
          WideCharToMultiByte(CP_UTF8, 0, w, static_cast<int>(n), nullptr, 0, nullptr, nullptr);
      out.assign(static_cast<size_t>(len), '\0');
      WideCharToMultiByte(CP_UTF8, 0, w, static_cast<int>(n), out.data(), len, nullptr, nullptr);
    }
    delete_string(s);
    return out;
  }

  RoInitializeFn ro_initialize = nullptr;
  RoGetActivationFactoryFn get_factory = nullptr;
  WindowsCreateStringFn create_string = nullptr;
  WindowsDeleteStringFn delete_string = nullptr;
  WindowsGetStringRawBufferFn raw_buffer = nullptr;
};

// Drives one asynchronous operation at a time to its end, or cancels it at the limit.
class CompletionContext {
 public:
  // The operation's result (the default interface of its runtime class), or nullptr.
  void* finish(AsyncOperation* op) {
    if (!op) return nullptr;
    Ref<AsyncInfo> info;
    if (FAILED(op->QueryInterface(IID_ASYNC_INFO, reinterpret_cast<void**>(info.out())))) {
      return nullptr;
    }
    const auto end = std::chrono::steady_clock::now() + OPERATION_LIMIT;
    auto pause = std::chrono::microseconds(200);
    int status = 0;
    while (SUCCEEDED(info.p->get_Status(&status)) && status == 0) {
      if (std::chrono::steady_clock::now() >= end) {
        info.p->Cancel();
        return nullptr;
      }
      std::this_thread::sleep_for(pause);
      if (pause < std::chrono::milliseconds(5)) pause *= 2;
    }
    void* result = nullptr;
    if (status != 1 || FAILED(op->GetResults(&result))) return nullptr;
    return result;
  }
};

class WinRtMediaSessions final : public MediaSessions {
 public:
  ~WinRtMediaSessions() override {
    if (statics_) statics_->Release();
  }

  MediaInfo current() override {
    if (!ready()) return {};
    Ref<AsyncOperation> request;
    if (FAILED(statics_->RequestAsync(request.out()))) return {};
    Ref<Manager> manager;
    manager.p = static_cast<Manager*>(completion_.finish(request.p));
    if (!manager.p) return {};
    Ref<Inspectable> current;
    if (FAILED(manager.p->GetCurrentSession(current.out())) || !current.p) return {};
    Session* session = static_cast<Session*>(current.p);
    MediaInfo info;
    HSTRING_ id = nullptr;
    if (SUCCEEDED(session->get_SourceAppUserModelId(&id))) info.source = rt_.take(id);
    Ref<AsyncOperation> props_op;
    if (FAILED(session->TryGetMediaPropertiesAsync(props_op.out()))) return {};
    Ref<MediaProperties> props;
    props.p = static_cast<MediaProperties*>(completion_.finish(props_op.p));
    if (!props.p) return {};
    HSTRING_ title = nullptr, artist = nullptr;
    if (SUCCEEDED(props.p->get_Title(&title))) info.title = rt_.take(title);
    if (SUCCEEDED(props.p->get_Artist(&artist))) info.artist = rt_.take(artist);
    return info;
  }

 private:
  // Loads the runtime and the manager's factory on the first query (on the querying thread).
  bool ready() {
    if (statics_) return true;
    if (failed_) return false;
    failed_ = true;  // until everything below succeeds
    if (!rt_.load()) return false;
    const HRESULT init = rt_.ro_initialize(1);  // RO_INIT_MULTITHREADED
    if (FAILED(init) && init != RPC_E_CHANGED_MODE) return false;
    static const wchar_t kClass[] =
        L"Windows.Media.Control.GlobalSystemMediaTransportControlsSessionManager";
    HSTRING_ name = nullptr;
    if (FAILED(rt_.create_string(kClass, static_cast<UINT32>(wcslen(kClass)), &name))) return false;
    const HRESULT hr =
        rt_.get_factory(name, IID_MANAGER_STATICS, reinterpret_cast<void**>(&statics_));
    rt_.delete_string(name);
    if (FAILED(hr) || !statics_) {
      statics_ = nullptr;
      return false;
    }
    failed_ = false;
    return true;
  }

  Runtime rt_;
  CompletionContext completion_;
  ManagerStatics* statics_ = nullptr;
  bool failed_ = false;
};

}  // namespace

std::unique_ptr<MediaSessions> make_media_sessions() {
  return std::make_unique<WinRtMediaSessions>();
}

}  // namespace tavro::platform
