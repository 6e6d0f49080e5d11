// Programs started by Tavro start clean: no descriptor of Tavro's beyond standard input,
// output and error, an empty blocked-signal mask and default dispositions. A program that
// outlives Tavro must not keep its listening socket, or the next start finds "another
// instance".
#include <X11/Xatom.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <thread>

#include "../server/server_test_support.h"
#include "app/startup.h"
#include "platform/default_output.h"
#include "platform/process.h"
#include "platform/process_launcher.h"
#include "platform/signals.h"
#include "test_support.h"
#include "x_server.h"

namespace tavro::platform {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::wait_until;

// The value of one "Name:\t<hex>" line of /proc/<pid>/status.
unsigned long long status_mask(long pid, const std::string& name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind(name + ":", 0) == 0)
      return std::stoull(line.substr(name.size() + 1), nullptr, 16);
  return ~0ULL;
}

std::vector<int> open_fds(long pid) {
  std::vector<int> fds;
  for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd"))
    fds.push_back(std::stoi(e.path().filename().string()));
  std::sort(fds.begin(), fds.end());
  return fds;
}

// The descriptors of a program once it has settled: the same set seen for 200 ms in a row.
// Starting programs open and close their libraries and locale files; a single look can
// fall between two of those opens and miss a descriptor that is about to appear.
std::vector<int> settled_fds(long pid) {
  std::vector<int> last = open_fds(pid);
  int same = 0;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (same < 20 && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::vector<int> now = open_fds(pid);
    same = now == last ? same + 1 : 0;
    last = std::move(now);
  }
  return last;
}

bool is_sleep(long pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
  std::string comm;
  std::getline(in, comm);
  return comm == "sleep";
}

// Starts a program that writes its id to `pid_file` and becomes `sleep 30`; returns the
// object that keeps it (if any) so the test can end it.
using Starter = std::function<std::shared_ptr<void>(const fs::path& pid_file)>;

std::vector<std::string> pid_then_sleep(const fs::path& pid_file) {
  return {"-c", "echo $$ > '" + pid_file.string() + "'; exec sleep 30"};
}

struct Case {
  const char* name;
  Starter start;
};

const Case kStarters[] = {
    {"launcher",
     [](const fs::path& f) -> std::shared_ptr<void> {
       EXPECT_EQ(make_process_launcher()->start("sh -c \"echo \\$\\$ > '" + f.string() +
                                                "'; exec sleep 30\""),
                 "");
       return nullptr;
     }},
    {"child process",
     [](const fs::path& f) -> std::shared_ptr<void> {
       ChildOptions o;
       o.args = pid_then_sleep(f);
       std::string err;
       std::shared_ptr<ChildProcess> c = ChildProcess::start_with("/bin/sh", o, &err);
       EXPECT_TRUE(c) << err;
       return c;
     }},
    {"detached",
     [](const fs::path& f) -> std::shared_ptr<void> {
       ChildOptions o;
       o.args = pid_then_sleep(f);
       EXPECT_EQ(start_detached("/bin/sh", o), "");
       return nullptr;
     }},
    // A library's own spawn, as libdbus starts dbus-launch when SDL's start looks for a
    // session bus: fork, close the rest, exec, with no reset of the signals in between.
    {"library fork",
     [](const fs::path& f) -> std::shared_ptr<void> {
       const std::vector<std::string> args = pid_then_sleep(f);
       const pid_t pid = ::fork();
       if (pid == 0) {
         ::close_range(3, ~0U, 0);
         ::execl("/bin/sh", "sh", args[0].c_str(), args[1].c_str(), nullptr);
         ::_exit(127);
       }
       EXPECT_GT(pid, 0);
       // Reaped once ended, so the next case's look at /proc finds no zombie.
       return std::shared_ptr<void>(nullptr, [pid](void*) { ::waitpid(pid, nullptr, 0); });
     }},
};

