/*
 * Simulates a small flash file system on top of a host directory, one host file per stored file.
 * FlashStore turns paths into encoded host names, and open() hands out FlashFile objects that do
 * the reading, writing and listing. Space is counted in whole pages by rescanning the directory,
 * so the checks in open() and write() work from what is on disk and no running total has to be
 * kept. mu_ guards the mounted flag and those checks. A FlashFile keeps a plain pointer to its
 * store, so the store must outlive its use.
 */
#include "flash_store.h"

#include <algorithm>
#include <system_error>

namespace fs = std::filesystem;

namespace tavro::sim {
namespace {

bool plain_char(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-' || c == '.';
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Adds one page to the data pages, so an empty file costs one page, 1 to PAGE bytes cost two, and
// PAGE + 1 bytes cost three.
uint64_t pages_of(uint64_t size) { return (size + FlashStore::PAGE - 1) / FlashStore::PAGE + 1; }

}  // namespace

// ---- FlashFile ----

FlashFile::FlashFile(FlashStore* store, std::string path, bool directory)
    : store_(store), path_(std::move(path)), directory_(directory) {
  name_ = path_.size() > 1 ? path_.substr(1) : std::string();
}

FlashFile::~FlashFile() { close(); }

size_t FlashFile::size() const { return size_; }

bool FlashFile::seek(size_t pos) {
  // A position equal to size_ is allowed and leaves nothing to read. Keeping pos_ within size_ is
  // what stops size_ - pos_ in read() from wrapping.
  if (!open_ || directory_ || pos > size_) return false;
  pos_ = pos;
  return true;
}

size_t FlashFile::read(uint8_t* buf, size_t n) {
  if (!open_ || directory_ || writable_ || fp_ == nullptr) return 0;
  if (std::fseek(fp_, static_cast<long>(pos_), SEEK_SET) != 0) return 0;
  size_t got = std::fread(buf, 1, std::min(n, size_ - pos_), fp_);
  pos_ += got;
  return got;
}

int FlashFile::peek() {
  uint8_t c = 0;
  size_t at = pos_;
  if (read(&c, 1) != 1) return -1;
  pos_ = at;
  return c;
}

size_t FlashFile::write(const uint8_t* buf, size_t n) {
  if (!open_ || !writable_ || fp_ == nullptr) return 0;
  size_t allowed;
  {
    std::lock_guard<std::mutex> lock(store_->mu_);
    allowed = store_->room_for(size_, n);
  }
  size_t put = std::fwrite(buf, 1, allowed, fp_);
  // The space checks read file sizes from disk, so bytes still in the stdio buffer would go
  // uncounted and later writes could exceed the capacity.
  std::fflush(fp_);
  pos_ += put;
  size_ = std::max(size_, pos_);
  return put;
}

void FlashFile::flush() {
  if (fp_) std::fflush(fp_);
}

void FlashFile::close() {
  if (fp_) std::fclose(fp_);
  fp_ = nullptr;
  open_ = false;
  listing_.clear();
}

std::shared_ptr<FlashFile> FlashFile::next_file() {
  if (!open_ || !directory_) return nullptr;
  // The names were taken when the directory was opened; one that can no longer be opened, say
  // because it was removed since, is skipped rather than ending the listing.
  while (!listing_.empty()) {
    std::string path = "/" + listing_.front();
    listing_.erase(listing_.begin());
    auto f = store_->open(path, "r");
    if (f) return f;
  }
  return nullptr;
}

// ---- FlashStore ----

FlashStore::FlashStore(fs::path dir, uint64_t capacity)
    : dir_(std::move(dir)), capacity_(capacity) {}

bool FlashStore::mount() {
  std::error_code ec;
  fs::create_directories(dir_, ec);
  std::lock_guard<std::mutex> lock(mu_);
  mounted_ = fs::is_directory(dir_, ec);
  return mounted_;
}

void FlashStore::unmount() {
  std::lock_guard<std::mutex> lock(mu_);
  mounted_ = false;
}

bool FlashStore::mounted() const {
  std::lock_guard<std::mutex> lock(mu_);
  return mounted_;
}

bool FlashStore::format() {
  std::error_code ec;
  fs::create_directories(dir_, ec);
  bool ok = true;
  for (const auto& e : fs::directory_iterator(dir_, ec)) {
    std::error_code rm;
    if (!decode(e.path().filename().string())) continue;  // not a file of the store
    fs::remove_all(e.path(), rm);
    if (rm) ok = false;
  }
  return ok && !ec;
}

std::optional<std::string> FlashStore::name_of(const std::string& path) {
  // MAX_NAME does not count the leading slash, and "/" alone names no file. Further slashes are
  // accepted: "/a/b" gives the name "a/b", which encode() stores flat as "a%2Fb".
  if (path.size() < 2 || path[0] != '/' || path.size() - 1 > MAX_NAME) return std::nullopt;
  if (path.find('\0') != std::string::npos) return std::nullopt;
  return path.substr(1);
}

std::string FlashStore::encode(const std::string& name) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (size_t i = 0; i < name.size(); i++) {
    unsigned char c = static_cast<unsigned char>(name[i]);
    // A leading dot is encoded too, so ".x" becomes "%2Ex" and no name can turn into "." or ".."
    // on the host.
    if (plain_char(c) && !(i == 0 && c == '.')) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += digits[c >> 4];
      out += digits[c & 15];
    }
  }
  return out;
}

