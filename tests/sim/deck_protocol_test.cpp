// The deck firmware's side of the line protocol, driven through the virtual deck's serial
// port: line assembly, the command table, field cutting, image storage and requests, touch
// reports, WIPE with the countdown that follows, and the storage-full recovery.
#include <gtest/gtest.h>

#include <cstdio>

#include "deck_harness.h"

namespace tavro::testing {
namespace {

using Lines = std::vector<std::string>;

// The answer to a probe: the deck's name, then its firmware version.
const Lines PONG = {"PONG_TAVRO", "VERSION:2"};

std::string hex_row(int row, int digits = 340) {
  std::string s;
  char buf[5];
  for (int c = 0; s.size() < static_cast<size_t>(digits); c++) {
    std::snprintf(buf, sizeof buf, "%04X", (row * 85 + c) * 7 & 0xFFFF);
    s += buf;
  }
  return s.substr(0, digits);
}

Lines image_rows() {
  Lines rows;
  for (int r = 0; r < 85; r++) rows.push_back("IMG_DAT:" + hex_row(r));
  return rows;
}

uint64_t file_size(const Deck& d, const std::string& name) {
  std::error_code ec;
  auto n = std::filesystem::file_size(d.flash_dir() / name, ec);
  return ec ? 0 : n;
}

// ---- line assembly ----

TEST(DeckLineAssembly, LinesAndEndings) {
  struct Case {
    const char* name;
    std::string bytes;
    Lines want;
  };
  const Case cases[] = {
      {"LF", "PING\n", PONG},
      {"CR LF", "PING\r\n", PONG},
      {"CR anywhere is dropped", "P\rIN\rG\r\r\n", PONG},
      {"trimmed", " \t PING  \n", PONG},
      {"empty lines", "\n\r\n   \n", {}},
      {"prefix match in normal operation", "PINGPONG and more\n", PONG},
      {"not at the start", "XPING\n", {}},
      {"two lines in one write", "PING\nPING\n", {PONG[0], PONG[1], PONG[0], PONG[1]}},
      {"split across writes", "PI", {}},
      {"...second half", "NG\n", PONG},
      {"unknown command", "HELLO:1,2\n", {}},
  };
  Deck deck;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    deck.send_raw(c.bytes);
    EXPECT_EQ(deck.settle(), c.want);
  }
}

TEST(DeckLineAssembly, KeepsTheFirst1024Characters) {
  Deck deck;
  deck.send("IMG_BEGIN:long");
  EXPECT_EQ(deck.settle(), (Lines{"DEBUG: Opened for Write: /long", "ACK_IMG_BEGIN"}));
  // 8 + 2000 characters: the deck keeps "IMG_DAT:" and 1016 digits = 254 pixels.
  deck.send("IMG_DAT:" + std::string(2000, 'A') + "\nPING");
  EXPECT_EQ(deck.settle(), (Lines{"ACK_IMG_DAT", "PONG_TAVRO", "VERSION:2"}));
  deck.send("IMG_END");
  deck.settle();
  EXPECT_EQ(file_size(deck, "long"), 508u);

  // What is cut off is dropped up to the LF, not taken as a further line.
  deck.send(std::string(1020, 'x') + "PING");
  EXPECT_EQ(deck.settle(), Lines{});
}

// ---- commands ----

TEST(DeckCommands, PingIsAnsweredInTheMiddleOfATransfer) {
  Deck deck;
  deck.send("IMG_BEGIN:mid");
  deck.send("IMG_DAT:" + hex_row(0));
  deck.send("PING");
  deck.send("IMG_DAT:" + hex_row(1));
  deck.send("IMG_END");
  EXPECT_EQ(deck.settle(),
            (Lines{"DEBUG: Opened for Write: /mid", "ACK_IMG_BEGIN", "ACK_IMG_DAT", "PONG_TAVRO",
                   "VERSION:2", "ACK_IMG_DAT", "DEBUG: SPIFFS File Saved", "ACK_IMG_END"}));
  EXPECT_EQ(file_size(deck, "mid"), 340u);
}

TEST(DeckCommands, VersionIsGivenOnRequestAndAfterEveryPong) {
  Deck deck;
  deck.send("VERSION");
  EXPECT_EQ(deck.settle(), Lines{"VERSION:2"});
  // The version 1 firmware answers a probe with its name alone and ignores the request.
  Deck old({.firmware_v1 = true});
  old.send("PING");
  old.send("VERSION");
  EXPECT_EQ(old.settle(), Lines{"PONG_TAVRO"});
}

TEST(DeckCommands, BrightnessSetsTheBacklight) {
  struct Case {
    std::string line;
    Lines want;
    int duty;
  };
  const Case cases[] = {
      {"BRIGHT:128", {"DEBUG: Setting brightness to 128"}, 128},
      {"BRIGHT:0", {"DEBUG: Setting brightness to 0"}, 0},
      {"BRIGHT:999", {"DEBUG: Setting brightness to 255"}, 255},
      {"BRIGHT:-4", {"DEBUG: Setting brightness to 0"}, 0},
      {"BRIGHT", {}, 0},
  };
  Deck deck;
  EXPECT_EQ(deck.board().status().backlight, 255);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    deck.send(c.line);
    EXPECT_EQ(deck.settle(), c.want);
    EXPECT_EQ(deck.board().status().backlight, c.duty);
  }
}

