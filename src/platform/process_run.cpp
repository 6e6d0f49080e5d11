// run_process, built on ChildProcess alone (both systems).
#include "platform/process.h"

namespace tavro::platform {

// Starts the child, gathers its lines until the output ends or the time is up, then waits for its
// exit code. One deadline covers both phases: with a limit of 5 seconds and 4 spent reading, about
// 1 is left for the exit.
ProcessResult run_process(const std::filesystem::path& program, const ChildOptions& options,
                          std::chrono::milliseconds time_limit) {
  ProcessResult result;
  std::unique_ptr<ChildProcess> child = ChildProcess::start_with(program, options, &result.error);
  if (!child) return result;
  const auto end = std::chrono::steady_clock::now() + time_limit;
  while (!child->output_ended()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    if (std::optional<std::string> line = child->read_line(left)) result.lines.push_back(*line);
  }
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
  // Once the deadline has passed this is a wait of 0, which still picks up a child that has just
  // ended.
  result.exit_code = child->wait_exit(std::max(left, std::chrono::milliseconds(0)));
  if (!result.exit_code) {
    result.timed_out = true;
    child->kill();
  }
  return result;
}

}  // namespace tavro::platform
