/*
 * Checks the exact lines the deck code queues for a record and a state, and the helpers for text,
 * default images and slot keys beneath them. The deck tests build a RuntimeFixture, put values
 * into its state, draw through fx.deck and read the result back with fx.sent(). State has to be
 * set before the draw, since the line is made from it at that moment. Where messages matter, a
 * LogCapture is set up before the calls that write them. One test runs a redraw on a second thread
 * to check that an edit made meanwhile wins.
 */
#include "device/faces.h"

#include <gtest/gtest.h>

#include <functional>
#include <regex>
#include <thread>

#include "runtime_fixture.h"

namespace tavro {
namespace {

using testing::LogCapture;
using testing::RuntimeFixture;

// One drawing: state is applied to a new fixture, then the record is parsed and drawn in slot 3.
// The line reads BTN:slot,colour,text or BTN_IMG:slot,colour,image,text, and a face without text
// ends in a single space.
struct FaceCase {
  const char* name;
  const char* record;  // JSON
  std::function<void(StateFields&)> state;
  const char* line;  // expected line for slot 3
};

// For cases where the record alone decides the face; the state keeps its defaults.
void no_state(StateFields&) {}

TEST(Faces, EachTypeDrawsItsLine) {
  // A record with neither type nor image is an empty slot and gets 000000, whatever its colour
  // says. With either of them, a missing or unusable colour falls back to 141b29. An image id goes
  // out without its file extension and with at most 16 characters, so abcdefghijklmnopqrstu
  // becomes abcdefghijklmnop.
  const FaceCase cases[] = {
      {"empty record", "{}", no_state, "BTN:3,000000, "},
      {"empty type, no image, with colour", R"({"type":"","color":"#ff0000","title":"x"})",
       no_state, "BTN:3,000000, "},
      {"image without type: image, no text, default colour", R"({"image":"cat.png","title":"Cat"})",
       no_state, "BTN_IMG:3,141b29,cat, "},
      {"hash removed and blanks trimmed", R"({"type":"delay","color":" #FF8800 ","title":"a"})",
       no_state, "BTN:3,FF8800,A"},
      {"missing colour", R"({"type":"delay","title":"a"})", no_state, "BTN:3,141b29,A"},
      {"hotkey shows only its default image", R"({"type":"hotkey","title":"Copy"})", no_state,
       "BTN_IMG:3,141b29,def_key, "},
      {"delay shows its title in upper case", R"({"type":"delay","title":"Wait a bit"})", no_state,
       "BTN:3,141b29,WAIT A BIT"},
      {"unknown type with blank title", R"({"type":"whatever","title":"   "})", no_state,
       "BTN:3,141b29, "},
      {"diacritics stripped from titles", R"({"type":"sys_shutdown","title":"vypnout pč"})",
       no_state, "BTN:3,141b29,VYPNOUT PC"},
      {"accented title stays whole", R"({"type":"delay","title":"Čau Ľudia"})", no_state,
       "BTN:3,141b29,CAU LUDIA"},
      {"emoji left out, letters spelled", R"({"type":"delay","title":"Žlté 🚀 Straße"})", no_state,
       "BTN:3,141b29,ZLTE  STRASSE"},
      {"other scripts shown as one ?", R"({"type":"delay","title":"ok Привет"})", no_state,
       "BTN:3,141b29,OK ?"},
      {"commas in the title become spaces", R"({"type":"delay","title":"1,5"})", no_state,
       "BTN:3,141b29,1 5"},
      {"CR and LF in the title become spaces", "{\"type\":\"delay\",\"title\":\"a\\r\\nb\"}",
       no_state, "BTN:3,141b29,A  B"},
      {"stats over its own image", R"({"type":"stats","image":"chip.png"})",
       [](StateFields& f) {
         // The text comes from these numbers and not from the title. The next case leaves ram
         // unset and gets RAM:0%.
         f.cpu = 12;
         f.ram = 57;
       },
       "BTN_IMG:3,141b29,chip,CPU:12% RAM:57%"},
      {"stats plain", R"({"type":"stats","title":"ignored"})", [](StateFields& f) { f.cpu = 3; },
       "BTN:3,141b29,CPU:3% RAM:0%"},
      {"weather before the first reading", R"({"type":"weather"})", no_state,
       "BTN:3,141b29,TEMP: --C"},
      {"weather with a reading", R"({"type":"weather"})", [](StateFields& f) { f.temp = "21.4C"; },
       "BTN:3,141b29,TEMP: 21.4C"},
      {"spotify with nothing playing", R"({"type":"spotify","title":"Music"})", no_state,
       "BTN:3,141b29, "},
      {"spotify with the Not Playing title", R"({"type":"spotify"})",
       [](StateFields& f) { f.current_song = "Not Playing"; }, "BTN:3,141b29, "},
      {"spotify song and artist cut to 8", R"({"type":"spotify"})",
       [](StateFields& f) {
         // The song is cut to its first 8 characters, which gives Bohemian, and then joined to the
         // artist by one space. Queen is short enough to stay whole.
         f.current_song = "Bohemian Rhapsody";
         f.current_artist = "Queen";
       },
       "BTN:3,141b29,BOHEMIAN QUEEN"},
      {"spotify strips diacritics and counts characters", R"({"type":"spotify"})",
       [](StateFields& f) {
         // The cut counts characters, not bytes: Ž and ť take two bytes each in UTF-8, so 8 bytes
         // would end at ZLUTOU. The empty artist must not leave a space at the end.
         f.current_song = "Žluťoučký kůň";
         f.current_artist = "";
       },
       "BTN:3,141b29,ZLUTOUCK"},
      {"spotify keeps characters without decomposition", R"({"type":"spotify"})",
       [](StateFields& f) {
         // The whole run of Japanese characters shrinks to one question mark. The letter ø has no
         // Unicode decomposition, so stripping accents alone would not turn it into O.
         f.current_song = "日本語の歌本当に長い";
         f.current_artist = "ø";
       },
       "BTN:3,141b29,? O"},
      {"spotify over an image", R"({"type":"spotify","image":"bg.png"})",
       [](StateFields& f) {
         // The image changes the kind of line, but the song text is still drawn over it.
         f.current_song = "Song";
         f.current_artist = "Band";
       },
       "BTN_IMG:3,141b29,bg,SONG BAND"},
      {"spot_play with nothing playing", R"({"type":"spot_play"})", no_state,
       "BTN_IMG:3,141b29,def_spotify, "},
      {"spot_play from a YouTube source in any case", R"({"type":"spot_play"})",
       [](StateFields& f) {
         // Neither title nor artist names the site, so the match has to come from media_source,
         // and it must ignore case.
         f.current_song = "Some video";
         f.current_artist = "Someone";
         f.media_source = "com.YouTube.app";
       },
       "BTN_IMG:3,141b29,def_youtube, "},
      {"spot_play: twitch in the artist", R"({"type":"spot_play"})",
       [](StateFields& f) {
         // No media_source is set here, so the artist text alone has to pick the image.
         f.current_song = "Live";
         f.current_artist = "on Twitch";
       },
       "BTN_IMG:3,141b29,def_twitch, "},
      {"spot_play: kick in the title", R"({"type":"spot_play"})",
       [](StateFields& f) {
         // The same for the title, this time written in capitals.
         f.current_song = "KICK stream";
         f.current_artist = "x";
       },
       "BTN_IMG:3,141b29,def_kick, "},
      {"spot_play: spotify wins over youtube", R"({"type":"spot_play"})",
       [](StateFields& f) {
         // Two names match at once, youtube in the title and spotify in the source. The order of
         // the checks decides, and spotify comes first.
         f.current_song = "youtube";
         f.current_artist = "x";
         f.media_source = "spotify.exe";
       },
       "BTN_IMG:3,141b29,def_spotify, "},
      {"spot_play: unknown source", R"({"type":"spot_play"})",
       [](StateFields& f) {
         // A song that matches none of the names gets def_play, whereas nothing playing at all
         // gets def_spotify, as in the first spot_play case.
         f.current_song = "Song";
         f.current_artist = "Band";
       },
       "BTN_IMG:3,141b29,def_play, "},
      {"deafened: mute button red with mute image", R"({"type":"sys_discord_mute"})",
       [](StateFields& f) { f.discord_deafen = true; }, "BTN_IMG:3,e81123,def_discord_mute, "},
      {"deafened: deaf button red", R"({"type":"sys_discord_deaf","color":"00ff00"})",
       [](StateFields& f) { f.discord_deafen = true; }, "BTN_IMG:3,e81123,def_discord_deaf, "},
      {"muted only: deaf button keeps its colour",
       R"({"type":"sys_discord_deaf","color":"00ff00"})",
       [](StateFields& f) { f.discord_mute = true; }, "BTN_IMG:3,00ff00,def_discord_unde, "},
      {"discord mute unmuted", R"({"type":"sys_discord_mute"})", no_state,
       "BTN_IMG:3,141b29,def_discord_unmu, "},
      {"system muted", R"({"type":"sys_mute"})", [](StateFields& f) { f.sys_muted = true; },
       "BTN_IMG:3,141b29,def_mute_v4, "},
      {"image id cut at the first dot", R"({"type":"url","image":"a.b.png"})", no_state,
       "BTN_IMG:3,141b29,a, "},
      {"image id without a dot cut to 16", R"({"type":"url","image":"abcdefghijklmnopqrstu"})",
       no_state, "BTN_IMG:3,141b29,abcdefghijklmnop, "},
      {"own image beats the default image", R"({"type":"folder","image":"mine.jpg"})", no_state,
       "BTN_IMG:3,141b29,mine, "},
      {"folder default", R"({"type":"folder"})", no_state, "BTN_IMG:3,141b29,def_folder, "},
      {"back default", R"({"type":"back","color":"#1e1e24"})", no_state,
       "BTN_IMG:3,1e1e24,def_back, "},
      // Fields that would end or shift the deck's fields never reach the line.
      {"colour with a line end", "{\"type\":\"delay\",\"color\":\"ff0000\\nWIPE\"}", no_state,
       "BTN:3,141b29, "},
      {"colour with commas", R"({"type":"delay","color":"ff,00,00","title":"a"})", no_state,
       "BTN:3,141b29,A"},
      {"colour not hexadecimal", R"({"type":"delay","color":"red"})", no_state, "BTN:3,141b29, "},
      {"image id with a comma: the type's own image", R"({"type":"url","image":"a,b.png"})",
       no_state, "BTN_IMG:3,141b29,def_web, "},
      {"image id with a line end: no image", "{\"type\":\"delay\",\"image\":\"x\\nWIPE.png\"}",
       no_state, "BTN:3,141b29, "},
  };
  for (const FaceCase& c : cases) {
    // All cases share one expectation, so a failure needs the case name to be traceable.
    SCOPED_TRACE(c.name);
    // A fixture for each case keeps a song or a mute flag set by one case out of the next, and
    // leaves one line at most to expect.
    RuntimeFixture fx;
    fx.rt.state.update([&](StateFields& f) { c.state(f); });
    fx.deck.update_slot(3, make_record(Json::parse(c.record)));
    // The whole list is compared, so a second line for the same draw fails as well.
    EXPECT_EQ(fx.sent(), std::vector<std::string>{c.line});
  }
}

TEST(Faces, ClockShowsLocalHoursAndMinutes) {
  RuntimeFixture fx;
  // The real clock is used, so the pattern checks the form of the time and not its value. An hour
  // without its leading zero, such as 9:05, would fail.
  const std::string line = face_line(fx.rt, 0, Json{{"type", "clock"}, {"image", "c.png"}});
  EXPECT_TRUE(std::regex_match(line, std::regex("BTN_IMG:0,141b29,c,[0-2][0-9]:[0-5][0-9]")))
      << line;
}

TEST(Faces, DefaultImagesAreLogged) {
  RuntimeFixture fx;
  LogCapture log;
  // The image for sys_mute depends on this flag, and the log prints it as state=False.
  fx.rt.state.set(&StateFields::sys_muted, false);
  EXPECT_EQ(resolve_image_for_button(fx.rt, Json{{"type", "sys_mute"}}), "def_unmute_v4.png");
  EXPECT_EQ(resolve_image_for_button(fx.rt, Json{{"type", "open"}}), "def_app.png");
  // This type has no default image: the result is empty and nothing is logged, which is why three
  // calls leave two lines below.
  EXPECT_EQ(resolve_image_for_button(fx.rt, Json{{"type", "delay"}}), "");
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             "DEBUG: resolve_image_for_button sys_mute (state=False) -> "
                             "def_unmute_v4.png",
                             "DEBUG: resolve_image_for_button default for open -> def_app.png"}));
}

