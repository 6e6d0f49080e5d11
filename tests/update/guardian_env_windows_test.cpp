// The guardian's environment on Windows: exactly seven variables, this process's values
// where it has them, the fixed fallbacks where it has not.
#include <windows.h>

#include <gtest/gtest.h>

#include "platform/update_host.h"

namespace tavro {
namespace {

TEST(GuardianEnvironment, SevenVariablesWithTheirFallbacks) {
  SetEnvironmentVariableW(L"SystemRoot", nullptr);
  SetEnvironmentVariableW(L"SYSTEMDRIVE", L"D:");
  SetEnvironmentVariableW(L"TEMP", nullptr);
  SetEnvironmentVariableW(L"TMP", L"D:\\T\u010Cmp");
  SetEnvironmentVariableW(L"APPDATA", L"D:\\Users\\O'Neil\\AppData\\Roaming");
  SetEnvironmentVariableW(L"USERPROFILE", L"D:\\Users\\O'Neil");
  SetEnvironmentVariableW(L"TAVRO_NOT_PASSED_ON", L"x");
  const std::vector<std::string> expected = {
      "APPDATA=D:\\Users\\O'Neil\\AppData\\Roaming",
      "PATH=C:\\Windows\\system32;C:\\Windows;C:\\Windows\\System32\\WindowsPowerShell\\v1.0",
      "SYSTEMDRIVE=D:",
      "SYSTEMROOT=C:\\Windows",
      "TEMP=",
      "TMP=D:\\T\xC4\x8Cmp",
      "USERPROFILE=D:\\Users\\O'Neil",
  };
  EXPECT_EQ(platform::guardian_environment(), expected);
}

// A user named "Jiří" has a TEMP outside the ANSI code page: the script goes there, whole.
TEST(GuardianEnvironment, TheScriptFolderIsTempReadInFull) {
  wchar_t saved[MAX_PATH] = {0};
  GetEnvironmentVariableW(L"TEMP", saved, MAX_PATH);
  const std::wstring temp = L"C:\\Users\\Ji\u0159\u00ed [2] O'Neil\\AppData\\Local\\Temp";
  SetEnvironmentVariableW(L"TEMP", temp.c_str());
  EXPECT_EQ(platform::guardian_temp_dir().wstring(), temp);
  SetEnvironmentVariableW(L"TEMP", saved[0] ? saved : nullptr);
}

}  // namespace
}  // namespace tavro
