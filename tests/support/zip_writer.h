// Test helper: ZIP archives built byte by byte, so a test can hold names no archiver would
// write ("../x", "/abs", "C:\x") and Unix symbolic-link entries. Entries are stored, or
// deflated with zlib; an entry may also carry a deflate stream of its own and declare any size
// (an entry that lies about its size).
#pragma once

#include <zlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace tavro::testing {

struct ZipFixtureEntry {
  std::string name;
  std::string data;
  bool deflate = false;
  bool symlink = false;                 // made on Unix with mode 0120777: `data` is the link target
  std::optional<std::string> deflated;  // the entry's deflate stream as it is (then `data`
                                        // is unused and the checksum is 0)
  std::optional<uint32_t> declared_size;  // instead of the real uncompressed size
};

// A raw deflate stream of `mib` MiB of zero bytes, made from one compressed MiB repeated: a
// stream that inflates to gigabytes costs a few megabytes and no time to build.
inline std::string deflated_zeros(uint32_t mib) {
  const std::string block(1u << 20, '\0');
  z_stream zs{};
  deflateInit2(&zs, 9, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::string segment(deflateBound(&zs, static_cast<uLong>(block.size())) + 64, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(block.data()));
  zs.avail_in = static_cast<uInt>(block.size());
  zs.next_out = reinterpret_cast<Bytef*>(segment.data());
  zs.avail_out = static_cast<uInt>(segment.size());
  deflate(&zs, Z_FULL_FLUSH);  // byte-aligned, no history: the segment stands alone
  segment.resize(zs.total_out);
  deflateEnd(&zs);
  std::string out;
  for (uint32_t i = 0; i < mib; ++i) out += segment;
  return out + std::string("\x03\x00", 2);  // an empty final block
}

inline std::string zip_bytes(const std::vector<ZipFixtureEntry>& entries) {
  std::string out, dir;
  auto u16 = [](std::string& s, uint32_t v) {
    s += static_cast<char>(v & 0xff);
    s += static_cast<char>((v >> 8) & 0xff);
  };
  auto u32 = [&](std::string& s, uint32_t v) {
    u16(s, v & 0xffff);
    u16(s, v >> 16);
  };
  for (const ZipFixtureEntry& e : entries) {
    std::string body = e.data;
    if (e.deflated) {
      body = *e.deflated;
    } else if (e.deflate) {
      z_stream zs{};
      deflateInit2(&zs, 9, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
      body.assign(deflateBound(&zs, static_cast<uLong>(e.data.size())), '\0');
      zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(e.data.data()));
      zs.avail_in = static_cast<uInt>(e.data.size());
      zs.next_out = reinterpret_cast<Bytef*>(body.data());
      zs.avail_out = static_cast<uInt>(body.size());
      deflate(&zs, Z_FINISH);
      body.resize(zs.total_out);
      deflateEnd(&zs);
    }
    const uint32_t crc =
        e.deflated ? 0
                   : static_cast<uint32_t>(::crc32(0, reinterpret_cast<const Bytef*>(e.data.data()),
                                                   static_cast<uInt>(e.data.size())));
    const uint32_t offset = static_cast<uint32_t>(out.size());
    const uint16_t method = e.deflate || e.deflated ? 8 : 0;
    const uint32_t size = e.declared_size.value_or(static_cast<uint32_t>(e.data.size()));
    u32(out, 0x04034b50);
    u16(out, 20);
    u16(out, 0);
    u16(out, method);
    u16(out, 0);
    u16(out, 0x21);
    u32(out, crc);
    u32(out, static_cast<uint32_t>(body.size()));
    u32(out, size);
    u16(out, static_cast<uint32_t>(e.name.size()));
    u16(out, 0);
    out += e.name;
    out += body;
    u32(dir, 0x02014b50);
    u16(dir, e.symlink ? (3 << 8) | 20 : 20);  // made by: Unix for links, else MS-DOS
    u16(dir, 20);
    u16(dir, 0);
    u16(dir, method);
    u16(dir, 0);
    u16(dir, 0x21);
    u32(dir, crc);
    u32(dir, static_cast<uint32_t>(body.size()));
    u32(dir, size);
    u16(dir, static_cast<uint32_t>(e.name.size()));
    u16(dir, 0);
    u16(dir, 0);
    u16(dir, 0);
    u16(dir, 0);
    u32(dir, e.symlink ? 0120777u << 16 : 0);
    u32(dir, offset);
    dir += e.name;
  }
  const uint32_t dir_offset = static_cast<uint32_t>(out.size());
  out += dir;
  u32(out, 0x06054b50);
  u16(out, 0);
  u16(out, 0);
  u16(out, static_cast<uint32_t>(entries.size()));
  u16(out, static_cast<uint32_t>(entries.size()));
  u32(out, static_cast<uint32_t>(dir.size()));
  u32(out, dir_offset);
  u16(out, 0);
  return out;
}

inline void write_zip(const std::filesystem::path& file, const std::vector<ZipFixtureEntry>& e) {
  std::ofstream(file, std::ios::binary) << zip_bytes(e);
}

}  // namespace tavro::testing
