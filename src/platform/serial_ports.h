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

// When `port` is there but this user may not read and write it, what to do about it: a text
// for the user; otherwise (the port can be opened, is gone, or fails for another reason)
// empty.
//  - Linux: the port refuses this user (EACCES). The advice names the group that owns it and
//    the rule of Tavro's package, which gives the user at the desktop access.
//  - Windows: always empty (a COM port that refuses access is held by another program).
std::string serial_permission_advice(const std::string& port);

// The Linux advice for a port owned by `group` (empty when it has no name): the package's
// rule, or membership of the group (and logging in again).
std::string serial_permission_advice_text(const std::string& port, const std::string& group);

}  // namespace tavro::platform
