// Windows: the few WebView2 COM interfaces the window calls, declared from the documented
// ABI (MinGW ships no WebView2 header). Every interface lists its methods in vtable order;
// methods the window never calls keep their slot under a placeholder name.
#pragma once

#include <windows.h>
// after windows.h
#include <unknwn.h>

namespace tavro::platform::wv2 {

// Gives C++ callers the binary layout needed to start a WebView2 browser and steer its navigation.
// The work runs through callbacks: the loader function delivers an environment to one handler, the
// environment delivers a controller to another, and the controller hands out the web view that
// navigates and raises events. The host implements the handler interfaces, while WebView2
// implements the others. Calls are resolved by position in the vtable, so inserting, removing or
// reordering a method silently redirects the ones after it.
struct ICoreWebView2;
struct ICoreWebView2Controller;
struct ICoreWebView2Environment;

// Filled in by an add_ call to identify that registration; the matching remove call would take it
// back.
struct EventRegistrationToken {
  INT64 value;
};

// The host implements this, and no interface ID is attached here, so its QueryInterface must bring
// its own. Check result before using env, and call AddRef on env to keep it after Invoke returns,
// since the pointer is only lent.
struct ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Invoke(HRESULT result, ICoreWebView2Environment* env) = 0;
};

// The same rules hold as for the environment handler: the controller must be given an AddRef
// inside Invoke if it is to outlive the call.
struct ICoreWebView2CreateCoreWebView2ControllerCompletedHandler : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Invoke(HRESULT result, ICoreWebView2Controller* controller) = 0;
};

// Counting the three IUnknown methods as 0 to 2, get_Uri is entry 3 and put_Cancel entry 8. The
// string from get_Uri belongs to the caller, who frees it with CoTaskMemFree.
struct ICoreWebView2NavigationStartingEventArgs : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_IsUserInitiated(BOOL*) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_IsRedirected(BOOL*) = 0;
  // The headers interface is not declared here; a void** has the same size as the real parameter,
  // so the signature still fits.
  virtual HRESULT STDMETHODCALLTYPE get_RequestHeaders(void**) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Cancel(BOOL*) = 0;
  // Takes effect when set to TRUE while the event handler is running; the navigation is then
  // dropped.
  virtual HRESULT STDMETHODCALLTYPE put_Cancel(BOOL cancel) = 0;
};

// The list can stop after put_Handled because calls count from the start of the vtable, so leaving
// out later methods moves nothing. That holds only for interfaces the host calls; one it
// implements must be complete.
struct ICoreWebView2NewWindowRequestedEventArgs : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_NewWindow(ICoreWebView2*) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_NewWindow(ICoreWebView2**) = 0;
  // TRUE tells WebView2 that the host has dealt with the request, so it opens no window of its
  // own.
  virtual HRESULT STDMETHODCALLTYPE put_Handled(BOOL handled) = 0;
};

// Invoke runs before the navigation goes ahead, which is what makes cancelling through args
// possible.
struct ICoreWebView2NavigationStartingEventHandler : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Invoke(ICoreWebView2* sender,
                                           ICoreWebView2NavigationStartingEventArgs* args) = 0;
};

struct ICoreWebView2NewWindowRequestedEventHandler : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Invoke(ICoreWebView2* sender,
                                           ICoreWebView2NewWindowRequestedEventArgs* args) = 0;
};

// Creation is asynchronous: the call returns at once and the handler is invoked later through the
// calling thread's message loop, so that thread must keep pumping messages.
struct ICoreWebView2Environment : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE CreateCoreWebView2Controller(
      HWND parent, ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* handler) = 0;
};

// Ties the web view to its parent window. With IUnknown at 0 to 2, put_IsVisible is entry 4,
// put_Bounds 6, Close 24 and get_CoreWebView2 25; the slot_ entries exist to keep those numbers
// right.
struct ICoreWebView2Controller : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE get_IsVisible(BOOL*) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_IsVisible(BOOL visible) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Bounds(RECT*) = 0;
  // The rectangle is in the parent's client coordinates and does not follow the parent's size, so
  // it must be set again after a resize.
  virtual HRESULT STDMETHODCALLTYPE put_Bounds(RECT bounds) = 0;
  // Placeholders have no parameters and must not be called as they stand. To use one, give it its
  // real name and signature in the same position.
  virtual HRESULT STDMETHODCALLTYPE slot_get_ZoomFactor() = 0;
  virtual HRESULT STDMETHODCALLTYPE slot_put_ZoomFactor() = 0;
  virtual HRESULT STDMETHODCALLTYPE slot_add_ZoomFactorChanged() = 0;
  virtual HRESULT STDMETHODCALLTYPE slot_remove_ZoomFactorChanged() = 0;
  virtual HRESULT STDMETHODCALLTYPE slot_SetBoundsAndZoomFactor() = 0;
  virtual HRESULT STDMETHODCALLTYPE slot_MoveFocus() = 0;
  virtual HRESULT STDMETHODCALLTYPE slot_add_MoveFocusRequested() = 0;
  virtual HRESULT STDMETHODCALLTYPE slot_remove_MoveFocusRequested() = 0;
  virtual HRESULT STDMETHODCALLTYPE slot_add_GotFocus() = 0;
  virtual HRESULT STDMETHODCALLTYPE slot_remove_GotFocus() = 0;
  virtual HRESULT STDMETHODCALLTYPE slot_add_LostFocus() = 0;
  virtual HRESULT STDMETHODCALLTYPE slot_remove_LostFocus() = 0;
  virtual HRESULT STDMETHODCALLTYPE slot_add_AcceleratorKeyPressed() = 0;
  virtual HRESULT STDMETHODCALLTYPE slot_remove_AcceleratorKeyPressed() = 0;
  virtual HRESULT STDMETHODCALLTYPE slot_get_ParentWindow() = 0;
  virtual HRESULT STDMETHODCALLTYPE slot_put_ParentWindow() = 0;
  virtual HRESULT STDMETHODCALLTYPE slot_NotifyParentWindowPositionChanged() = 0;
  virtual HRESULT STDMETHODCALLTYPE Close() = 0;
  // The caller receives its own reference and must release it.
  virtual HRESULT STDMETHODCALLTYPE get_CoreWebView2(ICoreWebView2** webview) = 0;
};

