// The deck's flash file store, kept in a directory of the host. A store path is "/" followed
// by a flat name of at most 30 characters (the name may hold any byte; on disk it is written
// with every byte outside [A-Za-z0-9_.-], and a leading ".", as %XX, so a name never leaves
// the directory). An optional capacity models a full store: every file takes its size
// rounded up to 256-byte pages plus one page, opening a file for writing needs two free
// pages, and a write stops where the store is full.
//
// Thread contract: all methods may be called from any thread; open files are used by one
// thread at a time.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tavro::sim {

class FlashStore;

// One open file or the open root directory.
class FlashFile {
 public:
  ~FlashFile();
  FlashFile(const FlashFile&) = delete;
  FlashFile& operator=(const FlashFile&) = delete;

  bool is_directory() const { return directory_; }
  const std::string& path() const { return path_; }  // "/name"
  const std::string& name() const { return name_; }  // "name"
  size_t size() const;
  size_t position() const { return pos_; }
  bool seek(size_t pos);
  size_t read(uint8_t* buf, size_t n);
  int peek();
  size_t write(const uint8_t* buf, size_t n);
  void flush();
  void close();
  bool is_open() const { return open_; }
  // Directory only: the next file, or null at the end.
  std::shared_ptr<FlashFile> next_file();

 private:
  friend class FlashStore;
  FlashFile(FlashStore* store, std::string path, bool directory);

  FlashStore* store_;
  std::string path_;
  std::string name_;
  bool directory_;
  bool open_ = true;
  bool writable_ = false;
  std::FILE* fp_ = nullptr;
  size_t pos_ = 0;
  size_t size_ = 0;
  std::vector<std::string> listing_;  // directory: names left to hand out
};

class FlashStore {
 public:
  static constexpr size_t PAGE = 256;
  static constexpr size_t MAX_NAME = 30;
  static constexpr uint64_t UNLIMITED_TOTAL = 1'441'792;  // reported when no capacity is set

  FlashStore(std::filesystem::path dir, uint64_t capacity);

  bool mount();  // creates the directory when missing
  void unmount();
  bool mounted() const;
  bool format();  // removes every file

  bool exists(const std::string& path);
  bool remove(const std::string& path);
  // mode "r", "w" or "a"; null when it cannot be opened.
  std::shared_ptr<FlashFile> open(const std::string& path, const std::string& mode);

  struct Entry {
    std::string path;
    uint64_t size = 0;
  };
  std::vector<Entry> list() const;  // sorted by path; works mounted or not
  uint64_t total_bytes() const;
  uint64_t used_bytes() const;

  const std::filesystem::path& dir() const { return dir_; }

  // Store name <-> file in the directory.
  static std::optional<std::string> name_of(const std::string& path);  // "/x" -> "x"
  static std::string encode(const std::string& name);
  static std::optional<std::string> decode(const std::string& file_name);

 private:
  friend class FlashFile;
  uint64_t used_locked() const;
  // Bytes a write of n more bytes to a file now `size` long may add before the store is full.
  size_t room_for(size_t size, size_t n) const;

  std::filesystem::path dir_;
  uint64_t capacity_;
  mutable std::mutex mu_;
  bool mounted_ = false;
};

}  // namespace tavro::sim
