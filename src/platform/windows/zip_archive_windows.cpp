// Windows ZIP reading: no ZIP library ships for this build, so the archive is read here.
// The whole file is read into memory (up to 512 MiB), the end-of-central-directory record
// found, the central directory walked, and each entry located through its local header;
// stored entries are copied, deflated ones inflated with zlib (raw deflate), and every
// entry's size and CRC-32 are checked against the directory. Refused: ZIP64, encrypted
// entries, other methods, multi-disk archives. New archives are written here too: each entry
// deflated (or stored when that is smaller), with the local headers, the central directory
// and its end record.
// Implements: open_zip_archive, write_zip_archive (zip_archive.h). Links zlib (static,
// libz-mingw-w64-dev).
#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>

#include "platform/zip_archive.h"

namespace tavro::platform {
namespace {

// The signatures are compared as little-endian numbers: 0x06054b50 is stored as the bytes 50 4b 05
// 06, that is "PK" followed by 5 and 6.
constexpr uint32_t kEndSig = 0x06054b50;
constexpr uint32_t kCentralSig = 0x02014b50;
constexpr uint32_t kLocalSig = 0x04034b50;
constexpr std::uintmax_t kMaxArchive = 512ull << 20;

// What extract needs from a central directory record. located_[i] belongs to entries_[i], so the
// two vectors must grow together.
struct Located {
  uint16_t method = 0;
  uint32_t crc = 0;
  uint32_t compressed = 0;
  uint32_t size = 0;
  uint32_t local_offset = 0;
};

// Little-endian reads over a buffer it does not own. Only has() checks bounds; the caller must
// call it, or otherwise know the range is inside, before using u16, u32 or at.
class Bytes {
 public:
  explicit Bytes(const std::vector<unsigned char>& data) : d_(data) {}
  // Written as a subtraction so that a huge n cannot wrap the sum. With 100 bytes, at 90 and n 10
  // pass, while n 11 fails because only 10 remain.
  bool has(size_t at, size_t n) const { return at <= d_.size() && n <= d_.size() - at; }
  uint16_t u16(size_t at) const { return static_cast<uint16_t>(d_[at] | (d_[at + 1] << 8)); }
  uint32_t u32(size_t at) const {
    // Each byte is widened to uint32_t before the shift, since a byte of 0x80 or more shifted by
    // 24 would not fit in an int.
    return static_cast<uint32_t>(d_[at]) | (static_cast<uint32_t>(d_[at + 1]) << 8) |
           (static_cast<uint32_t>(d_[at + 2]) << 16) | (static_cast<uint32_t>(d_[at + 3]) << 24);
  }
  const unsigned char* at(size_t i) const { return d_.data() + i; }

 private:
  const std::vector<unsigned char>& d_;
};

class ZlibArchive : public ZipArchive {
 public:
  explicit ZlibArchive(std::vector<unsigned char> data) : data_(std::move(data)) {}

  // Fills entries_ and located_, returning an empty string on success. It must succeed before
  // entries or extract are used; open_zip_archive sees to that by dropping the archive on any
  // error.
  std::string read_directory() {
    const Bytes b(data_);
    if (data_.size() < 22) return "too short";
    size_t end = std::string::npos;
    // The end record is 22 bytes plus a comment of at most 65535, so the search need not go
    // further back. For a file of 100000 bytes it covers offsets 99978 down to 34443.
    const size_t lowest = data_.size() > 22 + 65535 ? data_.size() - 22 - 65535 : 0;
    // The test compares i and then decrements it, so the body first sees size - 22 and last sees
    // lowest, without going below zero. A 22-byte file is tried once, at offset 0.
    for (size_t i = data_.size() - 22 + 1; i-- > lowest;) {
      if (b.u32(i) == kEndSig) {
        end = i;
        break;
      }
    }
    if (end == std::string::npos) return "no end of central directory";
    if (b.u16(end + 4) != 0 || b.u16(end + 6) != 0) return "multi-disk archives are not read";
    const uint16_t count = b.u16(end + 10);
    const uint32_t dir_size = b.u32(end + 12);
    const uint32_t dir_offset = b.u32(end + 16);
    // These all-ones values are how ZIP says that the real number is in a ZIP64 record.
    if (count == 0xFFFF || dir_offset == 0xFFFFFFFF) return "ZIP64 archives are not read";
    if (!b.has(dir_offset, dir_size)) return "central directory outside the file";
    size_t p = dir_offset;
    for (uint16_t i = 0; i < count; ++i) {
      // 46 is the fixed part of a directory record; the name, extra field and comment follow it,
      // and their lengths are checked separately before the name is read.
      if (!b.has(p, 46) || b.u32(p) != kCentralSig) return "damaged central directory";
      const uint16_t made_by = b.u16(p + 4);
      const uint16_t flags = b.u16(p + 8);
      Located loc;
      loc.method = b.u16(p + 10);
      loc.crc = b.u32(p + 16);
      loc.compressed = b.u32(p + 20);
      loc.size = b.u32(p + 24);
      const uint16_t name_len = b.u16(p + 28);
      const uint16_t extra_len = b.u16(p + 30);
      const uint16_t comment_len = b.u16(p + 32);
      const uint32_t external = b.u32(p + 38);
      loc.local_offset = b.u32(p + 42);
      if (!b.has(p + 46, size_t{name_len} + extra_len + comment_len))
        return "damaged central directory";
      if (flags & 1) return "encrypted entries are not read";
      if (loc.compressed == 0xFFFFFFFF || loc.size == 0xFFFFFFFF || loc.local_offset == 0xFFFFFFFF)
        return "ZIP64 entries are not read";
      ZipEntry e;
      e.name.assign(reinterpret_cast<const char*>(b.at(p + 46)), name_len);
      e.is_directory = !e.name.empty() && e.name.back() == '/';
      e.size = loc.size;
      // The high byte of made_by names the system that wrote the entry, 3 being Unix, and only
      // then do the upper 16 bits of external hold a Unix mode. Mode 0120777 masks to 0120000, a
      // link; 0100644 masks to 0100000, a plain file.
      if ((made_by >> 8) == 3) e.is_symlink = ((external >> 16) & 0170000) == 0120000;
      entries_.push_back(std::move(e));
      located_.push_back(loc);
      p += 46 + size_t{name_len} + extra_len + comment_len;
    }
    return {};
  }

