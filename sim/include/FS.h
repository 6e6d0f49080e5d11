// File system classes of the virtual deck (File and FS), over the board's flash store.
#pragma once

#include <memory>

#include "Arduino.h"

#define FILE_READ "r"
#define FILE_WRITE "w"
#define FILE_APPEND "a"

namespace tavro::sim {
class FlashFile;
class FlashStore;
}  // namespace tavro::sim

namespace fs {

// A handle to an open file or directory; copies share it, and close() closes it for all.
class File : public Stream {
 public:
  File() = default;
  explicit File(std::shared_ptr<tavro::sim::FlashFile> f) : f_(std::move(f)) {}

  size_t write(uint8_t c) override;
  size_t write(const uint8_t* buf, size_t n) override;
  using Print::write;
  int available() override;
  int read() override;
  int peek() override;
  size_t read(uint8_t* buf, size_t n);
  void flush();
  bool seek(uint32_t pos);
  size_t position() const;
  size_t size() const;
  void close();
  operator bool() const;
  const char* name() const;  // without the leading "/"
  const char* path() const;  // with it
  bool isDirectory() const;
  File openNextFile(const char* mode = FILE_READ);

 private:
  std::shared_ptr<tavro::sim::FlashFile> f_;
};

class FS {
 public:
  File open(const char* path, const char* mode = FILE_READ, bool create = false);
  File open(const String& path, const char* mode = FILE_READ, bool create = false) {
    return open(path.c_str(), mode, create);
  }
  bool exists(const char* path);
  bool exists(const String& path) { return exists(path.c_str()); }
  bool remove(const char* path);
  bool remove(const String& path) { return remove(path.c_str()); }

 protected:
  static tavro::sim::FlashStore* store();
};

}  // namespace fs

using fs::File;
using fs::FS;
