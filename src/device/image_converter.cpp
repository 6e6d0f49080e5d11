/*
 * Turns image bytes or files into deck rows, a PNG to store or RGB pixels, either in this process
 * or through a child process. InProcessConverter calls the codec directly; HelperConverter starts
 * a program with a mode and file names, and run_image_helper is the child's end, which works
 * through an InProcessConverter of its own. The two ends meet only in the printed lines and the
 * upload's two files, so a change to a mode, a line format or the closing "OK" has to be made on
 * both sides. Failures are passed on as the error text of an ImageResult, which crosses the
 * process border as an "ERROR" line.
 */
#include "device/image_converter.h"

#include <cstdio>
#include <fstream>
#include <system_error>

#include "base/text.h"
#include "core/runtime.h"
#include "device/face_image.h"
#include "device/image_store.h"
#include "platform/process.h"

namespace tavro {
namespace fs = std::filesystem;

namespace {

// Larger files are not images a deck face needs; reading them whole would only cost memory.
constexpr std::uintmax_t kMaxImageFileBytes = 64u << 20;
// The largest side stretch_file gives (icons, not photos).
constexpr int kMaxStretch = 256;

// A file's name as UTF-8 text.
std::string name_of(const fs::path& file) {
  // u8string holds char8_t, which does not convert to std::string, so the bytes are copied one by
  // one.
  const std::u8string name = file.filename().u8string();
  return std::string(name.begin(), name.end());
}

// Upper case only, as run_image_helper prints it. An empty text passes, so the caller has to check
// the length as well.
bool is_hex(std::string_view text) {
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

// T has to be named at each call, since it cannot be deduced from the error text. The value stays
// default-made.
template <class T>
ImageResult<T> failed(std::string error) {
  ImageResult<T> r;
  r.error = std::move(error);
  return r;
}

ImageResult<std::string> read_image_file(const fs::path& file) {
  std::error_code ec;
  const std::uintmax_t size = fs::file_size(file, ec);
  if (ec) return failed<std::string>(ec.message());
  // The size is tested before the buffer is allocated. Exactly 64 MiB (67108864 bytes) is still
  // read.
  if (size > kMaxImageFileBytes) return failed<std::string>("image file too large");
  std::ifstream in(file, std::ios::binary);
  ImageResult<std::string> r;
  r.value.assign(static_cast<size_t>(size), '\0');
  // Fails when the file could not be opened or has become shorter since its size was taken. An
  // empty file is no error here and gives an empty text, which is left to the codec to judge.
  if (!in.read(r.value.data(), static_cast<std::streamsize>(r.value.size()))) {
    return failed<std::string>("cannot read " + file.string());
  }
  return r;
}

ImageResult<std::vector<std::string>> rows_of_encoded(std::string_view data) {
  // Each side is scaled on its own, so only square images keep their proportions: 200 x 100 is
  // scaled by 0.425 across and 0.85 down to reach 85 x 85.
  auto fitted = stretch_rgb(data, FACE_IMAGE_SIZE, FACE_IMAGE_SIZE);
  if (!fitted.ok()) return failed<std::vector<std::string>>(fitted.error);
  ImageResult<std::vector<std::string>> r;
  r.value = face_rows(fitted.value);
  if (r.value.size() != FACE_IMAGE_SIZE)
    return failed<std::vector<std::string>>("conversion gave no rows");
  return r;
}

class InProcessConverter : public ImageConverter {
 public:
  ImageResult<FittedUpload> fit_upload(std::string_view data) override {
    auto fitted = cover_crop_rgb(data, STORE_IMAGE_SIZE);
    if (!fitted.ok()) return failed<FittedUpload>(fitted.error);
    auto png = encode_png(fitted.value);
    if (!png.ok()) return failed<FittedUpload>(png.error);
    // The rows of the PNG as it will be read back, so that they equal a later conversion.
    auto rows = rows_of_encoded(png.value);
    if (!rows.ok()) return failed<FittedUpload>(rows.error);
    ImageResult<FittedUpload> r;
    // The PNG may be moved only now, because rows_of_encoded reads the same string through a view.
    r.value.png = std::move(png.value);
    r.value.rows = std::move(rows.value);
    return r;
  }

  ImageResult<std::vector<std::string>> deck_rows(const fs::path& file) override {
    auto data = read_image_file(file);
    if (!data.ok()) return failed<std::vector<std::string>>(data.error);
    return rows_of_encoded(data.value);
  }

  ImageResult<RgbImage> stretch_file(const fs::path& file, int width, int height) override {
    // Tested before the file is read; it also limits the result to 256 x 256 x 3 = 196608 bytes.
    if (width < 1 || height < 1 || width > kMaxStretch || height > kMaxStretch) {
      return failed<RgbImage>("unsupported size");
    }
    auto data = read_image_file(file);
    if (!data.ok()) return failed<RgbImage>(data.error);
    return stretch_rgb(data.value, width, height);
  }
};

// Calls share only options_, which does not change after construction. Uploads running at the same
// time share work_dir, so they rely on new_upload_name giving each its own name.
class HelperConverter : public ImageConverter {
 public:
  explicit HelperConverter(HelperOptions options) : options_(std::move(options)) {}

  ImageResult<FittedUpload> fit_upload(std::string_view data) override {
    std::error_code ec;
    // The error is not looked at here: if the folder cannot be made, opening the input file below
    // fails and reports it.
    fs::create_directories(options_.work_dir, ec);
    // With the leading dot, face_image_id finds an empty id, so is_face_image_name refuses these
    // working files as face images.
    std::string stem = ".";
    stem += new_upload_name();
    const fs::path input = options_.work_dir / (stem + ".in");
    const fs::path output = options_.work_dir / (stem + ".out");
    ImageResult<FittedUpload> r;
    {
      // The inner block closes the stream before the child opens the file. The flush is part of
      // the test, so a full disk shows up here and not as a broken image in the child.
      std::ofstream out(input, std::ios::binary | std::ios::trunc);
      if (!out || !out.write(data.data(), static_cast<std::streamsize>(data.size())) ||
          !out.flush()) {
        r.error = "cannot hand the image to the converter";
      }
    }
    if (r.ok()) {
      // The child has ended when run returns, so the output file can be read after this. The rows
      // come from the child's printed lines, the PNG from the file.
      auto rows = run(options_.work_dir, {"upload", name_of(input), name_of(output)},
                      FACE_IMAGE_SIZE, is_face_row);
      if (rows.ok()) {
        auto png = read_image_file(output);
        // An empty error means the read succeeded. After a failed read the rows are still filled
        // in, so callers must test ok() before using the value.
        r.error = png.error;
        r.value.png = std::move(png.value);
        r.value.rows = std::move(rows.value);
      } else {
        r.error = rows.error;
      }
    }
    // Both files are removed whether or not the conversion worked. With the error code overload a
    // failed removal neither throws nor changes the result.
    fs::remove(input, ec);
    fs::remove(output, ec);
    return r;
  }

  ImageResult<std::vector<std::string>> deck_rows(const fs::path& file) override {
    // The child runs in the image's folder and gets only the file's name, so the two arguments
    // must come from the same path.
    return run(file.parent_path(), {"rows", name_of(file)}, FACE_IMAGE_SIZE, is_face_row);
  }

  ImageResult<RgbImage> stretch_file(const fs::path& file, int width, int height) override {
    // The same limits as in the in-process converter, tested here so that no child is started for
    // a size it would refuse.
    if (width < 1 || height < 1 || width > kMaxStretch || height > kMaxStretch) {
      return failed<RgbImage>("unsupported size");
    }
    auto lines = run(file.parent_path(),
                     {"rgb", name_of(file), std::to_string(width), std::to_string(height)},
                     static_cast<size_t>(height), [width](std::string_view line) {
                       // Six digits for each pixel: a width of 2 needs lines of exactly 12. The
                       // parsing below relies on this check.
                       return line.size() == static_cast<size_t>(width) * 6 && is_hex(line);
                     });
    if (!lines.ok()) return failed<RgbImage>(lines.error);
    ImageResult<RgbImage> r;
    r.value.width = width;
    r.value.height = height;
    for (const std::string& line : lines.value) {
      for (size_t i = 0; i < line.size(); i += 2) {
        // The result is used without a test because the line has passed is_hex and has an even
        // length: each pair lies between 00 and FF, and "1F" gives 31.
        r.value.pixels.push_back(*text::parse_int<uint8_t>(line.substr(i, 2), {.base = 16}));
      }
    }
    return r;
  }

 private:
  // Runs the helper in `folder` with `mode_args`; the `count` lines it answered before "OK",
  // each passing `valid`, or the reason it gave none. The helper gets plain file names in its
  // own folder: a folder path that a command line cannot carry on some systems (a user name
  // outside the code page) does not matter then.
  template <class Valid>
  ImageResult<std::vector<std::string>> run(const fs::path& folder,
                                            const std::vector<std::string>& mode_args, size_t count,
                                            Valid valid) {
    platform::ChildOptions child;
    child.working_directory = folder;
    child.args = options_.args;
    // The fixed arguments come first and the mode follows, since run_image_helper expects the mode
    // as the first argument after "--convert-image".
    child.args.insert(child.args.end(), mode_args.begin(), mode_args.end());
    const platform::ProcessResult p =
        platform::run_process(options_.program, child, options_.time_limit);
    if (!p.error.empty())
      return failed<std::vector<std::string>>("image converter did not start: " + p.error);
    if (p.timed_out) return failed<std::vector<std::string>>("image conversion took too long");
    for (const std::string& line : p.lines) {
      // Looked for before the exit code is judged, so the caller gets the child's own reason and
      // not just a number. The 6 is the length of "ERROR ".
      if (line.rfind("ERROR ", 0) == 0) return failed<std::vector<std::string>>(line.substr(6));
    }
    const size_t n = p.lines.size();
    // The line count is tested before the last line is read, so empty output is never indexed. A
    // child without an exit code does not compare equal to 0 and fails as well.
    bool whole = p.exit_code == 0 && n >= count + 1 && p.lines[n - 1] == "OK";
    for (size_t i = n - 1 - count; whole && i < n - 1; ++i) whole = valid(p.lines[i]);
    if (!whole) {
      return failed<std::vector<std::string>>(
          "image conversion failed (exit code " +
          (p.exit_code ? std::to_string(*p.exit_code) : std::string("none")) + ")");
    }
    ImageResult<std::vector<std::string>> r;
    // Takes the same lines the loop has checked; the count test above keeps the start inside the
    // list.
    r.value.assign(p.lines.end() - 1 - static_cast<std::ptrdiff_t>(count), p.lines.end() - 1);
    return r;
  }

  HelperOptions options_;
};

// One line of the helper's answer: no line ends inside.
std::string one_line(std::string text) {
  for (char& c : text)
    if (c == '\n' || c == '\r') c = ' ';
  return text;
}

int print_rows(const std::vector<std::string>& rows) {
  // Rows are printed as C strings, one to a line, so they must hold no zero byte and no line end.
  for (const std::string& row : rows) std::printf("%s\n", row.c_str());
  std::printf("OK\n");
  // A failed flush gives exit code 1, so the parent rejects the answer even if "OK" had got
  // through.
  return std::fflush(stdout) == 0 ? 0 : 1;
}

int print_error(const std::string& error) {
  // The parent reads the reason from a single line, so line ends inside the text are replaced
  // first.
  std::printf("ERROR %s\n", one_line(error).c_str());
  std::fflush(stdout);
  return 1;
}

}  // namespace

std::shared_ptr<ImageConverter> in_process_image_converter() {
  // Made on the first call, which the language guards against concurrent callers. The class has no
  // fields, so all callers can share the one object.
  static const auto converter = std::make_shared<InProcessConverter>();
  return converter;
}

std::shared_ptr<ImageConverter> helper_image_converter(HelperOptions options) {
  return std::make_shared<HelperConverter>(std::move(options));
}

ImageConverter& image_converter(Runtime& rt) {
  // The fallback reference outlives the temporary pointer because the static one keeps the object.
  // The runtime's own converter is valid only as long as something still holds it.
  return rt.image_converter ? *rt.image_converter : *in_process_image_converter();
}

int run_image_helper(const std::vector<std::string>& args) {
  InProcessConverter converter;
  // A mode counts only with its exact number of arguments; anything else falls through to the
  // usage text at the end.
  if (args.size() == 2 && args[0] == "rows") {
    auto rows = converter.deck_rows(fs::path(args[1]));
    return rows.ok() ? print_rows(rows.value) : print_error(rows.error);
  }
  if (args.size() == 3 && args[0] == "upload") {
    auto data = read_image_file(fs::path(args[1]));
    if (!data.ok()) return print_error(data.error);
    auto fitted = converter.fit_upload(data.value);
    if (!fitted.ok()) return print_error(fitted.error);
    std::ofstream out(fs::path(args[2]), std::ios::binary | std::ios::trunc);
    if (!out ||
        !out.write(fitted.value.png.data(),
                   static_cast<std::streamsize>(fitted.value.png.size())) ||
        !out.flush()) {
      return print_error("cannot write " + args[2]);
    }
    // The file is closed before the rows are printed, so the parent sees "OK" only after the whole
    // PNG has been written.
    out.close();
    return print_rows(fitted.value.rows);
  }
  if (args.size() == 4 && args[0] == "rgb") {
    // A size that is not a whole number is 0, which the converter refuses.
    const int width = text::parse_int<int>(args[2], text::kLenient).value_or(0);
    const int height = text::parse_int<int>(args[3], text::kLenient).value_or(0);
    auto image = converter.stretch_file(fs::path(args[1]), width, height);
    // Past this test both sizes lie between 1 and 256, so the loops below stay inside the image.
    if (!image.ok()) return print_error(image.error);
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string line;
    for (int y = 0; y < height; ++y) {
      line.clear();
      for (int x = 0; x < width; ++x) {
        const uint8_t* p = image.value.at(x, y);
        for (int c = 0; c < 3; ++c) {
          // High digit first: 0x1F becomes "1F", which the parent turns back into 31.
          line += kHex[p[c] >> 4];
          line += kHex[p[c] & 0xF];
        }
      }
      std::printf("%s\n", line.c_str());
    }
    std::printf("OK\n");
    return std::fflush(stdout) == 0 ? 0 : 1;
  }
  // The usage goes out as an "ERROR" line with exit code 1, so a parent that passes wrong
  // arguments receives it as the reason for the failure.
  return print_error(
      "usage: --convert-image rows <file> | upload <input> <output> | rgb <file> <w> <h>");
}

}  // namespace tavro