TEST(Faces, CleanText) {
  EXPECT_EQ(clean_text(Json("Žluťoučký kůň")), "Zlutoucky kun");
  EXPECT_EQ(clean_text(Json("ﬁ ①")), "fi 1");  // compatibility forms decompose
  EXPECT_EQ(clean_text(Json()), "");
  EXPECT_EQ(clean_text(Json("")), "");
  // A zero counts as no text, just like null and the empty string, while 42 is written out as
  // digits.
  EXPECT_EQ(clean_text(Json(0)), "");
  EXPECT_EQ(clean_text(Json(42)), "42");
  EXPECT_EQ(clean_text(Json("ok\xff")), "ok");  // an invalid byte is dropped
}

TEST(Faces, DeckTextKeepsOnlyWhatTheFontDraws) {
  EXPECT_EQ(deck_text("Čau Ľudia"), "Cau Ludia");
  // CR, LF and comma each become one space, so the line end leaves two. A comma left in would read
  // as a field separator.
  EXPECT_EQ(deck_text("a\r\nb,c"), "a  b c");
  // The skin tone and the variation selector have to go along with their emoji. The spaces around
  // them stay.
  EXPECT_EQ(deck_text("👍🏽 ok ❤️"), " ok ");
  // Each run of characters the font lacks gives one question mark, so two separate runs give two.
  EXPECT_EQ(deck_text("日本語 x 中"), "? x ?");
  // Control bytes vanish without leaving a space; the one in the result was in the input. It also
  // ends the hex escape, which would otherwise take in the b.
  EXPECT_EQ(deck_text("a\x01\x7f b"), "a b");
}

