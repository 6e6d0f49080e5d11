// Windows: the window front end of platform/front_end.h. A top-level window hosting a
// WebView2 (the Edge runtime), whose user data folder is the given storage folder. The
// loader, WebView2Loader.dll, is opened at run time beside the executable or on the DLL
// path; without it or without the runtime, open_window fails and the caller tells the user.
// Addresses that leave the home origin go to open_external instead of the view.
// Needs: user32, ole32; at run time WebView2Loader.dll and the WebView2 runtime.
#include <windows.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <system_error>

#include "platform/front_end.h"
#include "platform/shared_library.h"
#include "platform/web_origin.h"
#include "platform/windows/webview2_abi.h"
#include "platform/windows/win_loop.h"

namespace tavro::platform {
namespace {

constexpr wchar_t kClassName[] = L"TavroWebViewWindow";

// A COM object for one callback interface, calling `fn` with Invoke's arguments.
template <class Interface, class... Args>
class Callback final : public Interface {
 public:
  // A new object holds one reference, owned by the code that made it. That code hands the object
  // to WebView2, which adds its own reference, and then calls Release; the object deletes itself
  // when the last of the two is gone.
  explicit Callback(std::function<HRESULT(Args...)> fn) : fn_(std::move(fn)) {}
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    // WebView2 asks only for the interface it was given, or IUnknown.
    (void)iid;
    *out = this;
    AddRef();
    return S_OK;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override {
    // The count is copied first, because refs_ no longer exists after delete this.
    const ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }
  HRESULT STDMETHODCALLTYPE Invoke(Args... args) override { return fn_(args...); }

 private:
  std::function<HRESULT(Args...)> fn_;
  std::atomic<ULONG> refs_{1};
};

// Takes ownership of a string that a WebView2 getter allocated: the text is copied out, then the
// memory goes back through CoTaskMemFree, so the caller must not touch uri afterwards.
std::string take_uri(LPWSTR uri) {
  std::string s = narrow_utf16(uri);
  if (uri) CoTaskMemFree(uri);
  return s;
}

// Thread contract: WindowLoop's; WebView2 calls every handler on the window's thread (its
// apartment), so none of them locks.
class WebView2Window final : public WindowLoop {
 public:
  explicit WebView2Window(const WindowSpec& spec) : spec_(spec) {}
  // Runs before the members are destroyed, so both COM objects are let go while loader_ still
  // holds the library. Either pointer is null if attach never got that far.
  ~WebView2Window() override {
    if (view_) view_->Release();
    if (controller_) {
      controller_->Close();
      controller_->Release();
    }
  }

  // Only the first steps finish here. The environment, then the controller, then attach follow as
  // callbacks once the message loop runs, so true means that startup was accepted, not that a page
  // is showing. Later failures go through failed_late instead of error.
  bool create(std::string* error) {
    loader_ = open_shared_library("WebView2Loader.dll", error);
    if (!loader_) {
      *error =
          "the WebView2 loader (WebView2Loader.dll) was not found beside Tavro (" + *error + ")";
      return false;
    }
    auto create_environment = reinterpret_cast<wv2::CreateEnvironmentFn>(
        loader_->symbol("CreateCoreWebView2EnvironmentWithOptions"));
    if (!create_environment) {
      *error = "WebView2Loader.dll has no CreateCoreWebView2EnvironmentWithOptions";
      return false;
    }
    // WebView2 needs a single-threaded apartment with a message loop, and delivers its callbacks
    // through that loop.
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);

    HINSTANCE instance = GetModuleHandleW(nullptr);
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = window_proc;
    wc.hInstance = instance;
    wc.hCursor = LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
    wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
    wc.lpszClassName = kClassName;
    RegisterClassExW(&wc);
    DWORD style = WS_OVERLAPPEDWINDOW;
    if (!spec_.resizable) style &= ~(WS_THICKFRAME | WS_MAXIMIZEBOX);
    // Passing this as the last argument lets window_proc find the object during creation, before
    // set_hwnd has run. Width and height are those of the whole window, frame and title bar
    // included.
    HWND h =
        CreateWindowExW(0, kClassName, widen_utf8(spec_.title).c_str(), style, CW_USEDEFAULT,
                        CW_USEDEFAULT, spec_.width, spec_.height, nullptr, nullptr, instance, this);
    if (!h) {
      *error = "cannot create the window (error " + std::to_string(GetLastError()) + ")";
      return false;
    }
    set_hwnd(h);

    std::error_code ec;
    std::filesystem::create_directories(spec_.storage_dir, ec);
    auto* on_environment =
        new Callback<wv2::ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler, HRESULT,
                     wv2::ICoreWebView2Environment*>(
            [this](HRESULT result, wv2::ICoreWebView2Environment* env) {
              if (FAILED(result) || !env) return failed_late(result);
              auto* on_controller =
                  new Callback<wv2::ICoreWebView2CreateCoreWebView2ControllerCompletedHandler,
                               HRESULT, wv2::ICoreWebView2Controller*>(
                      [this](HRESULT r, wv2::ICoreWebView2Controller* c) { return attach(r, c); });
              const HRESULT hr = env->CreateCoreWebView2Controller(hwnd(), on_controller);
              // Drops the creator's reference whether or not the call succeeded; while a callback
              // is pending, WebView2's own reference keeps the handler alive.
              on_controller->Release();
              return hr;
            });
    // The first null selects the installed runtime rather than a folder of our own; the second
    // leaves the environment options at their defaults.
    const HRESULT hr =
        create_environment(nullptr, spec_.storage_dir.wstring().c_str(), nullptr, on_environment);
    on_environment->Release();
    // The window already exists by now, so it is destroyed and forgotten before the error is
    // returned.
    if (FAILED(hr)) {
      DestroyWindow(h);
      set_hwnd(nullptr);
      *error = "the Microsoft Edge WebView2 Runtime is not installed (error " +
               std::to_string(static_cast<unsigned long>(hr)) + ")";
      return false;
    }
    ShowWindow(h, SW_SHOWNORMAL);
    UpdateWindow(h);
    return true;
  }