  const std::vector<ZipEntry>& entries() const override { return entries_; }

  std::string extract(size_t index, const std::filesystem::path& target) override {
    if (index >= located_.size()) return "no such entry";
    const Located& loc = located_[index];
    const Bytes b(data_);
    if (!b.has(loc.local_offset, 30) || b.u32(loc.local_offset) != kLocalSig)
      return "damaged local header";
    // The name and extra lengths come from the local header, not the directory, because the extra
    // field may differ between the two. With a 5-byte name and no extra field, the data starts 35
    // bytes after the header.
    const size_t start =
        loc.local_offset + 30 + size_t{b.u16(loc.local_offset + 26)} + b.u16(loc.local_offset + 28);
    if (!b.has(start, loc.compressed)) return "entry data outside the file";
    // The target is emptied before the method is known, so even an unsupported method leaves a
    // file behind.
    std::ofstream out(target, std::ios::binary | std::ios::trunc);
    if (!out) return "cannot write " + target.string();
    uLong crc = crc32(0L, Z_NULL, 0);
    uint64_t total = 0;
    // Both methods write through here, which keeps the checksum and byte count in step with what
    // reached the file. The two are compared with the directory once all data has been written.
    auto put = [&](const unsigned char* p, size_t n) {
      crc = crc32(crc, p, static_cast<uInt>(n));
      total += n;
      return static_cast<bool>(out.write(reinterpret_cast<const char*>(p), std::streamsize(n)));
    };
    if (loc.method == 0) {
      if (loc.compressed != loc.size) return "stored entry with two sizes";
      if (!put(b.at(start), loc.compressed)) return "cannot write " + target.string();
    } else if (loc.method == 8) {
      if (std::string err = inflate_to(b.at(start), loc.compressed, loc.size, put); !err.empty())
        return err;
    } else {
      return "compression method " + std::to_string(loc.method) + " is not read";
    }
    if (total != loc.size) return "entry size does not match the directory";
    if (crc != loc.crc) return "entry checksum does not match";
    if (!out.flush()) return "cannot write " + target.string();
    return {};
  }

 private:
  template <class Put>
  static std::string inflate_to(const unsigned char* in, uint32_t in_len, uint32_t expected,
                                Put& put) {
    z_stream zs{};
    // Negative window bits select raw deflate with no zlib header or trailer, which is how ZIP
    // stores it; the checksum is the archive's own CRC-32.
    if (inflateInit2(&zs, -MAX_WBITS) != Z_OK) return "zlib did not initialise";
    zs.next_in = const_cast<Bytef*>(in);
    zs.avail_in = in_len;
    unsigned char buf[65536];
    uint64_t produced = 0;
    std::string err;
    for (;;) {
      zs.next_out = buf;
      zs.avail_out = sizeof buf;
      const int rc = inflate(&zs, Z_NO_FLUSH);
      const size_t got = sizeof buf - zs.avail_out;
      produced += got;
      // Tested before put, so the surplus is never written. With 70000 expected, the first full
      // buffer brings 65536 and is kept; a second full one makes 131072 and stops the loop.
      if (produced > expected) {
        err = "entry larger than the directory says";
        break;
      }
      if (got > 0 && !put(buf, got)) {
        err = "cannot write the entry";
        break;
      }
      if (rc == Z_STREAM_END) break;
      if (rc != Z_OK) {
        err = "damaged deflate data";
        break;
      }
      // No output and no input left, yet no end of stream: another call could not make progress.
      if (got == 0 && zs.avail_in == 0) {
        err = "deflate data ends early";
        break;
      }
    }
    inflateEnd(&zs);
    return err;
  }

