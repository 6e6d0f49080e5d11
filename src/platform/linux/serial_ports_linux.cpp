// Linux serial ports: USB serial devices through libudev, DTR/RTS through the termios
// modem-line ioctls, stale bytes through tcflush.
// Implements: list_hardware_serial_ports, serial_permission_advice, clear_modem_lines,
// discard_serial_buffers. Not here: pseudo-terminals of virtual decks (they register themselves;
// see device/port_listing.h). Needs: libudev (libudev-dev).
#include <grp.h>
#include <libudev.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "platform/serial_port_controls.h"
#include "platform/serial_ports.h"

namespace tavro::platform {

namespace {

// Lists USB serial adapters from udev's tty devices, words the advice for a refused open, and
// resets a port's modem lines and buffers. The listing joins each tty device with the USB device
// above it. Its two helpers turn a null device or a missing value into an empty string, so the
// naming fallbacks need only test for empty. The functions share no state: each works from the
// path or descriptor it is given.
std::string attr_or_empty(udev_device* dev, const char* name) {
  const char* v = dev ? udev_device_get_sysattr_value(dev, name) : nullptr;
  return v ? std::string(v) : std::string();
}

std::string property_or_empty(udev_device* dev, const char* name) {
  const char* v = dev ? udev_device_get_property_value(dev, name) : nullptr;
  return v ? std::string(v) : std::string();
}

// A match counts only at position 0: ttyUSB0 and ttyACM1 pass, ttyS0 does not.
bool is_usb_serial_name(const std::string& sysname) {
  return sysname.rfind("ttyUSB", 0) == 0 || sysname.rfind("ttyACM", 0) == 0;
}

}  // namespace

std::vector<SerialPortInfo> list_hardware_serial_ports() {
  std::vector<SerialPortInfo> ports;
  udev* ctx = udev_new();
  if (!ctx) return ports;
  udev_enumerate* en = udev_enumerate_new(ctx);
  if (en) {
    udev_enumerate_add_match_subsystem(en, "tty");
    udev_enumerate_scan_devices(en);
    udev_list_entry* entry = nullptr;
    udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(en)) {
      udev_device* dev = udev_device_new_from_syspath(ctx, udev_list_entry_get_name(entry));
      // A device unplugged since the scan gives null here and is left out.
      if (!dev) continue;
      const char* sysname = udev_device_get_sysname(dev);
      const char* node = udev_device_get_devnode(dev);
      if (sysname && node && is_usb_serial_name(sysname)) {
        // Borrowed from dev, so it gets no unref of its own and ends with dev. It is null when no
        // USB device is above the port; the name then comes from the properties.
        udev_device* usb = udev_device_get_parent_with_subsystem_devtype(dev, "usb", "usb_device");
        std::string product = attr_or_empty(usb, "product");
        if (product.empty()) product = property_or_empty(dev, "ID_MODEL_FROM_DATABASE");
        if (product.empty()) product = property_or_empty(dev, "ID_MODEL");
        // "FT232R" on ttyUSB0 becomes "FT232R - USB Serial (ttyUSB0)"; with no product it is just
        // "USB Serial (ttyUSB0)".
        std::string description = product.empty() ? std::string() : product + " - ";
        description += "USB Serial (" + std::string(sysname) + ")";
        ports.push_back({node, description});
      }
      // Runs for rejected names too. The sysname and node pointers end with dev.
      udev_device_unref(dev);
    }
    udev_enumerate_unref(en);
  }
  udev_unref(ctx);
  return ports;
}

std::string serial_permission_advice(const std::string& port) {
  // Only a permission refusal earns advice; a missing port, for one, returns an empty text.
  if (::access(port.c_str(), R_OK | W_OK) == 0 || errno != EACCES) return {};
  struct stat st {};
  if (::stat(port.c_str(), &st) != 0) return {};
  std::string owner;
  struct group entry {};
  struct group* found = nullptr;
  // Backs the strings in entry, so it must outlive the read of gr_name. If the lookup fails or
  // finds no group, owner stays empty and the advice leaves out the group.
  std::vector<char> buf(4096);
  if (::getgrgid_r(st.st_gid, &entry, buf.data(), buf.size(), &found) == 0 && found) {
    owner = found->gr_name;
  }
  return serial_permission_advice_text(port, owner);
}

std::string serial_permission_advice_text(const std::string& port, const std::string& group) {
  std::string text = "This user may not open " + port +
                     ". Install Tavro's package (its udev rule lets the user at the desktop "
                     "open the deck's USB serial adapter) and plug the deck in again";
  if (!group.empty()) {
    text += ", or join the group \"" + group + "\" that owns the port (sudo usermod -aG " + group +
            " $USER) and log in again";
  }
  return text + ".";
}

std::string clear_modem_lines(SerialHandle fd) {
  // TIOCMBIC clears just the lines named in this mask and leaves the others as they are.
  int bits = TIOCM_DTR | TIOCM_RTS;
  if (::ioctl(fd, TIOCMBIC, &bits) == 0) return {};
  // A pseudo-terminal has no modem lines.
  if (errno == ENOTTY || errno == EINVAL) return {};
  return std::strerror(errno);
}

// Drops both bytes received but not read and bytes written but not sent.
void discard_serial_buffers(SerialHandle fd) { ::tcflush(fd, TCIOFLUSH); }

}  // namespace tavro::platform