 private:
  // The runtime failed after the window opened: say so and offer the browser.
  HRESULT failed_late(HRESULT result) {
    // The notice shows the address up to its first '?', so "/?a=1" appears as "/"; without a '?'
    // find gives npos and the whole address is shown. open_external below gets it complete.
    show_notice(spec_.title, "The embedded browser could not start (HRESULT " +
                                 std::to_string(static_cast<unsigned long>(result)) +
                                 "). The UI is at " + spec_.url.substr(0, spec_.url.find('?')) +
                                 ".");
    if (spec_.open_external) spec_.open_external(spec_.url);
    return S_OK;
  }

  HRESULT attach(HRESULT result, wv2::ICoreWebView2Controller* controller) {
    if (FAILED(result) || !controller) return failed_late(result);
    if (!hwnd()) return S_OK;  // closed meanwhile
    // The controller is only lent for the length of the callback, hence the AddRef.
    // get_CoreWebView2 hands over a reference that is already ours, so view_ needs none; the
    // destructor releases both.
    controller_ = controller;
    controller_->AddRef();
    controller_->get_CoreWebView2(&view_);
    if (!view_) return failed_late(E_FAIL);
    // Any WM_SIZE that came before the controller existed was ignored, so the view gets its first
    // bounds here.
    resize();
    wv2::EventRegistrationToken token;
    auto* on_navigation =
        new Callback<wv2::ICoreWebView2NavigationStartingEventHandler, wv2::ICoreWebView2*,
                     wv2::ICoreWebView2NavigationStartingEventArgs*>(
            [this](wv2::ICoreWebView2*, wv2::ICoreWebView2NavigationStartingEventArgs* args) {
              LPWSTR uri = nullptr;
              args->get_Uri(&uri);
              const std::string address = take_uri(uri);
              if (!stays_in_view(spec_.url, address)) {
                args->put_Cancel(TRUE);
                if (spec_.open_external) spec_.open_external(address);
              }
              return S_OK;
            });
    // Both handlers are registered before the first Navigate below, so that navigation is checked
    // too. The token is overwritten by the second registration, as neither handler is ever
    // removed.
    view_->add_NavigationStarting(on_navigation, &token);
    on_navigation->Release();
    auto* on_new_window =
        new Callback<wv2::ICoreWebView2NewWindowRequestedEventHandler, wv2::ICoreWebView2*,
                     wv2::ICoreWebView2NewWindowRequestedEventArgs*>(
            [this](wv2::ICoreWebView2*, wv2::ICoreWebView2NewWindowRequestedEventArgs* args) {
              LPWSTR uri = nullptr;
              args->get_Uri(&uri);
              const std::string address = take_uri(uri);
              args->put_Handled(TRUE);  // one window: ours, or the default browser
              if (stays_in_view(spec_.url, address)) {
                // This raises NavigationStarting in turn, so the address passes the same test once
                // more.
                view_->Navigate(widen_utf8(address).c_str());
              } else if (spec_.open_external) {
                spec_.open_external(address);
              }
              return S_OK;
            });
    view_->add_NewWindowRequested(on_new_window, &token);
    on_new_window->Release();
    view_->Navigate(widen_utf8(spec_.url).c_str());
    return S_OK;
  }

  void resize() {
    if (!controller_) return;
    RECT bounds;
    GetClientRect(hwnd(), &bounds);
    controller_->put_Bounds(bounds);
  }

  static LRESULT CALLBACK window_proc(HWND h, UINT msg, WPARAM wparam, LPARAM lparam) {
    // The first message to carry the pointer given to CreateWindowExW. Messages that arrive
    // earlier find no object and go to DefWindowProcW, as does this one unless handle_common takes
    // it, because creation goes on only if the reply is TRUE.
    if (msg == WM_NCCREATE) {
      auto* create = reinterpret_cast<CREATESTRUCTW*>(lparam);
      SetWindowLongPtrW(h, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
    }
    auto* self = reinterpret_cast<WebView2Window*>(GetWindowLongPtrW(h, GWLP_USERDATA));
    if (self) {
      if (self->handle_common(msg, lparam)) return 0;
      if (msg == WM_SIZE) {
        self->resize();
        return 0;
      }
    }
    return DefWindowProcW(h, msg, wparam, lparam);
  }

  // A copy, because the handlers read it long after open_window has returned.
  WindowSpec spec_;
  std::unique_ptr<SharedLibrary> loader_;
  wv2::ICoreWebView2Controller* controller_ = nullptr;
  wv2::ICoreWebView2* view_ = nullptr;
};

}  // namespace

std::unique_ptr<MainLoop> open_window(const WindowSpec& spec, std::string* error) {
  auto window = std::make_unique<WebView2Window>(spec);
  // create writes its reason without a null test, so it gets a local string; the caller's error
  // may be null.
  std::string why;
  if (!window->create(&why)) {
    if (error) *error = why;
    return nullptr;
  }
  return window;
}

}  // namespace tavro::platform