  std::vector<unsigned char> data_;
  std::vector<ZipEntry> entries_;
  std::vector<Located> located_;
};

void put16(std::string& s, uint32_t v) {
  s += static_cast<char>(v & 0xff);
  s += static_cast<char>((v >> 8) & 0xff);
}
void put32(std::string& s, uint32_t v) {
  put16(s, v & 0xffff);
  put16(s, v >> 16);
}

// Raw deflate of `data`; on failure `error` says why.
std::string deflated(const std::string& data, std::string* error) {
  z_stream zs{};
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) !=
      Z_OK) {
    *error = "zlib did not initialise";
    return {};
  }
  // deflateBound is the worst case for this input, which lets one deflate call with Z_FINISH
  // complete; the string is then cut to the bytes produced.
  std::string out(deflateBound(&zs, static_cast<uLong>(data.size())), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) *error = "deflate failed";
  return out;
}

}  // namespace

// Builds two strings in one pass, the local headers with their data in out and the matching
// directory records in dir, and joins them at the end. The file is opened only after everything is
// built, so a size or deflate error leaves an existing file as it was.
std::string write_zip_archive(const std::filesystem::path& file,
                              const std::vector<ZipContent>& contents) {
  // 0xFFFF itself is excluded, since a reader takes it as the ZIP64 mark; the size limits below
  // exclude 0xFFFFFFFF likewise.
  if (contents.size() >= 0xFFFF) return "too many entries";
  std::string out, dir;
  for (const ZipContent& c : contents) {
    if (c.data.size() >= 0xFFFFFFFFu || c.name.size() >= 0xFFFF || out.size() >= 0xFFFFFFFFu)
      return "archive too large";
    std::string error;
    std::string body = deflated(c.data, &error);
    if (!error.empty()) return error;
    uint16_t method = 8;
    // An empty entry shows the case: deflate still emits a few bytes, which is no gain over 0, so
    // it is stored.
    if (body.size() >= c.data.size()) {
      body = c.data;
      method = 0;
    }
    const uint32_t crc = static_cast<uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(c.data.data()), static_cast<uInt>(c.data.size())));
    // Taken before the local header is appended, as the directory must point at the header's first
    // byte.
    const uint32_t offset = static_cast<uint32_t>(out.size());
    // The 26 bytes that both headers share. After a 4-byte signature they make the 30-byte local
    // header; after signature and made-by, with 14 more bytes behind them, the 46-byte directory
    // record.
    auto header = [&](std::string& s) {
      put16(s, 20);      // version needed
      put16(s, 0x0800);  // names in UTF-8
      put16(s, method);
      put16(s, 0);     // time
      put16(s, 0x21);  // date: 1980-01-01
      put32(s, crc);
      put32(s, static_cast<uint32_t>(body.size()));
      put32(s, static_cast<uint32_t>(c.data.size()));
      put16(s, static_cast<uint32_t>(c.name.size()));
      put16(s, 0);  // extra
    };
    put32(out, kLocalSig);
    header(out);
    out += c.name;
    out += body;
    put32(dir, kCentralSig);
    put16(dir, 20);  // made by: MS-DOS
    header(dir);
    put16(dir, 0);  // comment
    put16(dir, 0);  // disk
    put16(dir, 0);  // internal attributes
    put32(dir, 0);  // external attributes
    put32(dir, offset);
    dir += c.name;
  }
  if (out.size() + dir.size() >= 0xFFFFFFFFu) return "archive too large";
  const uint32_t dir_offset = static_cast<uint32_t>(out.size());
  out += dir;
  // The end record, 22 bytes without a comment. Empty contents give a file of just this record,
  // which read_directory accepts as an archive with no entries.
  put32(out, kEndSig);
  put16(out, 0);
  put16(out, 0);
  put16(out, static_cast<uint32_t>(contents.size()));
  put16(out, static_cast<uint32_t>(contents.size()));
  put32(out, static_cast<uint32_t>(dir.size()));
  put32(out, dir_offset);
  put16(out, 0);
  std::ofstream f(file, std::ios::binary | std::ios::trunc);
  if (!f || !f.write(out.data(), std::streamsize(out.size())) || !f.flush())
    return "cannot write " + file.string();
  return {};
}

std::unique_ptr<ZipArchive> open_zip_archive(const std::filesystem::path& file,
                                             std::string* error) {
  std::error_code ec;
  const std::uintmax_t size = std::filesystem::file_size(file, ec);
  if (ec) {
    *error = "cannot read " + file.string() + ": " + ec.message();
    return nullptr;
  }
  if (size > kMaxArchive) {
    *error = "archive too large";
    return nullptr;
  }
  std::ifstream in(file, std::ios::binary);
  std::vector<unsigned char> data(static_cast<size_t>(size));
  // A file that shrank after its size was taken makes the read come up short and fail. An empty
  // file gets through here and is refused by read_directory as too short.
  if (!in || !in.read(reinterpret_cast<char*>(data.data()), std::streamsize(size))) {
    *error = "cannot read " + file.string();
    return nullptr;
  }
  auto archive = std::make_unique<ZlibArchive>(std::move(data));
  if (std::string err = archive->read_directory(); !err.empty()) {
    *error = "not a readable ZIP archive: " + err;
    return nullptr;
  }
  return archive;
}

}  // namespace tavro::platform