// ---- BTN and BTN_IMG field cutting ----

TEST(DeckFaces, FieldCutting) {
  struct Case {
    std::string line;
    int slot;             // -1: the line changes nothing
    Lines labels;         // face texts drawn, in order
    uint16_t border = 0;  // border colour of the slot
  };
  const uint16_t red = rgb565(255, 0, 0), green = rgb565(0, 255, 0), blue = rgb565(0, 0, 255);
  const Case cases[] = {
      {"BTN:3,FF0000,Hello, World: x", 3, {"Hello,", "World: x"}, red},
      {"BTN_IMG:4,00FF00,icon,CPU:12% RAM:40%", 4, {"CPU:12%", "RAM:40%"}, green},
      {"BTN:2,0000FF, ", 2, {}, blue},
      {"BTN:14,00ff00,Z", 14, {"Z"}, green},
      {"BTN: 5 , 00FF00 ,  padded  ", 5, {"padded"}, green},
      {"BTN:6,GG0000,Hi", 6, {"Hi"}, 0},
      {"BTN:0,FF0000,", 0, {}, red},
      {"BTN:15,FF0000,X", -1, {}, 0},
      {"BTN:1,FF0000", -1, {}, 0},
      {"BTN_IMG:1,FF0000,id", -1, {}, 0},
      {"BTN:x,FF0000,Hi", -1, {}, 0},
      {"BTN:-1,FF0000,Hi", -1, {}, 0},
      {"BTNX:1,FF0000,Hi", -1, {}, 0},
      {"BTN 1,FF0000,Hi", -1, {}, 0},
  };
  Deck deck;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    deck.send("CLR");
    deck.settle();
    deck.screen().clear_text_log();
    deck.send(c.line);
    Lines out = deck.settle();
    auto status = deck.board().status();
    Lines labels;
    for (auto& t : deck.labels()) labels.push_back(t.text);
    EXPECT_EQ(labels, c.labels);
    for (int i = 0; i < 15; i++) {
      bool drawn = i == c.slot;
      Cell k = cell(i);
      // The dark background shows only in a drawn cell.
      EXPECT_EQ(deck.screen().pixel(k.x + 5, k.cy), drawn ? rgb565(8, 8, 8) : 0) << "slot " << i;
      EXPECT_EQ(status.cells[i].has_value(), drawn) << "slot " << i;
    }
    if (c.slot >= 0) {
      Cell k = cell(c.slot);
      EXPECT_EQ(deck.screen().pixel(k.cx, k.y), c.border);
      EXPECT_EQ(*status.cells[c.slot], c.line.substr(0, c.line.find_last_not_of(' ') + 1));
    }
    if (c.line.rfind("BTN_IMG", 0) == 0 && c.slot >= 0)
      EXPECT_EQ(out, Lines{"REQ_IMG:4,icon"});
    else
      EXPECT_EQ(out, Lines{});
  }
}

// ---- image storage and requests ----

