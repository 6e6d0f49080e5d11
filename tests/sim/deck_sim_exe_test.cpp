// tavro-deck-sim as the controller sees it: the first stdout line, the registration file,
// the pseudo-terminal (paced and unpaced), the control interface, and a clean exit.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "test_support.h"

// Starts the simulator as a child process and checks it purely from outside. DeckProcess spawns it
// with temporary flash and registry directories and keeps the read end of its stdout. The JSON on
// the first stdout line names the pseudo-terminal and the HTTP port, so first_line() comes before
// open_port(), and open_port() before any port reading or writing. The tests then send serial
// commands and HTTP requests to the same child and compare both views, ending with terminate() for
// the exit status.
extern char** environ;

namespace tavro::testing {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

struct HttpResult {
  int status = 0;
  std::string body;
};

// Sends one request per connection. "Connection: close" lets the end of the stream mark the end of
// the response, so Content-Length is never parsed. Status stays 0 when the connection fails or the
// response has no complete header.
HttpResult http(int port, const std::string& method, const std::string& path,
                const std::string& body = "") {
  HttpResult r;
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return r;
  }
  std::string req =
      method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" +
      "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
      "\r\n\r\n" + body;
  ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  std::string resp;
  char buf[65536];
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) resp.append(buf, static_cast<size_t>(n));
  ::close(fd);
  size_t head_end = resp.find("\r\n\r\n");
  if (resp.size() < 12 || head_end == std::string::npos) return r;
  // In "HTTP/1.1 200 OK" the code fills characters 9 to 11, hence the minimum of 12 bytes above.
  r.status = std::stoi(resp.substr(9, 3));
  r.body = resp.substr(head_end + 4);
  return r;
}

