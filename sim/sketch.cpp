// The deck firmware as a sketch of the virtual board. The .ino is compiled as the body of a
// class, so a restart can build a fresh instance whose variables start from their initial
// values, as a reset does on the board. Its #include lines add nothing here: the headers are
// already included above.
#include <Arduino.h>
#include <FS.h>
#include <SPI.h>
#include <SPIFFS.h>
#include <TFT_eSPI.h>
#include <esp_heap_caps.h>

#include "board.h"

namespace tavro::sim {
namespace {

class FirmwareSketch final : public Sketch {
 public:
  void setup() override { firmware_.setup(); }
  void loop() override { firmware_.loop(); }

 private:
  struct Firmware {
#include "Firmware.ino"
  };
  Firmware firmware_;
};

}  // namespace

std::unique_ptr<Sketch> make_firmware_sketch() { return std::make_unique<FirmwareSketch>(); }

}  // namespace tavro::sim
