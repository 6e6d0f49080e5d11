// Waiting for the user or the system to end the process.
#pragma once

namespace tavro::platform {

// Blocks the calling thread until the process is asked to end (Linux: SIGINT, SIGTERM or
// SIGHUP; Windows: a console close, Ctrl+C or log-off). Returns then.
void wait_for_termination();

}  // namespace tavro::platform
