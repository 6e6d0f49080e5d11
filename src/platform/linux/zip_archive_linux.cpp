// Linux ZIP reading and writing through libzip (archive opened read-only with consistency
// checks; entries read through zip_fopen_index; new archives from memory buffers). A symbolic
// link is an entry made on Unix whose external attributes carry S_IFLNK.
// libzip is opened at run time on the first archive, so a start does not load it (nor the
// crypto library it brings).
// Implements: open_zip_archive (zip_archive.h). Packages: libzip-dev (headers); libzip at
// run time.
#include <sys/stat.h>
#include <zip.h>

#include <fstream>

#include "platform/shared_library.h"
#include "platform/zip_archive.h"

namespace tavro::platform {
namespace {

// Reads and writes ZIP archives through a table of libzip functions that is resolved at run time.
// Both entry points fetch the table first and give up with its error text when the library pointer
// is null. Opening lists the whole directory before the archive is handed out, so a caller sees
// the entries first and then extracts them by their position in that list. Writing only queues the
// buffers on a new archive, and the output file is produced when that archive is closed.
struct Libzip {
  std::unique_ptr<SharedLibrary> lib;  // null when libzip could not be opened
  std::string error;
  decltype(&zip_open) open = nullptr;
  decltype(&zip_discard) discard = nullptr;
  decltype(&zip_get_num_entries) get_num_entries = nullptr;
  decltype(&zip_get_name) get_name = nullptr;
  decltype(&zip_file_get_external_attributes) file_get_external_attributes = nullptr;
  decltype(&zip_fopen_index) fopen_index = nullptr;
  decltype(&zip_fread) fread = nullptr;
  decltype(&zip_fclose) fclose = nullptr;
  decltype(&zip_strerror) strerror = nullptr;
  decltype(&zip_file_strerror) file_strerror = nullptr;
  decltype(&zip_error_init_with_code) error_init_with_code = nullptr;
  decltype(&zip_error_strerror) error_strerror = nullptr;
  decltype(&zip_error_fini) error_fini = nullptr;
  decltype(&zip_stat_index) stat_index = nullptr;
  decltype(&zip_source_buffer) source_buffer = nullptr;
  decltype(&zip_source_free) source_free = nullptr;
  decltype(&zip_file_add) file_add = nullptr;
  decltype(&zip_close) close = nullptr;
};

// Opened on the first call, once.
const Libzip& libzip() {
  // The static is initialised once, even with several threads calling, and a failed load is kept
  // as well: later calls get the same error without another try.
  static const Libzip table = [] {
    Libzip z;
    z.lib = open_shared_library("libzip.so.4", &z.error);
    if (!z.lib) return z;
    bool all = true;
    // The lookup stands before `&& all`, so it runs for each name even after one has failed, and a
    // single failure keeps `all` false.
    auto take = [&](auto& fn, const char* name) { all = take_symbol(*z.lib, fn, name) && all; };
    take(z.open, "zip_open");
    take(z.discard, "zip_discard");
    take(z.get_num_entries, "zip_get_num_entries");
    take(z.get_name, "zip_get_name");
    take(z.file_get_external_attributes, "zip_file_get_external_attributes");
    take(z.fopen_index, "zip_fopen_index");
    take(z.fread, "zip_fread");
    take(z.fclose, "zip_fclose");
    take(z.strerror, "zip_strerror");
    take(z.file_strerror, "zip_file_strerror");
    take(z.error_init_with_code, "zip_error_init_with_code");
    take(z.error_strerror, "zip_error_strerror");
    take(z.error_fini, "zip_error_fini");
    take(z.stat_index, "zip_stat_index");
    take(z.source_buffer, "zip_source_buffer");
    take(z.source_free, "zip_source_free");
    take(z.file_add, "zip_file_add");
    take(z.close, "zip_close");
    if (all) return z;
    // A fresh table leaves `lib` null, so the callers' one check covers a missing function as well
    // as a missing library.
    Libzip none;
    none.error = "libzip lacks functions Tavro uses";
    return none;
  }();
  return table;
}

// Owns the open zip_t and discards it at the end, which closes it without writing. The function
// table is only referenced; it is the static one, which outlives the call that made the archive.
class LibzipArchive : public ZipArchive {
 public:
  LibzipArchive(const Libzip& z, zip_t* za) : z_(z), za_(za) {}
  ~LibzipArchive() override { z_.discard(za_); }
  LibzipArchive(const LibzipArchive&) = delete;
  LibzipArchive& operator=(const LibzipArchive&) = delete;

