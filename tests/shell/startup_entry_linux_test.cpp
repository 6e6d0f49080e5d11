// POST /api/create_startup on Linux: the XDG autostart entry and its Exec line.
#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>

#include "shell/startup_entry.h"
#include "test_support.h"

namespace tavro {
namespace {
namespace fs = std::filesystem;
using testing::TempDir;

// The Exec key's arguments as a desktop reads them: the string escapes of the value first,
// then the field codes (%% for a literal percent sign), then the quoting of the Exec key.
std::vector<std::string> parse_exec(const std::string& value) {
  std::string unescaped;
  for (size_t i = 0; i < value.size(); ++i) {
    if (value[i] == '\\' && i + 1 < value.size()) {
      const char c = value[++i];
      unescaped += c == 's' ? ' ' : c == 'n' ? '\n' : c == 't' ? '\t' : c == 'r' ? '\r' : c;
    } else {
      unescaped += value[i];
    }
  }
  // Field codes are expanded over the whole line, quoted parts included: %% is a percent.
  for (size_t at = unescaped.find("%%"); at != std::string::npos;
       at = unescaped.find("%%", at + 1)) {
    unescaped.erase(at, 1);
  }
  std::vector<std::string> args;
  std::string cur;
  bool in_arg = false, quoted = false;
  for (size_t i = 0; i < unescaped.size(); ++i) {
    const char c = unescaped[i];
    if (quoted) {
      if (c == '\\' && i + 1 < unescaped.size())
        cur += unescaped[++i];
      else if (c == '"')
        quoted = false;
      else
        cur += c;
    } else if (c == '"') {
      quoted = in_arg = true;
    } else if (c == ' ') {
      if (in_arg) args.push_back(cur);
      cur.clear();
      in_arg = false;
    } else {
      cur += c;
      in_arg = true;
    }
  }
  if (in_arg) args.push_back(cur);
  return args;
}

std::string key(const std::string& content, const std::string& name) {
  std::istringstream in(content);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(name + "=", 0) == 0) return line.substr(name.size() + 1);
  }
  return {};
}

class StartupEntryTest : public ::testing::Test {
 protected:
  StartupEntryTest() {
    setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
    register_startup_entry_route(routes, [this] { return exe; });
  }
  ~StartupEntryTest() override { unsetenv("XDG_CONFIG_HOME"); }

  HttpResponse call() {
    HttpRequest request{"POST", "/api/create_startup", "", {}, "", ""};
    HttpHandler handler;
    EXPECT_EQ(routes.find(request, &handler), RouteTable::Match::kFound);
    return handler(request);
  }

  TempDir dir;
  fs::path exe = "/opt/tavro/bin/tavro";
  RouteTable routes;
  fs::path entry() const { return dir / "config" / "autostart" / "tavro.desktop"; }
};

TEST_F(StartupEntryTest, WritesOneEntryThatStartsThisExecutableHidden) {
  const HttpResponse first = call();
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(Json::parse(first.body),
            (Json{{"success", true},
                  {"message", "Hidden startup entry (tavro.desktop) successfully created."}}));
  const std::string content = testing::read_file(entry());
  EXPECT_EQ(content.rfind("[Desktop Entry]\n", 0), 0u);
  EXPECT_EQ(key(content, "Type"), "Application");
  EXPECT_EQ(parse_exec(key(content, "Exec")), (std::vector<std::string>{exe.string(), "--hidden"}));

  EXPECT_EQ(call().status, 200);  // a second call rewrites the same file
  EXPECT_EQ(testing::read_file(entry()), content);
  EXPECT_EQ(std::distance(fs::directory_iterator(entry().parent_path()), fs::directory_iterator()),
            1);
}

TEST_F(StartupEntryTest, ExecLineKeepsAwkwardPathsIntact) {
  for (const char* path : {"/home/a b/My Apps/tavro", "/home/o'neil/\"quoted\"/tavro",
                           "/srv/back\\slash/$HOME/`x`/100%/tavro", "/tmp/tab\there/tavro"}) {
    exe = path;
    ASSERT_EQ(call().status, 200) << path;
    const std::string exec = key(testing::read_file(entry()), "Exec");
    EXPECT_EQ(parse_exec(exec), (std::vector<std::string>{path, "--hidden"})) << exec;
  }
}

TEST_F(StartupEntryTest, FailuresAnswerAsTheRouteSays) {
  // A folder that cannot be made is left to the generic error answer.
  testing::write_file(dir / "config" / "autostart", "a file, not a folder");
  EXPECT_THROW(call(), std::exception);
  fs::remove(dir / "config" / "autostart");
  // A failed write answers success false with status 500.
  fs::create_directories(entry());
  const HttpResponse r = call();
  EXPECT_EQ(r.status, 500);
  const Json body = Json::parse(r.body);
  EXPECT_EQ(body["success"], false);
  EXPECT_FALSE(body["error"].get<std::string>().empty());
}

TEST_F(StartupEntryTest, HomeFallbackAndNoHomeAtAll) {
  unsetenv("XDG_CONFIG_HOME");
  const std::string home = std::getenv("HOME") ? std::getenv("HOME") : "";
  setenv("HOME", (dir / "home").c_str(), 1);
  EXPECT_EQ(call().status, 200);
  EXPECT_TRUE(fs::exists(dir / "home" / ".config" / "autostart" / "tavro.desktop"));
  unsetenv("HOME");
  EXPECT_THROW(call(), std::exception);
  if (!home.empty()) setenv("HOME", home.c_str(), 1);
}

}  // namespace
}  // namespace tavro
