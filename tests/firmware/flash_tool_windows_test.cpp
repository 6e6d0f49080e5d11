// The Windows rules for the flashing tool's environment, as a table of starting
// environments and what the tool must get.
#include <gtest/gtest.h>

#include <map>

#include "platform/flash_tool.h"

namespace tavro::platform {
namespace {

// Checks which root folder and variables flash_tool_environment derives from a table of starting
// environments, then starts cmd.exe with such an environment to see it reach a real child. as_map
// makes the result searchable by exact spelling, so a row also fixes whether the name is Path or
// PATH. A map would hide a name that occurs twice, which is why the uniqueness check walks the
// list itself.
std::map<std::string, std::string> as_map(const Environment& env) {
  std::map<std::string, std::string> m;
  for (const auto& [n, v] : env) m[n] = v;
  return m;
}

// The folders expected ahead of the caller's own Path when the root is C:\Win. With no Path of its
// own, the environment gets exactly this string, without a trailing semicolon.
const char* kSystemPath =
    "C:\\Win\\System32;C:\\Win;C:\\Win\\System32\\Wbem;"
    "C:\\Win\\System32\\WindowsPowerShell\\v1.0;C:\\Win\\SysWOW64";

TEST(FlashToolEnvironment, WindowsRules) {
  // Given to each row as the home directory; the last row shows that it wins over a USERPROFILE
  // already set to another folder.
  const std::string home = "C:\\Users\\ana";
  const struct {
    const char* name;
    Environment own;
    std::string root;
    // Variables outside this subset are not compared, so a row names just what its rule is about.
    std::map<std::string, std::string> want;  // a subset of the result
  } cases[] = {
      {"PATHEXT without .EXE gets it in front",
       {{"SystemRoot", "C:\\Win"}, {"PATHEXT", ".COM;.BAT"}, {"Path", "C:\\Tools"}},
       "C:\\Win",
       {{"PATHEXT", ".EXE;.COM;.BAT"},
        {"Path", std::string(kSystemPath) + ";C:\\Tools"},
        {"WINDIR", "C:\\Win"},
        {"COMSPEC", "C:\\Win\\System32\\cmd.exe"}}},
      {"PATHEXT with .exe in any case is kept",
       {{"SystemRoot", "C:\\Win"}, {"PATHEXT", ".com;.exe"}},
       "C:\\Win",
       {{"PATHEXT", ".com;.exe"}, {"PATH", kSystemPath}}},
      {"missing PATHEXT gets the system's list",
       {{"SystemRoot", "C:\\Win"}},
       "C:\\Win",
       {{"PATHEXT", ".COM;.EXE;.BAT;.CMD;.VBS;.VBE;.JS;.JSE;.WSF;.WSH;.MSC"}}},
      {"missing SystemRoot falls back to WINDIR",
       {{"windir", "D:\\W"}, {"TEMP", "D:\\t"}},
       "D:\\W",
       {{"SystemRoot", "D:\\W"}, {"windir", "D:\\W"}, {"TEMP", "D:\\t"}, {"TMP", "D:\\t"}}},
      {"neither falls back to C:\\WINDOWS",
       {},
       "C:\\WINDOWS",
       {{"SystemRoot", "C:\\WINDOWS"}, {"COMSPEC", "C:\\WINDOWS\\System32\\cmd.exe"}}},
      {"missing TEMP is the system's Temp folder",
       {{"SystemRoot", "C:\\Win"}, {"TMP", "C:\\old"}},
       "C:\\Win",
       {{"TEMP", "C:\\Win\\Temp"}, {"TMP", "C:\\Win\\Temp"}}},
      {"profile folders come from the home directory",
       {{"SystemRoot", "C:\\Win"}, {"USERPROFILE", "C:\\elsewhere"}},
       "C:\\Win",
       {{"USERPROFILE", home}, {"LOCALAPPDATA", home + "\\AppData\\Local"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const FlashToolEnvironment got = flash_tool_environment(c.own, home);
    EXPECT_EQ(got.root, c.root);
    const auto env = as_map(got.environment);
    for (const auto& [name, value] : c.want) {
      auto it = env.find(name);
      ASSERT_NE(it, env.end()) << name;
      EXPECT_EQ(it->second, value) << name;
    }
    // Each name once, whatever its spelling.
    std::map<std::string, int> seen;
    // Windows ignores case in variable names, so windir and WINDIR side by side would be two
    // values for one variable. Names are compared in upper case; the cast is there because toupper
    // is undefined for negative char values.
    for (const auto& [n, v] : got.environment) {
      std::string upper = n;
      for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
      // The count starts at 0, so the first spelling gives 1 and a second one gives 2 and fails.
      EXPECT_EQ(++seen[upper], 1) << n;
    }
  }
}

TEST(FlashToolEnvironment, ToolStartsWithTheEnvironmentAndMergedOutput) {
  // cmd.exe started with the built environment shows what it got, on both streams.
  Environment own;
  // The inherited PATHEXT is dropped so that the value added below is the only one. It lacks .EXE,
  // so the child must print .EXE;.COM;.BAT.
  for (const auto& [n, v] : current_environment())
    if (n != "PATHEXT" && n != "PathExt") own.emplace_back(n, v);
  own.emplace_back("PATHEXT", ".COM;.BAT");
  const FlashToolEnvironment env = flash_tool_environment(own, user_home_directory());
  ChildOptions o;
  // echo keeps the space in front of the redirection, hence the trailing space in the expected
  // "to-stderr ".
  o.args = {"/c", "echo %PATHEXT%& echo to-stderr 1>&2"};
  o.environment = env.environment;
  // Without the merge the second line, written to stderr, would not be among the output lines.
  o.merge_stderr = true;
  o.search_path = true;
  const ProcessResult r = run_process("cmd.exe", o, std::chrono::seconds(30));
  ASSERT_EQ(r.error, "");
  ASSERT_EQ(r.exit_code, 0);
  ASSERT_EQ(r.lines.size(), 2u);
  EXPECT_EQ(r.lines[0], ".EXE;.COM;.BAT");
  EXPECT_EQ(r.lines[1], "to-stderr ");
}

}  // namespace
}  // namespace tavro::platform
