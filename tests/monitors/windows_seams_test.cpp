// The Windows seams as wine (or Windows) offers them: process names of windows, the visible
// windows, CPU and memory, and the media query failing cleanly when there is no media
// session manager or no session.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>

#include "platform/app_windows.h"
#include "platform/media_session.h"
#include "platform/system_load.h"

namespace tavro {
namespace {

std::string own_exe_name() {
  wchar_t path[MAX_PATH];
  const DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
  std::wstring w(path, n);
  w = w.substr(w.find_last_of(L"\\/") + 1);
  return std::string(w.begin(), w.end());  // the test's name is plain ASCII
}

HWND make_window(const wchar_t* title, bool visible) {
  WNDCLASSW wc{};
  wc.lpfnWndProc = DefWindowProcW;
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.lpszClassName = L"TavroSeamTest";
  RegisterClassW(&wc);
  HWND w = CreateWindowExW(0, L"TavroSeamTest", title, WS_OVERLAPPEDWINDOW, 10, 10, 200, 100,
                           nullptr, nullptr, wc.hInstance, nullptr);
  if (visible) ShowWindow(w, SW_SHOW);
  return w;
}

TEST(WindowsSeams, TheForegroundWindowNamesItsProcess) {
  // Wine without a display still has its desktop window (explorer.exe) in front.
  const platform::ActiveProcess p = platform::make_app_windows()->active_window_process();
  EXPECT_NE(p.kind, platform::ActiveProcess::Kind::kFailed) << p.error;
  if (p.kind == platform::ActiveProcess::Kind::kFound) {
    EXPECT_EQ(p.name.find_first_of("\\/"), std::string::npos) << p.name;
    EXPECT_EQ(p.name.substr(p.name.size() - 4), ".exe") << p.name;
  }
}

TEST(WindowsSeams, VisibleTitledWindowsCountMinimisedOnesToo) {
  auto windows = platform::make_app_windows();
  const std::string me = own_exe_name();
  auto listed = [&] {
    const platform::WindowApps apps = windows->running_apps();
    EXPECT_TRUE(apps.ok) << apps.error;
    EXPECT_TRUE(std::is_sorted(apps.names.begin(), apps.names.end()));
    EXPECT_EQ(std::adjacent_find(apps.names.begin(), apps.names.end()), apps.names.end());
    return std::count(apps.names.begin(), apps.names.end(), me);
  };
  EXPECT_EQ(listed(), 0);
  HWND hidden = make_window(L"Hidden one", false);
  if (!hidden) GTEST_SKIP() << "no windows can be made here (wine without a display)";
  HWND untitled = make_window(L"", true);
  EXPECT_EQ(listed(), 0);  // neither a hidden window nor one without a title counts

  HWND shown = make_window(L"Tavro seam test", true);
  EXPECT_EQ(listed(), 1);
  ShowWindow(shown, SW_MINIMIZE);
  EXPECT_EQ(listed(), 1);

  ShowWindow(shown, SW_RESTORE);
  SetForegroundWindow(shown);
  const platform::ActiveProcess p = windows->active_window_process();
  if (GetForegroundWindow() == shown) {
    EXPECT_EQ(p.name, me);
  }
  for (HWND w : {hidden, untitled, shown}) DestroyWindow(w);
}

TEST(WindowsSeams, LoadCountersAdvanceAndMemoryIsRead) {
  std::string err;
  const auto a = platform::read_cpu_times(&err);
  ASSERT_TRUE(a) << err;
  Sleep(50);
  const auto b = platform::read_cpu_times(&err);
  ASSERT_TRUE(b) << err;
  EXPECT_GE(b->total, a->total);
  EXPECT_LE(b->busy, b->total);
  const auto m = platform::read_memory_use(&err);
  ASSERT_TRUE(m) << err;
  EXPECT_GT(m->total, 0u);
  EXPECT_LE(m->available, m->total);
}

TEST(WindowsSeams, TheMediaQueryGivesEmptyValuesWhenThereIsNothingToAsk) {
  auto media = platform::make_media_sessions();
  for (int i = 0; i < 2; ++i) {  // the second query reuses what the first set up
    const platform::MediaInfo info = media->current();
    EXPECT_TRUE(info.title.empty() && info.artist.empty()) << info.title << " / " << info.artist;
  }
}

}  // namespace
}  // namespace tavro