TEST(Faces, SendToArduinoRefusesLineEnds) {
  RuntimeFixture fx;
  LogCapture log;
  // Sent as it is, this would reach the deck as two lines, the second being WIPE.
  fx.deck.send("BTN:1,ff0000\nWIPE", 1);
  fx.deck.send("CLR\r", 1);
  EXPECT_TRUE(fx.sent().empty());
  EXPECT_TRUE(log.contains_prefix("[ERROR] send_to_arduino refused a line holding a line end"));
}

TEST(Faces, SlotKeyMustBeANumber) {
  RuntimeFixture fx;
  // The key is checked before anything is drawn, so a refused key must leave nothing in the queue.
  EXPECT_THROW(fx.deck.update_slot(std::string_view("abc"), make_record()), std::invalid_argument);
  EXPECT_THROW(slot_number(""), std::invalid_argument);
  EXPECT_THROW(slot_number("1.5"), std::invalid_argument);
  // Too large for a 32-bit int. The error has to be invalid_argument here too, whereas std::stoi
  // would throw out_of_range.
  EXPECT_THROW(slot_number("99999999999"), std::invalid_argument);
  EXPECT_TRUE(fx.sent().empty());
  // Blanks around the number are accepted.
  EXPECT_EQ(slot_number(" 7 "), 7);
  fx.deck.update_slot(std::string_view("4"), make_record());
  EXPECT_EQ(fx.sent(), std::vector<std::string>{"BTN:4,000000, "});
}

