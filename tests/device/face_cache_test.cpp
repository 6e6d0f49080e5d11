// The face rows cache: a transfer after a restart takes its rows from the cache without
// the converter; an entry that no longer matches its image, or that is damaged, is
// converted and written anew; the shipped default images never need the converter. The converter is
// a stand-in, so this runs on every OS.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>

#include "device/face_cache.h"
#include "device/image_store.h"
#include "device/image_transfer.h"
#include "fake_deck.h"
#include "image_test_support.h"
#include "scripted_converter.h"

namespace tavro {
namespace {

namespace fs = std::filesystem;
using testing::FakeDeck;
using testing::ImageRuntime;
using testing::LogCapture;
using testing::read_file;
using testing::ScriptedConverter;
using testing::write_file;

// Gives each test one uploaded image, the path its cache entry will have, and a converter that
// counts its calls and can be told to fail. The calls count is how the tests tell rows read from a
// file from rows converted anew.
class FaceCache : public ::testing::Test {
 protected:
  FaceCache() {
    env_.rt->image_converter = converter_;
    write_file(image_, "the image's bytes");
  }

  // Members are initialised in the order they are declared: the paths below are built from env_
  // and name_, so both must stay above them.
  ImageRuntime env_;
  std::shared_ptr<ScriptedConverter> converter_ = std::make_shared<ScriptedConverter>();
  const std::string name_ = "0123456789abcdef.png";
  const fs::path image_ = env_.paths().UPLOAD_FOLDER / name_;
  const fs::path entry_ = face_cache_folder(env_.paths()) / (name_ + ".rows");
};

TEST_F(FaceCache, AfterARestartTheRowsComeFromTheCacheWithoutTheConverter) {
  {
    // This scope ends the first fake deck before the restart is played; the cache entry stays on
    // disk.
    FakeDeck deck(*env_.deck);
    ASSERT_TRUE(upload_image_to_arduino(*env_.deck, name_, "0123456789abcdef"));
    EXPECT_EQ(converter_->calls, 1);
  }
  // The same data folder in a new process, whose converter must not be called.
  auto failing = std::make_shared<ScriptedConverter>();
  // With a failing converter the upload can succeed only if its rows come from the cache.
  failing->fail = true;
  Runtime restarted(env_.paths());
  restarted.image_converter = failing;
  Deck restarted_deck(restarted);
  FakeDeck deck(restarted_deck);
  ASSERT_TRUE(upload_image_to_arduino(restarted_deck, name_, "0123456789abcdef"));
  EXPECT_EQ(failing->calls, 0);
  const auto lines = deck.lines();
  ASSERT_EQ(lines.size(), 87u);
  for (int y = 0; y < 85; ++y) {
    EXPECT_EQ(lines[1 + y], "IMG_DAT:" + ScriptedConverter::rows_of('A')[y]) << y;
  }
}

TEST_F(FaceCache, StaleOrDamagedEntriesAreRebuilt) {
  struct Case {
    const char* what;
    std::function<void()> spoil;
  };
  // Each case spoils the entry or its image in one way. The rebuild that follows leaves a good
  // entry for the next case, so the damage does not add up. Moving the image's time by 5 seconds
  // is enough to make the entry stale, though the bytes are the same.
  const std::vector<Case> cases = {
      {"image touched",
       [&] { fs::last_write_time(image_, fs::last_write_time(image_) + std::chrono::seconds(5)); }},
      {"image replaced", [&] { write_file(image_, "other bytes"); }},
      {"entry cut short", [&] { fs::resize_file(entry_, fs::file_size(entry_) / 2); }},
      {"entry cut at a row's end",
       [&] {
         const std::string text = read_file(entry_);
         // Starting the search six characters from the end passes over a newline that closes the
         // file. The cut then falls just after an earlier newline, so the remaining lines are
         // whole and only their number or the ending can give the damage away.
         write_file(entry_, text.substr(0, text.rfind('\n', text.size() - 6) + 1));
       }},
      {"a row damaged",
       [&] {
         std::string text = read_file(entry_);
         // 'g' is not a hexadecimal digit, and the file's length stays the same, so the content
         // itself has to be checked.
         text[text.size() - 100] = 'g';
         write_file(entry_, text);
       }},
      {"bytes after the end", [&] { write_file(entry_, read_file(entry_) + "AAAA\n"); }},
      {"another image's entry",
       [&] {
         std::string text = read_file(entry_);
         // The entry holds its image's name; changing the first character makes it name
         // f123456789abcdef.png while the length stays the same.
         text.replace(text.find(name_), 1, "f");
         write_file(entry_, text);
       }},
      {"entry removed", [&] { fs::remove(entry_); }},
  };
  // The eight cases use '1' to '8', so rows left over from an earlier case cannot pass for new
  // ones. After '9' the next character is ':', which is no hexadecimal digit, so the list has room
  // for only one more case.
  char digit = '0';  // one hexadecimal digit per case
  std::vector<std::string> rows;
  std::string error;
  converter_->digit = digit;
  ASSERT_TRUE(prepare_face_rows(*env_.rt, name_, image_, &rows, &error)) << error;
  for (const Case& c : cases) {
    c.spoil();
    converter_->digit = ++digit;
    const int before = converter_->calls;
    ASSERT_TRUE(prepare_face_rows(*env_.rt, name_, image_, &rows, &error)) << c.what << error;
    EXPECT_EQ(converter_->calls, before + 1) << c.what;
    EXPECT_EQ(rows, ScriptedConverter::rows_of(digit)) << c.what;
    // Written anew: the next read is served from it.
    ASSERT_TRUE(prepare_face_rows(*env_.rt, name_, image_, &rows, &error));
    EXPECT_EQ(converter_->calls, before + 1) << c.what;
    EXPECT_EQ(rows, ScriptedConverter::rows_of(digit)) << c.what;
  }
}

// The default images shipped in web/static/uploads, each with its rows file.
std::vector<fs::path> shipped_default_images() {
  const char* src = std::getenv("TAVRO_SOURCE_DIR");
  std::vector<fs::path> out;
  // Without the variable the list is empty, and the tests that use it fail on their first
  // assertion instead of passing with nothing checked.
  if (!src) return out;
  for (const auto& e : fs::directory_iterator(fs::path(src) / "web" / "static" / "uploads")) {
    const std::string name = e.path().filename().string();
    // The rows files end in ".rows", so the extension test keeps them out of the list.
    if (name.rfind("def_", 0) == 0 && e.path().extension() == ".png") out.push_back(e.path());
  }
  return out;
}

// Copies the rows unchanged even when the image gets another name, which is how a test below makes
// rows that do not belong to the new name.
void copy_with_rows(const fs::path& image, const fs::path& folder, const std::string& as) {
  write_file(folder / as, read_file(image));
  write_file(folder / (as + ".rows"), read_file(image.string() + ".rows"));
}

// A freshly connected deck asks for its default images first: each of them goes out with
// its shipped rows, and the converter (the image helper in the program) never starts.
TEST_F(FaceCache, ShippedDefaultImagesNeverStartTheConverter) {
  const auto shipped = shipped_default_images();
  ASSERT_GE(shipped.size(), 25u);
  const fs::path folder = default_image_folder(env_.paths());
  converter_->fail = true;
  for (const fs::path& image : shipped) {
    const std::string name = image.filename().string();
    copy_with_rows(image, folder, name);
    std::vector<std::string> rows;
    std::string error;
    EXPECT_TRUE(prepare_face_rows(*env_.rt, name, folder / name, &rows, &error))
        << name << ": " << error;
  }
  EXPECT_EQ(converter_->calls, 0);

  FakeDeck deck(*env_.deck);
  ASSERT_TRUE(upload_image_to_arduino(*env_.deck, "def_play.png", "def_play"));
  EXPECT_EQ(converter_->calls, 0);
  const auto lines = deck.lines();
  ASSERT_EQ(lines.size(), 87u);
  const std::string entry = read_file(folder / "def_play.png.rows");
  // substr(8) removes "IMG_DAT:", which is 8 characters long. The first two rows sent must stand
  // one after the other in the shipped file.
  EXPECT_NE(entry.find(lines[1].substr(8) + "\n" + lines[2].substr(8) + "\n"), std::string::npos);
  // Shipped rows are used where they lie; no second copy goes into the cache folder.
  EXPECT_FALSE(fs::exists(face_cache_folder(env_.paths()) / "def_play.png.rows"));
}

// Shipped rows count only for the very image they were made from.
TEST_F(FaceCache, DefaultImagesWithoutMatchingRowsAreConverted) {
  const auto shipped = shipped_default_images();
  ASSERT_FALSE(shipped.empty());
  const fs::path folder = default_image_folder(env_.paths());
  // The first image found serves only to give the folder, as the order of a directory listing is
  // not fixed.
  const fs::path play = shipped.front().parent_path() / "def_play.png";
  struct Case {
    const char* what;
    std::function<void()> make;
  };
  const std::vector<Case> cases = {
      {"no rows file", [&] { write_file(folder / "def_x.png", read_file(play)); }},
      {"image changed since",
       [&] {
         copy_with_rows(play, folder, "def_x.png");
         // The rows still match the name here, so the added byte in the image is what must make
         // them count as stale.
         write_file(folder / "def_x.png", read_file(play) + "x");
       }},
      {"another image's rows",
       [&] {
         copy_with_rows(play, folder, "def_x.png");
         write_file(folder / "def_x.png", read_file(play.parent_path() / "def_next.png"));
       }},
      {"rows under another name", [&] { copy_with_rows(play, folder, "def_x.png"); }},
      {"rows file damaged",
       [&] {
         write_file(folder / "def_x.png", read_file(play));
         std::string rows = read_file(play.string() + ".rows");
         rows[rows.size() - 100] = 'g';
         write_file(folder / "def_x.png.rows", rows);
       }},
  };
  for (const Case& c : cases) {
    fs::remove(folder / "def_x.png.rows");
    // A conversion in one case may leave a cache entry for def_x.png, which could serve the next
    // case without a call. Removing a file that is not there does no harm, as in the first round.
    fs::remove(face_cache_folder(env_.paths()) / "def_x.png.rows");
    c.make();
    const int before = converter_->calls;
    std::vector<std::string> rows;
    std::string error;
    ASSERT_TRUE(prepare_face_rows(*env_.rt, "def_x.png", folder / "def_x.png", &rows, &error))
        << c.what << ": " << error;
    EXPECT_EQ(converter_->calls, before + 1) << c.what;
    // 'A' is the converter's digit when a test sets none, so these rows are converted ones, not
    // shipped ones.
    EXPECT_EQ(rows, ScriptedConverter::rows_of('A')) << c.what;
  }
}

TEST_F(FaceCache, AFailedConversionLeavesNoEntryAndSendsNothing) {
  converter_->fail = true;
  LogCapture log;
  EXPECT_FALSE(upload_image_to_arduino(*env_.deck, name_, "0123456789abcdef"));
  EXPECT_TRUE(log.contains("Upload process error: the codec was needed"));
  EXPECT_FALSE(fs::exists(entry_));
  // Not even the line that comes before the rows may be queued, or the deck would see the start of
  // a transfer that has no data.
  EXPECT_FALSE(env_.deck->queue().pop_for(std::chrono::milliseconds(0)));
}

TEST_F(FaceCache, LeftoversOfInterruptedWritersGoEntriesStay) {
  std::vector<std::string> rows;
  std::string error;
  // Makes a real entry first, so the cleanup has something it must keep next to the two dot files
  // it must remove.
  ASSERT_TRUE(prepare_face_rows(*env_.rt, name_, image_, &rows, &error)) << error;
  const fs::path folder = face_cache_folder(env_.paths());
  write_file(folder / ".0011223344556677.tmp", "half an entry");
  write_file(folder / ".8899aabbccddeeff.in", "an upload's bytes");
  remove_face_cache_leftovers(env_.paths());
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder))
    names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{name_ + ".rows"});
}

}  // namespace
}  // namespace tavro
