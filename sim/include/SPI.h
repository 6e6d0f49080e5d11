// SPI bus of the virtual deck: the display layer draws into a framebuffer, so nothing of the
// bus is needed.
#pragma once

#include "Arduino.h"