TEST(Faces, RedrawClearsThenDrawsEverySlotInOrder) {
  RuntimeFixture fx;
  LogCapture log;
  GridPtr grid = std::make_shared<Grid>();
  // The slots are put in out of order and their keys are text. Sorted as text, 14 would come
  // before 2, but the lines must follow the numbers.
  grid->slots["14"] = make_record(Json{{"type", "delay"}, {"title", "last"}});
  grid->slots["0"] = make_record(Json{{"type", "hotkey"}, {"value", "ctrl+c"}});
  // Drawing stops at slot 14, so this record must not produce a line.
  grid->slots["20"] = make_record(Json{{"type", "delay"}, {"title", "ignored"}});
  fx.rt.state.set_page("main", grid);
  // A request left over from before the redraw; it has to be dropped, or an image for the old face
  // could still be sent.
  fx.deck.image_requests().push({3, "stale"});

  fx.deck.redraw();

  EXPECT_EQ(fx.deck.image_requests().size(), 0u);
  // CLR comes first because it would wipe any face drawn before it. Slots without a record are
  // still drawn, as empty ones.
  std::vector<std::string> expected = {"CLR", "BTN_IMG:0,141b29,def_key, "};
  for (int i = 1; i < 14; ++i) expected.push_back("BTN:" + std::to_string(i) + ",000000, ");
  expected.push_back("BTN:14,141b29,LAST");
  EXPECT_EQ(fx.sent(), expected);
  EXPECT_TRUE(log.contains_prefix("DEBUG GRID AT REDRAW: {"));
}

