// Serial ports: listing them with a description, and the port controls that a plain
// serial-port object lacks (modem lines, discarding stale bytes).
#pragma once

#include <boost/asio/serial_port.hpp>
#include <string>
#include <vector>

namespace tavro::platform {

struct SerialPortInfo {
  std::string name;         // what opens the port: "/dev/ttyUSB0", "COM3", "/dev/pts/4"
  std::string description;  // human-readable text the device link filters on
};

// The serial ports of real hardware, in the system's listing order. Linux: USB serial
// devices (ttyUSB*, ttyACM*) described as "{product} - USB Serial ({name})"; Windows: the
// COM ports with their friendly names. Never fails: an error gives an empty list.
std::vector<SerialPortInfo> list_hardware_serial_ports();

using SerialHandle = boost::asio::serial_port::native_handle_type;

// De-asserts DTR and RTS. A device without modem lines (a pseudo-terminal) counts as done.
// Returns "" on success, else the error text.
std::string clear_modem_lines(SerialHandle handle);

// Drops bytes waiting in either direction, such as lines a device wrote while the port was
// closed. Failures are ignored.
void discard_serial_buffers(SerialHandle handle);

}  // namespace tavro::platform
