// Waiting for the user or the system to end the process.
#pragma once

namespace tavro::platform {

// Blocks the calling thread until the process is asked to end (Linux: SIGINT, SIGTERM or
// SIGHUP; Windows: a console close, Ctrl+C or log-off). Returns then.
void wait_for_termination();

// Keeps the termination requests for wait_for_termination: called on the main thread before
// any other thread starts, so that no other thread is ended by them (Linux: blocks SIGINT,
// SIGTERM and SIGHUP, inherited by every later thread, and any process forked from this
// one starts its program with an empty mask and no ignored signal, whoever forked it; with
// no session bus, DBUS_SESSION_BUS_ADDRESS becomes "disabled:" so that no library starts
// one with the blocked mask; Windows: nothing to do).
void block_termination_signals();

}  // namespace tavro::platform
