// How a listening TCP socket is set up on this OS.
#pragma once

namespace tavro::platform {

// Whether a listening socket sets SO_REUSEADDR. On Linux it lets a restarted server bind
// while connections of the previous run linger in TIME_WAIT; on Windows the same option
// would let a second process bind the port in use, so it stays off there.
bool listen_reuses_address();

}  // namespace tavro::platform
