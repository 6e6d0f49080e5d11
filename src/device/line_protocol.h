// The controller's reading of deck lines: decoding, trimming and classifying what the deck
// sends ("ACK_IMG_...", "REQ_IMG:{slot},{image id}", "TOUCH:{slot}", "RELEASE:{slot},{ms}",
// "VERSION:{n}", anything else).
//
// Thread contract: pure functions, callable from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tavro {

// Decodes raw bytes as UTF-8, dropping bytes that do not form a valid sequence, and trims
// leading and trailing white space (which removes the CR of the deck's CR LF).
std::string decode_device_line(std::string_view raw);

// Reads a whole number the way a decimal integer literal is read: surrounding white space
// allowed, an optional sign, then digits only. nullopt for anything else or on overflow.
std::optional<long long> parse_whole_number(std::string_view text);

struct DeviceLine {
  enum class Kind {
    kOther,            // logged and forwarded only
    kAck,              // "ACK_IMG_..."
    kImageRequest,     // "REQ_IMG:{slot},{image id}"
    kBadImageRequest,  // "REQ_IMG:" that cannot be read: the connection is dropped
    kTouch,            // "TOUCH:{slot}"
    kBadTouch,         // "TOUCH:" whose slot is not a whole number: ignored
    kVersion,          // "VERSION:{n}", the firmware's version (n >= 1)
    kRelease,          // "RELEASE:{slot},{ms}": the finger left the cell after ms
  };
  Kind kind = Kind::kOther;
  long long slot = 0;
  std::string image_id;
  int version = 0;
  long long held_ms = 0;
};

// Classifies one decoded, trimmed line.
DeviceLine classify_device_line(std::string_view line);

}  // namespace tavro