TEST(Faces, AnEditWhileARedrawRunsIsNotUndoneByTheFaceItReplaced) {
  RuntimeFixture fx;
  GridPtr grid = std::make_shared<Grid>();
  grid->slots["14"] = make_record(Json{{"type", "delay"}, {"title", "old"}});
  fx.rt.state.set_page("main", grid);

  // The redraw needs its own thread so that the edit can arrive while it is still going through
  // the slots.
  std::thread redraw([&] { fx.deck.redraw(); });
  // Slot 0's line is queued right after the redraw logged the grid; slot 14's follows about
  // 70 ms later. The edit lands in between, as an edit from the page would.
  ASSERT_TRUE(testing::wait_until([&] { return fx.deck.queue().size() >= 2; }));
  // The record is stored before it is drawn. The other way round, the redraw could still pick up
  // the old record after the new face was queued.
  fx.rt.state.set_slot(grid, "14", make_record(Json{{"type", "delay"}, {"title", "new"}}));
  fx.deck.update_slot(14, fx.rt.state.slot(grid, "14"));
  // Joining first makes sure that the redraw has queued all its lines before they are read.
  redraw.join();

  std::string last;
  // Timing decides how many lines slot 14 gets, so just the last one counts: it is what the deck
  // ends up showing.
  for (const std::string& line : fx.sent())
    if (line.rfind("BTN:14,", 0) == 0) last = line;
  EXPECT_EQ(last, "BTN:14,141b29,NEW");
}

TEST(Faces, RedrawOfAMissingPageCreatesIt) {
  RuntimeFixture fx;
  fx.rt.state.set(&StateFields::current_page, std::string("ghost"));
  fx.deck.redraw();
  EXPECT_TRUE(fx.rt.state.has_page("ghost"));
  // One CLR and 15 slots.
  EXPECT_EQ(fx.sent().size(), 16u);
}

}  // namespace
}  // namespace tavro
