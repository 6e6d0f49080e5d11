// Linux ZIP reading through libzip (archive opened read-only with consistency checks;
// entries read through zip_fopen_index). A symbolic link is an entry made on Unix whose
// external attributes carry S_IFLNK.
// Implements: open_zip_archive (zip_archive.h). Packages: libzip-dev.
#include <sys/stat.h>
#include <zip.h>

#include <fstream>

#include "platform/zip_archive.h"

namespace tavro::platform {
namespace {

class LibzipArchive : public ZipArchive {
 public:
  explicit LibzipArchive(zip_t* za) : za_(za) {}
  ~LibzipArchive() override { zip_discard(za_); }
  LibzipArchive(const LibzipArchive&) = delete;
  LibzipArchive& operator=(const LibzipArchive&) = delete;

  std::string read_entries() {
    const zip_int64_t n = zip_get_num_entries(za_, 0);
    for (zip_int64_t i = 0; i < n; ++i) {
      const char* name = zip_get_name(za_, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW);
      if (!name) return zip_strerror(za_);
      ZipEntry e;
      e.name = name;
      e.is_directory = !e.name.empty() && e.name.back() == '/';
      zip_uint8_t opsys = 0;
      zip_uint32_t attributes = 0;
      if (zip_file_get_external_attributes(za_, static_cast<zip_uint64_t>(i), 0, &opsys,
                                           &attributes) == 0 &&
          opsys == ZIP_OPSYS_UNIX) {
        e.is_symlink = ((attributes >> 16) & S_IFMT) == S_IFLNK;
      }
      entries_.push_back(std::move(e));
    }
    return {};
  }

  const std::vector<ZipEntry>& entries() const override { return entries_; }

  std::string extract(size_t index, const std::filesystem::path& target) override {
    zip_file_t* zf = zip_fopen_index(za_, index, 0);
    if (!zf) return zip_strerror(za_);
    std::ofstream out(target, std::ios::binary | std::ios::trunc);
    std::string err;
    if (!out) err = "cannot write " + target.string();
    char buf[65536];
    while (err.empty()) {
      const zip_int64_t got = zip_fread(zf, buf, sizeof buf);
      if (got < 0) {
        err = zip_file_strerror(zf);
      } else if (got == 0) {
        break;
      } else if (!out.write(buf, got)) {
        err = "cannot write " + target.string();
      }
    }
    zip_fclose(zf);
    if (err.empty() && !out.flush()) err = "cannot write " + target.string();
    return err;
  }

 private:
  zip_t* za_;
  std::vector<ZipEntry> entries_;
};

}  // namespace

std::unique_ptr<ZipArchive> open_zip_archive(const std::filesystem::path& file,
                                             std::string* error) {
  int code = 0;
  zip_t* za = zip_open(file.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &code);
  if (!za) {
    zip_error_t ze;
    zip_error_init_with_code(&ze, code);
    *error = std::string("not a readable ZIP archive: ") + zip_error_strerror(&ze);
    zip_error_fini(&ze);
    return nullptr;
  }
  auto archive = std::make_unique<LibzipArchive>(za);
  if (std::string err = archive->read_entries(); !err.empty()) {
    *error = "not a readable ZIP archive: " + err;
    return nullptr;
  }
  return archive;
}

}  // namespace tavro::platform