std::optional<std::string> FlashStore::decode(const std::string& file_name) {
  std::string out;
  for (size_t i = 0; i < file_name.size(); i++) {
    char c = file_name[i];
    if (c == '%') {
      // Both hex digits must be present: in "a%4" the index is 1, and 1 + 2 reaches the size of 3,
      // so the name is refused.
      if (i + 2 >= file_name.size()) return std::nullopt;
      int hi = hex_value(file_name[i + 1]), lo = hex_value(file_name[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else if (plain_char(static_cast<unsigned char>(c)) && !(i == 0 && c == '.')) {
      out += c;
    } else {
      return std::nullopt;
    }
  }
  if (out.empty()) return std::nullopt;
  return out;
}

bool FlashStore::exists(const std::string& path) {
  if (!mounted()) return false;
  auto name = name_of(path);
  if (!name) return false;
  std::error_code ec;
  return fs::is_regular_file(dir_ / encode(*name), ec);
}

bool FlashStore::remove(const std::string& path) {
  if (!mounted()) return false;
  auto name = name_of(path);
  if (!name) return false;
  std::error_code ec;
  fs::path p = dir_ / encode(*name);
  if (!fs::is_regular_file(p, ec)) return false;
  return fs::remove(p, ec);
}

std::shared_ptr<FlashFile> FlashStore::open(const std::string& path, const std::string& mode) {
  if (!mounted()) return nullptr;
  if (path == "/") {
    if (mode != "r") return nullptr;
    std::shared_ptr<FlashFile> dir(new FlashFile(this, "/", true));
    for (const auto& e : list()) dir->listing_.push_back(e.path.substr(1));
    return dir;
  }
  auto name = name_of(path);
  if (!name) return nullptr;
  fs::path p = dir_ / encode(*name);
  std::error_code ec;
  bool present = fs::is_regular_file(p, ec);
  std::shared_ptr<FlashFile> f(new FlashFile(this, path, false));
  if (mode == "r") {
    if (!present) return nullptr;
    f->fp_ = std::fopen(p.c_str(), "rb");
    if (!f->fp_) return nullptr;
    f->size_ = static_cast<size_t>(fs::file_size(p, ec));
    return f;
  }
  if (mode != "w" && mode != "a") return nullptr;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Works out what would be in use after opening, then asks for one page more. With 10 pages of
    // capacity and 9 used, a new file needs 9 + 1 + 1 = 11 and is refused; rewriting a file that
    // holds 3 pages needs 9 - 3 + 1 + 1 = 8 and goes ahead. The test comes before fopen(), since
    // "wb" would already have emptied the old file.
    uint64_t used = used_locked();
    uint64_t keep = 0;
    if (present) {
      uint64_t old = fs::file_size(p, ec);
      used -= pages_of(old) * PAGE;
      keep = mode == "a" ? old : 0;
      used += pages_of(keep) * PAGE;
    } else {
      used += PAGE;  // the new file's own page
    }
    if (capacity_ > 0 && used + PAGE > capacity_) return nullptr;
  }
  f->fp_ = std::fopen(p.c_str(), mode == "w" ? "wb" : "ab");
  if (!f->fp_) return nullptr;
  f->writable_ = true;
  f->size_ = mode == "a" ? static_cast<size_t>(fs::file_size(p, ec)) : 0;
  f->pos_ = f->size_;
  return f;
}

std::vector<FlashStore::Entry> FlashStore::list() const {
  std::vector<Entry> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir_, ec)) {
    std::error_code st;
    if (!e.is_regular_file(st)) continue;
    auto name = decode(e.path().filename().string());
    if (!name || name->size() > MAX_NAME) continue;
    out.push_back({"/" + *name, e.file_size(st)});
  }
  // Directory iteration order is unspecified, so sorting is what gives listings and next_file() a
  // stable order.
  std::sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) { return a.path < b.path; });
  return out;
}

// The caller must hold mu_. list() takes no lock itself, so calling it from here cannot deadlock.
uint64_t FlashStore::used_locked() const {
  uint64_t used = 0;
  for (const auto& e : list()) used += pages_of(e.size) * PAGE;
  return used;
}

size_t FlashStore::room_for(size_t size, size_t n) const {
  if (capacity_ == 0) return n;
  uint64_t used = used_locked();
  // Pages already held by the file cover up to this many bytes.
  uint64_t held = (pages_of(size) - 1) * PAGE;
  uint64_t free_pages = used >= capacity_ ? 0 : (capacity_ - used) / PAGE;
  // A file of PAGE + 100 bytes holds two data pages; with one page free the limit is three pages,
  // leaving room for 2 * PAGE - 100 more bytes. The test below keeps limit - size from wrapping.
  uint64_t limit = held + free_pages * PAGE;
  if (size >= limit) return 0;
  return static_cast<size_t>(std::min<uint64_t>(n, limit - size));
}

uint64_t FlashStore::total_bytes() const { return capacity_ > 0 ? capacity_ : UNLIMITED_TOTAL; }

uint64_t FlashStore::used_bytes() const {
  std::lock_guard<std::mutex> lock(mu_);
  return used_locked();
}

}  // namespace tavro::sim
