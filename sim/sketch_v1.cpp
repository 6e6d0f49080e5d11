// The version 1 firmware (sim/previous/Firmware_v1.ino) as a sketch of the virtual board,
// built the same way as the current one (sketch.cpp).
#include <Arduino.h>
#include <FS.h>
#include <SPI.h>
#include <SPIFFS.h>
#include <TFT_eSPI.h>
#include <esp_heap_caps.h>

#include "board.h"

namespace tavro::sim {
namespace {

class FirmwareV1Sketch final : public Sketch {
 public:
  void setup() override { firmware_.setup(); }
  void loop() override { firmware_.loop(); }

 private:
  struct Firmware {
#include "previous/Firmware_v1.ino"
  };
  Firmware firmware_;
};

}  // namespace

std::unique_ptr<Sketch> make_firmware_v1_sketch() { return std::make_unique<FirmwareV1Sketch>(); }

}  // namespace tavro::sim