TEST(ChildInheritance, StartedProgramsHoldNoDescriptorAndNoBlockedSignal) {
  // What a running Tavro has: an inheritable socket opened by someone, termination
  // signals blocked, SIGPIPE ignored.
  const int stray = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(stray, 3);
  block_termination_signals();
  ::signal(SIGPIPE, SIG_IGN);
  for (const Case& c : kStarters) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path pid_file = dir / "pid";
    std::shared_ptr<void> keep = c.start(pid_file);
    long pid = 0;
    ASSERT_TRUE(wait_until([&] {
      std::ifstream in(pid_file);
      return (in >> pid) && is_sleep(pid);
    }));
    EXPECT_EQ(settled_fds(pid), (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(status_mask(pid, "SigBlk"), 0u);
    // Signals 32 and 33 belong to the C library, which leaves them ignored across a spawn.
    EXPECT_EQ(status_mask(pid, "SigIgn") & 0x7fffffffULL, 0u);
    ::kill(static_cast<pid_t>(pid), SIGKILL);
  }
  ::close(stray);
}

TEST(ChildInheritance, NextStartServesWhileAProgramOfTheFirstStillRuns) {
  block_termination_signals();  // as main() does
  unsigned short port = 0;
  TempDir dir;
  const fs::path pid_file = dir / "pid";
  {
    RouteTable routes;
    testing::RunningServer first(routes);
    port = first.port();
    // A client connected while the program starts, as the UI would be.
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket client(io);
    client.connect({boost::asio::ip::make_address("127.0.0.1"), port});
    ASSERT_EQ(make_process_launcher()->start("sh -c \"echo \\$\\$ > '" + pid_file.string() +
                                             "'; exec sleep 30\""),
              "");
    ASSERT_TRUE(wait_until([&] {
      long pid = 0;
      std::ifstream in(pid_file);
      return (in >> pid) && is_sleep(pid);
    }));
  }
  long pid = 0;
  std::ifstream(pid_file) >> pid;
  EXPECT_FALSE(is_server_running("127.0.0.1", port)) << "the started program kept the port";
  RouteTable routes;
  ControlServer second(routes, ServerOptions{"127.0.0.1", port, {}});
  EXPECT_EQ(second.listen(), "");
  ::kill(static_cast<pid_t>(pid), SIGKILL);
}

// Where dbus-launch says it started a session bus for this user on an X display: the
// owner of this selection, whose _DBUS_SESSION_BUS_PID property holds the bus's id.
std::string session_bus_selection() {
  std::string machine;
  std::ifstream("/etc/machine-id") >> machine;
  if (machine.empty()) std::ifstream("/var/lib/dbus/machine-id") >> machine;
  const passwd* user = ::getpwuid(::getuid());
  return "_DBUS_SESSION_BUS_SELECTION_" + std::string(user ? user->pw_name : "") + "_" + machine;
}

long session_bus_pid(Display* d) {
  const Window owner =
      XGetSelectionOwner(d, XInternAtom(d, session_bus_selection().c_str(), False));
  if (owner == None) return 0;
  Atom type;
  int format;
  unsigned long items, after;
  unsigned char* data = nullptr;
  long pid = -1;  // a bus whose id cannot be read
  if (XGetWindowProperty(d, owner, XInternAtom(d, "_DBUS_SESSION_BUS_PID", False), 0, 1, False,
                         XA_CARDINAL, &type, &format, &items, &after, &data) == Success &&
      data && items == 1)
    pid = static_cast<long>(*reinterpret_cast<unsigned long*>(data));
  if (data) XFree(data);
  return pid;
}

// SDL's start looks for a session bus (libdbus), and libdbus starts one when there is none,
// putting the caller's mask back in the child: with Tavro's blocked mask, a bus nobody can
// end with SIGTERM, and the accessibility bus started through it later likewise.
TEST(ChildInheritance, NoSessionBusIsStartedFromTavrosProcess) {
  // The display server is the test's, started with no signal blocked (an earlier test in
  // this process may have blocked some), so that it ends on SIGTERM.
  sigset_t none;
  sigemptyset(&none);
  ::pthread_sigmask(SIG_SETMASK, &none, nullptr);
  testing::XvfbServer x;
  ASSERT_TRUE(x.ok());
  TempDir runtime;
  const std::string saved_display = std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "";
  ::setenv("DISPLAY", x.display().c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1);
  ::setenv("SDL_AUDIODRIVER", "dummy", 1);
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  block_termination_signals();  // as main() does, before any thread

  std::string error;
  auto output = open_default_output(&error);
  Display* d = XOpenDisplay(x.display().c_str());
  ASSERT_NE(d, nullptr);
  const long bus = session_bus_pid(d);
  XCloseDisplay(d);
  if (bus > 0) {
    ADD_FAILURE() << "a session bus was started, blocked mask " << std::hex
                  << status_mask(bus, "SigBlk");
    ::kill(static_cast<pid_t>(bus), SIGKILL);
  }
  EXPECT_EQ(bus, 0);
  output.reset();
  ::setenv("DISPLAY", saved_display.c_str(), 1);
}

}  // namespace
}  // namespace tavro::platform

namespace tavro::platform {
namespace {

TEST(ChildOptions, EnvironmentFolderMergedOutputAndExitCode) {
  testing::TempDir dir;
  ChildOptions o;
  o.args = {"-c", "echo \"$ONLY|$HOME|$(pwd)\"; echo to-stderr >&2; printf 'no line end'; exit 3"};
  o.environment = Environment{{"ONLY", "this"}};
  o.working_directory = dir.path();
  o.merge_stderr = true;
  const ProcessResult r = run_process("/bin/sh", o, std::chrono::seconds(10));
  ASSERT_EQ(r.error, "");
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.lines, (std::vector<std::string>{"this||" + fs::canonical(dir.path()).string(),
                                               "to-stderr", "no line end"}));
}

TEST(ChildOptions, StandardErrorToANewFileOnly) {
  testing::TempDir dir;
  ChildOptions o;
  o.args = {"-c", "echo out; echo err >&2"};
  o.stderr_file = dir / "err.txt";
  const ProcessResult r = run_process("/bin/sh", o, std::chrono::seconds(10));
  ASSERT_EQ(r.error, "");
  EXPECT_EQ(r.lines, std::vector<std::string>{"out"});
  EXPECT_EQ(testing::read_file(dir / "err.txt"), "err\n");
  EXPECT_EQ(fs::status(dir / "err.txt").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  // An existing file (or a link planted in its place) is not written through.
  testing::write_file(dir / "target.txt", "keep");
  fs::create_symlink(dir / "target.txt", dir / "link.txt");
  for (const char* name : {"err.txt", "link.txt"}) {
    o.stderr_file = dir / name;
    EXPECT_NE(run_process("/bin/sh", o, std::chrono::seconds(10)).error, "") << name;
  }
  EXPECT_EQ(testing::read_file(dir / "target.txt"), "keep");
}

TEST(ChildOptions, TimeLimitEndsTheChildAndSearchFindsBareNames) {
  ChildOptions o;
  o.args = {"30"};
  o.search_path = true;
  const auto start = std::chrono::steady_clock::now();
  const ProcessResult r = run_process("sleep", o, std::chrono::milliseconds(200));
  EXPECT_EQ(r.error, "");
  EXPECT_TRUE(r.timed_out);
  EXPECT_FALSE(r.exit_code);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));

  o.search_path = false;
  EXPECT_NE(run_process("sleep", o, std::chrono::seconds(1)).error, "");
  EXPECT_NE(start_detached("/nonexistent/tool", {}), "");
}

}  // namespace
}  // namespace tavro::platform