TEST(DeckImages, TransferStoresRowsLowByteFirst) {
  Deck deck;
  deck.send("IMG_BEGIN: pic ");
  EXPECT_EQ(deck.settle(), (Lines{"DEBUG: Opened for Write: /pic", "ACK_IMG_BEGIN"}));
  EXPECT_EQ(deck.send_all(image_rows()), Lines(85, "ACK_IMG_DAT"));
  deck.send("IMG_END");
  EXPECT_EQ(deck.settle(), (Lines{"DEBUG: SPIFFS File Saved", "ACK_IMG_END"}));

  std::string bytes = read_file(deck.flash_dir() / "pic");
  ASSERT_EQ(bytes.size(), 14450u);
  for (int i : {0, 1, 84, 85, 7224}) {
    uint16_t want = static_cast<uint16_t>(i * 7);
    EXPECT_EQ(static_cast<uint8_t>(bytes[2 * i]), want & 0xFF) << i;
    EXPECT_EQ(static_cast<uint8_t>(bytes[2 * i + 1]), want >> 8) << i;
  }

  // 338 digits: 84 pixels, the two left over ignored, still acknowledged.
  deck.send("IMG_BEGIN:odd");
  deck.send("IMG_DAT:" + hex_row(0, 338));
  deck.send("IMG_END");
  EXPECT_EQ(deck.settle(), (Lines{"DEBUG: Opened for Write: /odd", "ACK_IMG_BEGIN", "ACK_IMG_DAT",
                                  "DEBUG: SPIFFS File Saved", "ACK_IMG_END"}));
  EXPECT_EQ(file_size(deck, "odd"), 168u);

  // With no file open, rows get no reply and IMG_END only its acknowledgement.
  deck.send("IMG_DAT:" + hex_row(0));
  deck.send("IMG_END");
  EXPECT_EQ(deck.settle(), Lines{"ACK_IMG_END"});

  // IMG_BEGIN for an existing name starts the file anew.
  deck.send("IMG_BEGIN:pic");
  deck.send("IMG_END");
  deck.settle();
  EXPECT_EQ(file_size(deck, "pic"), 0u);
}

TEST(DeckImages, RequestsMissingAndWrongSizedImages) {
  Deck deck;
  write_file(deck.flash_dir() / "short", std::string(14449, '\x11'));
  deck.send("BTN_IMG:5,FF0000,ghost,A");
  deck.send("BTN_IMG:6,FF0000,short,B");
  EXPECT_EQ(deck.settle(), (Lines{"REQ_IMG:5,ghost", "REQ_IMG:6,short"}));

  const uint16_t ghost_fill = rgb565(30, 30, 40), background = rgb565(8, 8, 8);
  EXPECT_EQ(deck.screen().pixel(cell(5).cx, cell(5).cy - 5), ghost_fill);
  EXPECT_EQ(deck.screen().pixel(cell(6).cx, cell(6).cy - 5), background);

  // Each drawing of the cell asks again.
  deck.send("BTN_IMG:6,FF0000,short,B");
  EXPECT_EQ(deck.settle(), Lines{"REQ_IMG:6,short"});
}

// ---- touch ----

// A release line without its varying time: "RELEASE:4,83" -> "RELEASE:4".
Lines without_times(Lines lines) {
  for (std::string& l : lines)
    if (l.rfind("RELEASE:", 0) == 0) l = l.substr(0, l.find(','));
  return lines;
}

TEST(DeckTouch, MapsPointsToCellsOncePerTouchAndReportsReleases) {
  struct Step {
    const char* what;
    int x, y;  // x < 0: lift the finger
    Lines want;
    bool tap = false;  // down and up at once, before the loop can read it
  };
  const Step steps[] = {
      {"left margin counts as column 0", 5, 100, {"TOUCH:0"}},
      {"holding reports nothing more", 5, 100, {}},
      {"slide to the next cell", 150, 100, {"RELEASE:0", "TOUCH:1"}},
      {"below the grid (305) is ignored", 150, 305, {}},
      {"back on the remembered cell", 150, 100, {}},
      {"lift", -1, 0, {"RELEASE:1"}},
      {"the same cell again after lifting", 150, 100, {"TOUCH:1"}},
      {"gap below the last row (300) is row 2", 200, 300, {"RELEASE:1", "TOUCH:12"}},
      {"right edge", 479, 200, {"RELEASE:12", "TOUCH:9"}},
      {"margin above the grid is row 0", 100, 10, {"RELEASE:9", "TOUCH:0"}},
      {"gap between columns belongs to the left cell", 100, 60, {}},
      {"lift again", -1, 0, {"RELEASE:0"}},
      {"a tap lifted before any pass read it still counts",
       242,
       157,
       {"TOUCH:7", "RELEASE:7"},
       true},
      {"and only once", -1, 0, {}},
  };
  // The version 1 firmware reports the same touches and no releases.
  for (bool v1 : {false, true}) {
    SCOPED_TRACE(v1 ? "version 1 firmware" : "current firmware");
    Deck deck({.firmware_v1 = v1});
    for (const auto& s : steps) {
      SCOPED_TRACE(s.what);
      if (s.x < 0) {
        deck.board().release();
      } else {
        deck.board().touch(s.x, s.y);
        if (s.tap) deck.board().release();
      }
      Lines want = s.want;
      if (v1) std::erase_if(want, [](const std::string& l) { return l.starts_with("RELEASE"); });
      EXPECT_EQ(without_times(deck.settle()), want);
    }
  }
}

