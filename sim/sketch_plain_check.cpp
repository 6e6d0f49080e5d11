// Builds the deck firmware as plain C++ at file scope, the way the Arduino build sees it
// after adding <Arduino.h>, against the simulated layer. Compiled, never linked.
#include <Arduino.h>

#include "Firmware.ino"
