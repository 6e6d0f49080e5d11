// Serial ports this user may not open: advice only for a port that refuses this user, naming
// the group that owns it; none for a port that opens or is missing.
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/serial_ports.h"
#include "test_support.h"

namespace tavro::platform {
namespace {
namespace fs = std::filesystem;

// The advice as the user "nobody" sees it when this test runs as root (root may open
// anything), else as this user.
std::string advice_for(const fs::path& port) {
  if (::geteuid() != 0) return serial_permission_advice(port.string());
  int fds[2];
  if (::pipe(fds) != 0) return "pipe failed";
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(fds[0]);
    if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) _exit(2);
    const std::string text = serial_permission_advice(port.string());
    if (::write(fds[1], text.data(), text.size()) < 0) _exit(3);
    _exit(0);
  }
  ::close(fds[1]);
  std::string out;
  char buf[512];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;)
    out.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? out : "the child failed";
}

TEST(SerialAccessLinuxTest, AdviceOnlyForAPortThatRefusesThisUser) {
  testing::TempDir dir;
  fs::permissions(dir.path(), fs::perms::all);  // reachable for "nobody"
  const fs::path refused = dir / "ttyUSB0";
  const fs::path open = dir / "ttyUSB1";
  testing::write_file(refused, "");
  testing::write_file(open, "");
  // The refused port: owned by a group, readable and writable by its members only.
  const group* dialout = ::getgrnam("dialout");
  const gid_t gid = ::geteuid() == 0 && dialout ? dialout->gr_gid : ::getegid();
  ASSERT_EQ(::chown(refused.c_str(), static_cast<uid_t>(-1), gid), 0);
  ASSERT_EQ(::chmod(refused.c_str(), ::geteuid() == 0 ? 0660 : 0), 0);
  ASSERT_EQ(::chmod(open.c_str(), 0666), 0);
  const group* owner = ::getgrgid(gid);
  ASSERT_NE(owner, nullptr);

  EXPECT_EQ(advice_for(refused), serial_permission_advice_text(refused.string(), owner->gr_name));
  EXPECT_EQ(advice_for(open), "");
  EXPECT_EQ(advice_for(dir / "ttyUSB9"), "");

  const std::string text = serial_permission_advice_text("/dev/ttyUSB0", "dialout");
  EXPECT_NE(text.find("/dev/ttyUSB0"), std::string::npos) << text;
  EXPECT_NE(text.find("udev rule"), std::string::npos) << text;
  EXPECT_NE(text.find("usermod -aG dialout"), std::string::npos) << text;
  EXPECT_EQ(serial_permission_advice_text("/dev/ttyUSB0", "").find("group"), std::string::npos);
}

}  // namespace
}  // namespace tavro::platform
