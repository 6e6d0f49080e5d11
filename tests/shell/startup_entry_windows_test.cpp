// POST /api/create_startup on Windows: the script in the Startup folder of APPDATA.
#include <gtest/gtest.h>

#include <cstdlib>

#include "shell/startup_entry.h"
#include "test_support.h"

namespace tavro {
namespace {
namespace fs = std::filesystem;
using testing::TempDir;

HttpResponse call(RouteTable& routes) {
  HttpRequest request{"POST", "/api/create_startup", "", {}, "", ""};
  HttpHandler handler;
  EXPECT_EQ(routes.find(request, &handler), RouteTable::Match::kFound);
  return handler(request);
}

// The script as the Windows Script Host reads it: UTF-16 LE after its byte-order mark.
std::string utf16le(const std::wstring& text) {
  std::string out = "\xFF\xFE";
  for (wchar_t c : text) {
    out += static_cast<char>(c & 0xFF);
    out += static_cast<char>((c >> 8) & 0xFF);
  }
  return out;
}

TEST(StartupScript, LandsInTheStartupFolderCharacterForCharacter) {
  TempDir dir;
  const fs::path appdata = dir / "Roaming";
  _putenv_s("APPDATA", appdata.string().c_str());
  const fs::path folder = appdata / "Microsoft" / "Windows" / "Start Menu" / "Programs" / "Startup";
  testing::write_file(folder / "pultaro_startup.bat", "@echo old");
  RouteTable routes;
  register_startup_entry_route(routes,
                               [] { return fs::path(R"(C:\Program Files\Tavro App\Tavro.exe)"); });

  const HttpResponse r = call(routes);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(
      Json::parse(r.body),
      (Json{{"success", true}, {"message", "Hidden startup script (.vbs) successfully created."}}));
  const std::string expected = utf16le(
      LR"(CreateObject("Wscript.Shell").Run """" & "C:\Program Files\Tavro App\Tavro.exe" & """ --hidden", 0, False)");
  EXPECT_EQ(testing::read_file(folder / "pultaro_startup.vbs"), expected);
  EXPECT_FALSE(fs::exists(folder / "pultaro_startup.bat"));

  EXPECT_EQ(call(routes).status, 200);
  EXPECT_EQ(testing::read_file(folder / "pultaro_startup.vbs"), expected);
  EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);

  // A path outside the ANSI code page, with brackets and a quote, comes through whole.
  RouteTable jiri;
  const fs::path odd = fs::path(L"C:\\Users\\Ji\u0159\u00ed [2] O'Neil\\Tavro.exe");
  register_startup_entry_route(jiri, [odd] { return odd; });
  EXPECT_EQ(call(jiri).status, 200);
  EXPECT_EQ(testing::read_file(folder / "pultaro_startup.vbs"),
            utf16le(LR"(CreateObject("Wscript.Shell").Run """" & ")" + odd.wstring() +
                    LR"(" & """ --hidden", 0, False)"));

  // Without APPDATA the route fails before writing: the generic error answer.
  _putenv_s("APPDATA", "");
  EXPECT_THROW(call(routes), std::exception);
}

}  // namespace
}  // namespace tavro
