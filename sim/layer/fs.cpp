// File, FS and SPIFFS of the simulated Arduino layer, over the board's flash store.
#include <FS.h>
#include <SPIFFS.h>

#include "board.h"

using tavro::sim::Board;
using tavro::sim::FlashStore;

// Passes file calls on to the flash store of the current board. SPIFFS itself holds no state:
// store() finds the board's store on each call and gives null without a board, which the callers
// turn into false, 0 or an empty File. A File shares one FlashFile with its copies, and an empty
// File answers with neutral values instead of failing.
SPIFFSFS SPIFFS;

namespace fs {

FlashStore* FS::store() {
  Board* b = Board::current();
  return b ? &b->flash() : nullptr;
}

size_t File::write(uint8_t c) { return write(&c, 1); }
size_t File::write(const uint8_t* buf, size_t n) { return f_ ? f_->write(buf, n) : 0; }
int File::available() {
  // Bytes left to the end: size 100 at position 40 gives 60. The open check matters because a copy
  // may have closed the shared file.
  return f_ && f_->is_open() ? static_cast<int>(f_->size() - f_->position()) : 0;
}
int File::read() {
  uint8_t c = 0;
  // The byte is widened from unsigned, so 0xFF returns 255 and stays distinct from -1.
  return read(&c, 1) == 1 ? c : -1;
}
int File::peek() { return f_ ? f_->peek() : -1; }
size_t File::read(uint8_t* buf, size_t n) { return f_ ? f_->read(buf, n) : 0; }
void File::flush() {
  if (f_) f_->flush();
}
bool File::seek(uint32_t pos) { return f_ && f_->seek(pos); }
size_t File::position() const { return f_ ? f_->position() : 0; }
size_t File::size() const { return f_ && f_->is_open() ? f_->size() : 0; }
void File::close() {
  if (f_) f_->close();
  // Only this handle lets go; copies keep the closed FlashFile, which is why other methods test
  // is_open().
  f_.reset();
}
File::operator bool() const { return f_ && f_->is_open(); }
// The pointer belongs to the shared FlashFile, so it must not be used once the last handle is
// gone.
const char* File::name() const { return f_ ? f_->name().c_str() : ""; }
const char* File::path() const { return f_ ? f_->path().c_str() : ""; }
bool File::isDirectory() const { return f_ && f_->is_directory(); }
// At the end of the listing the new File is empty and tests false, which ends a sketch's loop.
File File::openNextFile(const char*) { return File(f_ ? f_->next_file() : nullptr); }

File FS::open(const char* path, const char* mode, bool) {
  FlashStore* s = store();
  if (!s || !path || !mode) return File();
  return File(s->open(path, mode));
}

bool FS::exists(const char* path) {
  FlashStore* s = store();
  // The null test must come first, since the store takes a std::string.
  return s && path && s->exists(path);
}

bool FS::remove(const char* path) {
  FlashStore* s = store();
  return s && path && s->remove(path);
}

}  // namespace fs

bool SPIFFSFS::begin(bool formatOnFail, const char*, uint8_t, const char*) {
  FlashStore* s = store();
  if (!s) return false;
  if (s->mount()) return true;
  // Formatting is tried only after a failed mount, and the result is then that of the second
  // mount.
  if (formatOnFail && s->format()) return s->mount();
  return false;
}

bool SPIFFSFS::format() {
  FlashStore* s = store();
  return s && s->format();
}

size_t SPIFFSFS::totalBytes() {
  FlashStore* s = store();
  return s ? static_cast<size_t>(s->total_bytes()) : 0;
}

size_t SPIFFSFS::usedBytes() {
  FlashStore* s = store();
  return s ? static_cast<size_t>(s->used_bytes()) : 0;
}

void SPIFFSFS::end() {
  FlashStore* s = store();
  if (s) s->unmount();
}