// A running tavro-deck-sim.
class DeckProcess {
 public:
  explicit DeckProcess(std::vector<std::string> extra) {
    std::vector<std::string> args = {DECK_SIM_EXE, "--flash-dir", (dir_ / "flash").string(),
                                     "--registry-dir", (dir_ / "registry").string()};
    args.insert(args.end(), extra.begin(), extra.end());
    // The pointers refer into the strings of args, so args must not grow after this point.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int out[2];
    EXPECT_EQ(::pipe(out), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The child writes its stdout into the pipe. The parent closes its own write end after the
    // spawn; otherwise first_line() would never see end of file when the child exits.
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    EXPECT_EQ(posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    stdout_ = out[0];
  }

  ~DeckProcess() {
    if (pty_ >= 0) ::close(pty_);
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (stdout_ >= 0) ::close(stdout_);
  }

  // The first stdout line, read with a timeout.
  std::string first_line() {
    // Reads byte by byte so nothing after the newline is consumed. End of file or the deadline
    // returns whatever has arrived, which is "" for a silent child.
    std::string line;
    auto deadline = std::chrono::steady_clock::now() + 10s;
    char c;
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{stdout_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      if (::read(stdout_, &c, 1) != 1) break;
      if (c == '\n') return line;
      line += c;
    }
    return line;
  }

  bool open_port(const std::string& port) {
    // O_NONBLOCK makes a write to a full terminal return at once, so the deadline in write_port()
    // holds. O_NOCTTY keeps the terminal from becoming the test's controlling one.
    pty_ = ::open(port.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (pty_ < 0) return false;
    termios t{};
    tcgetattr(pty_, &t);
    // Raw mode turns off echo and line-ending translation, which would alter the "\r\n" the tests
    // match on.
    cfmakeraw(&t);
    tcsetattr(pty_, TCSANOW, &t);
    tcflush(pty_, TCIOFLUSH);
    return true;
  }

  void write_port(const std::string& s) {
    size_t at = 0;
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (at < s.size() && std::chrono::steady_clock::now() < deadline) {
      // A write may take only part of the data; `at` moves on by what was accepted, and a refused
      // write waits up to 20 ms for room.
      ssize_t n = ::write(pty_, s.data() + at, s.size() - at);
      if (n > 0) {
        at += static_cast<size_t>(n);
      } else {
        pollfd p{pty_, POLLOUT, 0};
        ::poll(&p, 1, 20);
      }
    }
    EXPECT_EQ(at, s.size());
  }

  // Reads the port until `want` appears in what was read, writing `probe` every 300 ms.
  bool read_port_until(const std::string& want, std::chrono::milliseconds timeout,
                       const std::string& probe = "") {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    // The first probe goes out at once; repeating it covers a deck that is not answering yet.
    auto next_probe = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() < deadline) {
      if (!probe.empty() && std::chrono::steady_clock::now() >= next_probe) {
        write_port(probe);
        next_probe += 300ms;
      }
      pollfd p{pty_, POLLIN, 0};
      if (::poll(&p, 1, 20) > 0) {
        char buf[4096];
        ssize_t n = ::read(pty_, buf, sizeof buf);
        if (n > 0) received_.append(buf, static_cast<size_t>(n));
      }
      // received_ outlives the call, so a match may be split over several reads. Everything up to
      // the match is dropped, so replies must be awaited in the order they arrive.
      size_t at = received_.find(want);
      if (at != std::string::npos) {
        received_.erase(0, at + want.size());
        return true;
      }
    }
    return false;
  }

  int terminate() {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    // Keeps the destructor from signalling a process id that has already been reaped.
    pid_ = -1;
    return status;
  }

  const TempDir& dir() const { return dir_; }

 private:
  // Members are destroyed after the destructor body, so the child is gone before its directories
  // are.
  TempDir dir_;
  pid_t pid_ = -1;
  int stdout_ = -1;
  int pty_ = -1;
  std::string received_;
};

TEST(DeckSimExecutable, ContractPacedAndUnpaced) {
  for (bool paced : {false, true}) {
    SCOPED_TRACE(paced ? "paced" : "unpaced");
    std::vector<std::string> extra = {"--seed-calibration"};
    if (!paced) extra.push_back("--unpaced");
    DeckProcess deck(extra);

    std::string first = deck.first_line();
    // With exceptions off, bad JSON gives a discarded value, and the check below fails showing the
    // line.
    json hello = json::parse(first, nullptr, false);
    ASSERT_TRUE(hello.is_object()) << first;
    std::string port = hello.value("port", "");
    int http_port = hello.value("http_port", 0);
    int pid = hello.value("pid", 0);
    EXPECT_EQ(port.rfind("/dev/pts/", 0), 0u);
    EXPECT_GT(http_port, 0);
    EXPECT_GT(pid, 0);
    // Checks the raw text, since key order and spacing are lost in the parsed object.
    EXPECT_EQ(first.rfind("{\"port\": \"/dev/pts/", 0), 0u) << first;

    auto reg_file = deck.dir() / "registry" / ("deck-" + std::to_string(pid) + ".json");
    json reg = json::parse(read_file(reg_file), nullptr, false);
    EXPECT_EQ(reg, (json{{"port", port},
                         {"description", "Tavro Virtual Deck (" + port + ")"},
                         {"pid", pid},
                         {"http_port", http_port},
                         {"parent_pid", static_cast<int>(getpid())}}));

    ASSERT_TRUE(deck.open_port(port));
    ASSERT_TRUE(deck.read_port_until("PONG_TAVRO\r\n", 10s, "PING\n"));

    // A long burst arrives whole: 200 image rows at 500000 baud take about 0.14 s.
    deck.write_port("IMG_BEGIN:burst\n");
    // 340 hex digits are 85 pixels of 4 digits, or 170 bytes stored; 40 such rows make the 6800
    // bytes checked below.
    std::string row = "IMG_DAT:" + std::string(340, 'F') + "\n";
    std::string burst;
    for (int i = 0; i < 40; i++) burst += row;
    deck.write_port(burst);
    deck.write_port("IMG_END\n");
    ASSERT_TRUE(deck.read_port_until("ACK_IMG_END\r\n", 10s));
    EXPECT_EQ(std::filesystem::file_size(deck.dir() / "flash" / "burst"), 40u * 170u);

    deck.write_port("BTN:0,FF0000,Hi\nBTN_IMG:3,00FF00,burst,Img\n");
    // A full face is 85 * 85 * 2 = 14450 bytes, so the short file is requested again. Waiting here
    // also keeps the HTTP request from overtaking the serial commands.
    ASSERT_TRUE(deck.read_port_until("REQ_IMG:3,burst\r\n", 5s));  // 6800 bytes, not 14450
    HttpResult state = http(http_port, "GET", "/state");
    ASSERT_EQ(state.status, 200);
    json s = json::parse(state.body, nullptr, false);
    EXPECT_EQ(s["booted"], true);
    ASSERT_EQ(s["cells"].size(), 15u);
    EXPECT_EQ(s["cells"][0], "BTN:0,FF0000,Hi");
    EXPECT_EQ(s["cells"][3], "BTN_IMG:3,00FF00,burst,Img");
    EXPECT_TRUE(s["cells"][1].is_null());
    EXPECT_EQ(s["files"], (json::array({{{"name", "/TouchCalData"}, {"size", 14}},
                                        {{"name", "/burst"}, {"size", 6800}}})));

    EXPECT_EQ(http(http_port, "POST", "/touch", R"({"x": 50, "y": 50})").status, 200);
    EXPECT_TRUE(deck.read_port_until("TOUCH:0\r\n", 5s));
    EXPECT_EQ(http(http_port, "POST", "/release").status, 200);
    // Columns run from 0 to 479, so 480 is the first one outside.
    EXPECT_EQ(http(http_port, "POST", "/touch", R"({"x": 480, "y": 5})").status, 400);
    EXPECT_EQ(http(http_port, "POST", "/touch", "not json").status, 400);
    EXPECT_EQ(http(http_port, "GET", "/nothing").status, 404);

    HttpResult png = http(http_port, "GET", "/screen.png");
    ASSERT_EQ(png.status, 200);
    ASSERT_GT(png.body.size(), 24u);
    EXPECT_EQ(png.body.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
    auto be32 = [&](size_t at) {
      return (uint32_t(uint8_t(png.body[at])) << 24) | (uint32_t(uint8_t(png.body[at + 1])) << 16) |
             (uint32_t(uint8_t(png.body[at + 2])) << 8) | uint8_t(png.body[at + 3]);
    };
    // Width follows the 8-byte signature and the chunk's 4-byte length and 4-byte type; height
    // comes 4 bytes later.
    EXPECT_EQ(be32(16), 480u);
    EXPECT_EQ(be32(20), 320u);

    int status = deck.terminate();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_FALSE(std::filesystem::exists(reg_file));
  }
}

TEST(DeckSimExecutable, NoRegisterAndBadArguments) {
  DeckProcess deck({"--no-register", "--unpaced"});
  json hello = json::parse(deck.first_line(), nullptr, false);
  ASSERT_TRUE(hello.is_object());
  std::error_code ec;
  // A missing directory and an empty one both pass; `ec` keeps is_empty() from throwing.
  EXPECT_TRUE(!std::filesystem::exists(deck.dir() / "registry") ||
              std::filesystem::is_empty(deck.dir() / "registry", ec));
  // A raw wait status of 0 means a normal exit with code 0, not death by signal.
  EXPECT_EQ(deck.terminate(), 0);

  for (std::vector<std::string> bad :
       {std::vector<std::string>{"--http-port", "x"}, std::vector<std::string>{"--bogus"}}) {
    DeckProcess p(bad);
    // The child ends without printing, so this returns at end of file, and terminate() then
    // collects exit code 2.
    EXPECT_EQ(p.first_line(), "");
    int status = p.terminate();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2);
  }
}

}  // namespace
}  // namespace tavro::testing