TEST(DeckTouch, ReleaseTellsHowLongTheFingerWasDown) {
  Deck deck;
  deck.board().touch(242, 157);
  EXPECT_EQ(deck.settle(), Lines{"TOUCH:7"});
  std::this_thread::sleep_for(600ms);
  deck.board().release();
  const Lines out = deck.settle();
  ASSERT_EQ(out.size(), 1u);
  ASSERT_EQ(out[0].rfind("RELEASE:7,", 0), 0u) << out[0];
  const int ms = std::stoi(out[0].substr(10));
  EXPECT_GE(ms, 600);
  EXPECT_LT(ms, 5000);
}

// ---- idle dimming and waking ----

TEST(DeckSleep, DimsThenDarkensAndTheFirstTouchOnlyWakes) {
  Deck deck;
  deck.send("BRIGHT:200");
  deck.send("IDLE:1");
  EXPECT_EQ(deck.settle(), (Lines{"DEBUG: Setting brightness to 200", "DEBUG: Idle time 1 s"}));
  auto backlight = [&] { return deck.board().status().backlight; };
  EXPECT_EQ(backlight(), 200);
  EXPECT_TRUE(wait_until([&] { return backlight() == 50; }, 3s)) << backlight();  // dimmed
  EXPECT_TRUE(wait_until([&] { return backlight() == 0; }, 3s)) << backlight();   // dark
  EXPECT_EQ(deck.settle(), Lines{});  // by itself, without a word

  // The waking touch is reported neither down nor up, even when it slides to another cell.
  deck.board().touch(242, 157);
  EXPECT_EQ(deck.settle(), Lines{"WAKE"});
  EXPECT_EQ(backlight(), 200);
  deck.board().touch(52, 62);
  deck.board().release();
  EXPECT_EQ(deck.settle(), Lines{});
  deck.board().touch(242, 157);
  deck.board().release();
  EXPECT_EQ(without_times(deck.settle()), (Lines{"TOUCH:7", "RELEASE:7"}));

  // A dimmed deck brightens at a touch, which counts. Idle 0 never sleeps, and wakes a dark deck.
  EXPECT_TRUE(wait_until([&] { return backlight() == 50; }, 3s));
  deck.board().touch(242, 157);
  deck.board().release();
  EXPECT_EQ(without_times(deck.settle()), (Lines{"TOUCH:7", "RELEASE:7"}));
  EXPECT_EQ(backlight(), 200);
  EXPECT_TRUE(wait_until([&] { return backlight() == 0; }, 5s));
  deck.send("IDLE:0");
  deck.settle();
  EXPECT_EQ(backlight(), 200);
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(backlight(), 200);
}

// ---- WIPE, restart and the countdown ----

