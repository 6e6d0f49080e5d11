// Serial ports: listing them with a description. The port controls an open port needs are
// in serial_port_controls.h, apart, so that this header (which the services interface and
// so most of the program include) pulls in no Asio.
#pragma once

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

}  // namespace tavro::platform