struct ICoreWebView2 : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE slot_get_Settings() = 0;
  virtual HRESULT STDMETHODCALLTYPE slot_get_Source() = 0;
  // Success means that the navigation was started, not that the page has loaded.
  virtual HRESULT STDMETHODCALLTYPE Navigate(LPCWSTR uri) = 0;
  virtual HRESULT STDMETHODCALLTYPE slot_NavigateToString() = 0;
  virtual HRESULT STDMETHODCALLTYPE add_NavigationStarting(
      ICoreWebView2NavigationStartingEventHandler* handler, EventRegistrationToken* token) = 0;
  virtual HRESULT STDMETHODCALLTYPE slot_remove_NavigationStarting() = 0;
  // ContentLoading, SourceChanged, HistoryChanged, NavigationCompleted,
  // FrameNavigationStarting, FrameNavigationCompleted, ScriptDialogOpening,
  // PermissionRequested, ProcessFailed: add and remove each.
  virtual HRESULT STDMETHODCALLTYPE slot_08() = 0;
  // The number in a slot name is not its vtable index: slot_08 is entry 9 and this one entry 10.
  // The nine events above take two entries each, 18 in total, which ends at slot_25.
  virtual HRESULT STDMETHODCALLTYPE slot_09() = 0;
  virtual HRESULT STDMETHODCALLTYPE slot_10() = 0;
  virtual HRESULT STDMETHODCALLTYPE slot_11() = 0;
  virtual HRESULT STDMETHODCALLTYPE slot_12() = 0;
  virtual HRESULT STDMETHODCALLTYPE slot_13() = 0;
  virtual HRESULT STDMETHODCALLTYPE slot_14() = 0;
  virtual HRESULT STDMETHODCALLTYPE slot_15() = 0;
  virtual HRESULT STDMETHODCALLTYPE slot_16() = 0;
  virtual HRESULT STDMETHODCALLTYPE slot_17() = 0;
  virtual HRESULT STDMETHODCALLTYPE slot_18() = 0;
  virtual HRESULT STDMETHODCALLTYPE slot_19() = 0;
  virtual HRESULT STDMETHODCALLTYPE slot_20() = 0;
  virtual HRESULT STDMETHODCALLTYPE slot_21() = 0;
  virtual HRESULT STDMETHODCALLTYPE slot_22() = 0;
  virtual HRESULT STDMETHODCALLTYPE slot_23() = 0;
  virtual HRESULT STDMETHODCALLTYPE slot_24() = 0;
  virtual HRESULT STDMETHODCALLTYPE slot_25() = 0;
  // AddScriptToExecuteOnDocumentCreated, RemoveScriptToExecuteOnDocumentCreated,
  // ExecuteScript, CapturePreview, Reload, PostWebMessageAsJson, PostWebMessageAsString,
  // add/remove_WebMessageReceived, CallDevToolsProtocolMethod, get_BrowserProcessId,
  // get_CanGoBack, get_CanGoForward, GoBack, GoForward, GetDevToolsProtocolEventReceiver,
  // Stop.
  virtual HRESULT STDMETHODCALLTYPE slot_26() = 0;
  virtual HRESULT STDMETHODCALLTYPE slot_27() = 0;
  virtual HRESULT STDMETHODCALLTYPE slot_28() = 0;
  virtual HRESULT STDMETHODCALLTYPE slot_29() = 0;
  virtual HRESULT STDMETHODCALLTYPE slot_30() = 0;
  virtual HRESULT STDMETHODCALLTYPE slot_31() = 0;
  virtual HRESULT STDMETHODCALLTYPE slot_32() = 0;
  virtual HRESULT STDMETHODCALLTYPE slot_33() = 0;
  virtual HRESULT STDMETHODCALLTYPE slot_34() = 0;
  virtual HRESULT STDMETHODCALLTYPE slot_35() = 0;
  virtual HRESULT STDMETHODCALLTYPE slot_36() = 0;
  virtual HRESULT STDMETHODCALLTYPE slot_37() = 0;
  virtual HRESULT STDMETHODCALLTYPE slot_38() = 0;
  virtual HRESULT STDMETHODCALLTYPE slot_39() = 0;
  virtual HRESULT STDMETHODCALLTYPE slot_40() = 0;
  virtual HRESULT STDMETHODCALLTYPE slot_41() = 0;
  virtual HRESULT STDMETHODCALLTYPE slot_42() = 0;
  // The 17 methods from slot_26 to slot_42 fill entries 27 to 43, which puts this one at 44. A
  // single entry too many or too few above would make the call land on a different method.
  virtual HRESULT STDMETHODCALLTYPE add_NewWindowRequested(
      ICoreWebView2NewWindowRequestedEventHandler* handler, EventRegistrationToken* token) = 0;
};

// WebView2Loader.dll's entry point.
using CreateEnvironmentFn = HRESULT(STDMETHODCALLTYPE*)(
    PCWSTR browser_folder, PCWSTR user_data_folder, void* options,
    ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler);

}  // namespace tavro::platform::wv2