  // Fills the list in libzip's index order without skipping an entry, so a position in `entries_`
  // is also the index extract passes to libzip. Returns an error text at the first entry that
  // cannot be read.
  std::string read_entries() {
    const zip_int64_t n = z_.get_num_entries(za_, 0);
    for (zip_int64_t i = 0; i < n; ++i) {
      const char* name = z_.get_name(za_, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW);
      if (!name) return z_.strerror(za_);
      ZipEntry e;
      e.name = name;
      e.is_directory = !e.name.empty() && e.name.back() == '/';
      zip_uint8_t opsys = 0;
      zip_uint32_t attributes = 0;
      if (z_.file_get_external_attributes(za_, static_cast<zip_uint64_t>(i), 0, &opsys,
                                          &attributes) == 0 &&
          opsys == ZIP_OPSYS_UNIX) {
        // The upper 16 bits hold the Unix mode: 0xA1FF0000 gives 0xA1FF, whose type bits are
        // 0xA000, a symbolic link.
        e.is_symlink = ((attributes >> 16) & S_IFMT) == S_IFLNK;
      }
      zip_stat_t st;
      if (z_.stat_index(za_, static_cast<zip_uint64_t>(i), 0, &st) != 0) return z_.strerror(za_);
      if (st.valid & ZIP_STAT_SIZE) e.size = st.size;
      entries_.push_back(std::move(e));
    }
    return {};
  }

  const std::vector<ZipEntry>& entries() const override { return entries_; }

  std::string extract(size_t index, const std::filesystem::path& target) override {
    zip_file_t* zf = z_.fopen_index(za_, index, 0);
    if (!zf) return z_.strerror(za_);
    std::ofstream out(target, std::ios::binary | std::ios::trunc);
    std::string err;
    if (!out) err = "cannot write " + target.string();
    // The listed size caps what is unpacked. With 70000 declared, reads of 65536 and 4464 bytes
    // pass; one more byte makes 70001 and stops the loop before that chunk is written.
    const std::uint64_t declared = index < entries_.size() ? entries_[index].size : 0;
    std::uint64_t total = 0;
    char buf[65536];
    while (err.empty()) {
      const zip_int64_t got = z_.fread(zf, buf, sizeof buf);
      if (got > 0) total += static_cast<std::uint64_t>(got);
      if (got < 0) {
        err = z_.file_strerror(zf);
      } else if (got == 0) {
        break;
      } else if (total > declared) {
        err = "entry larger than the directory says";
      } else if (!out.write(buf, got)) {
        err = "cannot write " + target.string();
      }
    }
    z_.fclose(zf);
    // Buffered bytes may reach the disk only here, so a full disk can show up as late as this. On
    // an error the target keeps whatever was written before it.
    if (err.empty() && !out.flush()) err = "cannot write " + target.string();
    return err;
  }

 private:
  const Libzip& z_;
  zip_t* za_;
  std::vector<ZipEntry> entries_;
};

}  // namespace

std::unique_ptr<ZipArchive> open_zip_archive(const std::filesystem::path& file,
                                             std::string* error) {
  const Libzip& z = libzip();
  if (!z.lib) {
    *error = "cannot read ZIP archives: " + z.error;
    return nullptr;
  }
  int code = 0;
  // When opening fails there is no archive to ask for a message, so the text is built from `code`.
  zip_t* za = z.open(file.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &code);
  if (!za) {
    zip_error_t ze;
    z.error_init_with_code(&ze, code);
    *error = std::string("not a readable ZIP archive: ") + z.error_strerror(&ze);
    z.error_fini(&ze);
    return nullptr;
  }
  // From here the object owns `za`, so the early return below closes it too.
  auto archive = std::make_unique<LibzipArchive>(z, za);
  if (std::string err = archive->read_entries(); !err.empty()) {
    *error = "not a readable ZIP archive: " + err;
    return nullptr;
  }
  return archive;
}

std::string write_zip_archive(const std::filesystem::path& file,
                              const std::vector<ZipContent>& contents) {
  const Libzip& z = libzip();
  if (!z.lib) return "cannot write ZIP archives: " + z.error;
  int code = 0;
  // Existing contents are ignored, but the file on disk is replaced only at close; discarding
  // after a failed add leaves it as it was.
  zip_t* za = z.open(file.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
  if (!za) {
    zip_error_t ze;
    z.error_init_with_code(&ze, code);
    std::string err = "cannot create " + file.string() + ": " + z.error_strerror(&ze);
    z.error_fini(&ze);
    return err;
  }
  // The buffers are read by zip_close: `contents` outlives it.
  for (const ZipContent& c : contents) {
    zip_source_t* src = z.source_buffer(za, c.data.data(), c.data.size(), 0);
    // A successful add hands the source to the archive. After a failed one it is still ours and
    // must be freed.
    if (!src || z.file_add(za, c.name.c_str(), src, ZIP_FL_ENC_UTF_8) < 0) {
      std::string err = "cannot add " + c.name + ": " + z.strerror(za);
      if (src) z.source_free(src);
      z.discard(za);
      return err;
    }
  }
  // A failed close leaves the archive open, so it still has to be discarded, after its error text
  // is taken.
  if (z.close(za) != 0) {
    std::string err = "cannot write " + file.string() + ": " + z.strerror(za);
    z.discard(za);
    return err;
  }
  return {};
}

}  // namespace tavro::platform
