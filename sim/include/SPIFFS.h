// SPIFFS of the virtual deck: the board's flash store, kept in a host directory.
#pragma once

#include "FS.h"

class SPIFFSFS : public fs::FS {
 public:
  bool begin(bool formatOnFail = false, const char* basePath = "/spiffs", uint8_t maxOpenFiles = 10,
             const char* partitionLabel = nullptr);
  bool format();
  size_t totalBytes();
  size_t usedBytes();
  void end();
};

extern SPIFFSFS SPIFFS;