TEST(DeckWipe, RestartsIntoTheCountdownAndCalibration) {
  Deck deck;
  write_file(deck.flash_dir() / "img", std::string(14450, '\0'));
  deck.send("BTN:0,FF0000,Before");
  deck.settle();

  deck.send("WIPE");
  Lines boot = deck.read_until("[SYS] Auto-calibration required.");
  EXPECT_EQ(boot,
            (Lines{"DEBUG: Formatting SPIFFS...", "ACK_WIPE", "", "[SYS] TAVRO BOOTING 500K...",
                   "[OK ] SPIFFS Mount OK", "[SYS] Loading calibration from SPIFFS...",
                   "[WRN] No valid calibration data found.", "[SYS] Auto-calibration required."}));
  EXPECT_TRUE(deck.board().flash().list().empty());
  EXPECT_FALSE(deck.board().status().booted);

  // During the countdown only a line that is exactly PING is answered; a redraw is dropped.
  deck.send("PINGX");
  deck.send("PING");
  deck.send("BTN:3,00FF00,Lost");
  deck.send(" PING \r");
  Lines during = deck.read_until("[SYS] Starting Manual Touch Calibration...", 8s);
  EXPECT_EQ(during, (Lines{"PONG_TAVRO", "VERSION:2", "PONG_TAVRO", "VERSION:2",
                           "[SYS] Starting Manual Touch Calibration..."}));

  deck.calibrate_by_touch();
  EXPECT_EQ(
      deck.read_until("[SYS] Calibration applied. Returning to main loop."),
      (Lines{"[OK ] Calibration saved.", "[SYS] Calibration applied. Returning to main loop."}));
  ASSERT_TRUE(deck.board().wait_booted(2, 5s));
  deck.settle();
  EXPECT_EQ(file_size(deck, "TouchCalData"), 14u);
  for (int i = 0; i < 15; i++) {
    EXPECT_FALSE(deck.board().status().cells[i].has_value());
    EXPECT_EQ(deck.screen().pixel(cell(i).cx, cell(i).cy), 0);
  }

  // The new calibration maps touches as before.
  deck.board().touch(cell(7).cx, cell(7).cy);
  EXPECT_EQ(deck.settle(), Lines{"TOUCH:7"});
  deck.board().release();
}

// ---- storage full ----

TEST(DeckStorage, FullStoreIsReclaimedKeepingTheCalibration) {
  // Two calibration files (2 pages each) and two images (58 pages each), one page free.
  constexpr uint64_t PAGE = 256;
  Deck deck({.capacity = 4 * PAGE + 116 * PAGE + PAGE});
  write_file(deck.flash_dir() / "cal.bin", std::string(100, 'c'));
  write_file(deck.flash_dir() / "a", std::string(14450, 'a'));
  write_file(deck.flash_dir() / "b", std::string(14450, 'b'));

  deck.send("IMG_BEGIN:new");
  EXPECT_EQ(deck.settle(), (Lines{"DEBUG Error: SPIFFS FULL. Reclaiming memory...OK",
                                  "DEBUG: Opened for Write: /new", "ACK_IMG_BEGIN"}));
  Lines rows = image_rows();
  rows.push_back("IMG_END");
  Lines out = deck.send_all(rows);
  EXPECT_EQ(out.size(), 87u);
  EXPECT_EQ(out.back(), "ACK_IMG_END");

  std::vector<std::string> names;
  for (auto& e : deck.board().flash().list()) names.push_back(e.path);
  EXPECT_EQ(names, (std::vector<std::string>{"/TouchCalData", "/cal.bin", "/new"}));
  EXPECT_EQ(file_size(deck, "new"), 14450u);
}

TEST(DeckStorage, NoRoomEvenAfterReclaiming) {
  Deck deck({.capacity = 2 * 256 + 256});
  deck.send("IMG_BEGIN:new");
  deck.send("IMG_DAT:" + hex_row(0));
  deck.send("PING");
  EXPECT_EQ(deck.settle(),
            (Lines{"DEBUG Error: SPIFFS FULL. Reclaiming memory...OK", "DEBUG Error: STILL FAILED.",
                   "ACK_IMG_BEGIN", "PONG_TAVRO", "VERSION:2"}));
  EXPECT_EQ(file_size(deck, "TouchCalData"), 14u);
}

TEST(DeckStorage, StoreFillingUpDuringATransferDropsThePartialImage) {
  // Room for the calibration and ten pages: the file opens, rows fit until the store is full.
  Deck deck({.capacity = 2 * 256 + 10 * 256});
  deck.send("IMG_BEGIN:big");
  for (int r = 0; r < 20; r++) deck.send("IMG_DAT:" + hex_row(r));
  Lines out = deck.settle();
  ASSERT_GE(out.size(), 2u);
  size_t acks = std::count(out.begin(), out.end(), "ACK_IMG_DAT");
  EXPECT_GT(acks, 0u);
  EXPECT_LT(acks, 20u);
  EXPECT_FALSE(std::filesystem::exists(deck.flash_dir() / "big"));
}

}  // namespace
}  // namespace tavro::testing
