// Child processes with a readable standard output, and process liveness.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tavro::platform {

// A started child process. Its standard output is a pipe that read_line reads; its
// standard error is the parent's. Destroying the object ends the child (terminate) if it
// still runs.
//
// Thread contract: one thread at a time per object.
class ChildProcess {
 public:
  // Starts `program` with `args` (no shell). nullptr with `error` filled on failure.
  static std::unique_ptr<ChildProcess> start(const std::filesystem::path& program,
                                             const std::vector<std::string>& args,
                                             std::string* error);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // The next line of standard output without its line end; nullopt on timeout or when the
  // output has ended (see output_ended).
  std::optional<std::string> read_line(std::chrono::milliseconds timeout);
  bool output_ended() const;

  long pid() const;
  bool running();
  // Asks the child to end, waits up to `grace`, then kills it; reaps it.
  void terminate(std::chrono::milliseconds grace = std::chrono::seconds(2));
  // Ends the child at once (a crash or an unplug, for tests); reaps it.
  void kill();

  struct Impl;

 private:
  explicit ChildProcess(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// True while a process with this id exists.
bool process_alive(long pid);

}  // namespace tavro::platform
