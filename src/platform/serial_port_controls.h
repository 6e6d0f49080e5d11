// The port controls that a plain serial-port object lacks: modem lines, discarding stale
// bytes. Implemented beside the port listing (serial_ports_<os>.cpp).
#pragma once

#include <boost/asio/serial_port.hpp>
#include <string>

namespace tavro::platform {

using SerialHandle = boost::asio::serial_port::native_handle_type;

// De-asserts DTR and RTS. A device without modem lines (a pseudo-terminal) counts as done.
// Returns "" on success, else the error text.
std::string clear_modem_lines(SerialHandle handle);

// Drops bytes waiting in either direction, such as lines a device wrote while the port was
// closed. Failures are ignored.
void discard_serial_buffers(SerialHandle handle);

}  // namespace tavro::platform
