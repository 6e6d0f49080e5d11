// Child processes: started directly (no shell) with arguments, an environment, a working
// directory and their output read line by line; programs started to outlive Tavro; process
// liveness.
//
// Every child starts clean: the default signal mask and dispositions, and no descriptor or
// handle of Tavro's beyond standard input, output and error.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tavro::platform {

// (name, value) pairs, in the order given.
using Environment = std::vector<std::pair<std::string, std::string>>;

// Tavro's own environment.
Environment current_environment();

struct ChildOptions {
  std::vector<std::string> args;            // after the program itself
  std::optional<Environment> environment;   // the child's full set; nullopt: Tavro's own
  std::filesystem::path working_directory;  // empty: Tavro's
  bool merge_stderr = false;                // standard error joins standard output in read_line
  bool search_path = false;                 // a bare program name is looked up in PATH
  // The child and everything it starts are ended together by terminate, kill and the
  // destructor, also what outlives the child itself (Linux: a process group of its own;
  // Windows: a job object that ends its processes when it closes).
  bool own_group = false;
  // Not merged and not empty: standard error goes to this file, which the start creates
  // (owner-only on Linux) and which must not exist yet. The caller reads and removes it.
  std::filesystem::path stderr_file;
};

// A started child process. Its standard output (with standard error when merged) is a pipe
// that read_line reads; otherwise its standard error is the parent's. On Windows it has no
// console window. Destroying the object ends the child (terminate) if it still runs.
//
// Thread contract: one thread at a time per object.
class ChildProcess {
 public:
  // Starts `program` with `args`. nullptr with `error` filled on failure.
  static std::unique_ptr<ChildProcess> start(const std::filesystem::path& program,
                                             const std::vector<std::string>& args,
                                             std::string* error);
  static std::unique_ptr<ChildProcess> start_with(const std::filesystem::path& program,
                                                  const ChildOptions& options, std::string* error);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // The next line of output without its line end (LF or CR LF); nullopt on timeout or when
  // the output has ended (see output_ended). A last line without LF is returned at the end.
  std::optional<std::string> read_line(std::chrono::milliseconds timeout);
  bool output_ended() const;

  long pid() const;
  bool running();
  // Waits up to `timeout` for the child to end; its exit code, or nullopt while it runs.
  // A child ended by a signal (Linux) gives 128 + the signal's number.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout);
  // Asks the child to end, waits up to `grace`, then kills it; reaps it. With own_group,
  // the whole group, also after the child itself has ended.
  void terminate(std::chrono::milliseconds grace = std::chrono::seconds(2));
  // Ends the child (with own_group, its group) at once (a crash or an unplug, for tests);
  // reaps it.
  void kill();

  struct Impl;

 private:
  explicit ChildProcess(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

struct ProcessResult {
  std::string error;               // the child could not be started; nothing else is set
  std::vector<std::string> lines;  // its output, line by line
  std::optional<int> exit_code;    // nullopt when it was ended at the time limit
  bool timed_out = false;
};

// Runs a child to its end, collecting its output; past `time_limit` it is ended.
ProcessResult run_process(const std::filesystem::path& program, const ChildOptions& options,
                          std::chrono::milliseconds time_limit);

// Starts a program that outlives Tavro and that nobody waits for: a session of its own
// (Linux; reaped in the background while Tavro runs) or a new process group without a
// console window (Windows). Its standard output and error are Tavro's. Returns the
// failure's text, or empty; the child's id goes to *pid when given.
std::string start_detached(const std::filesystem::path& program, const ChildOptions& options,
                           long* pid = nullptr);

// True while a process with this id runs; one that has ended but is not reaped yet counts
// as gone.
bool process_alive(long pid);

}  // namespace tavro::platform
