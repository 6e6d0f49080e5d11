// What the deck's text cleaning makes of a title, as one table. The same table runs against
// both Unicode back ends (utf8proc on Linux, the Win32 normalisation and case functions on
// Windows, under wine): a row that one of them gets wrong is a difference between the two
// builds that a user would see on the deck.
#include <gtest/gtest.h>

#include <string>

#include "device/faces.h"
#include "runtime_fixture.h"

namespace tavro {
namespace {

struct CleaningCase {
  const char* name;
  const char* in;
  const char* clean;  // clean_text: compatibility decomposition, combining marks dropped
  const char* label;  // the text of the face line of a plain button with this title
};

// Combining marks are the characters with a non-zero canonical combining class; spacing
// vowel signs and other class-0 marks stay.
const CleaningCase kCases[] = {
    {"Czech", "Žluťoučký kůň", "Zlutoucky kun", "ZLUTOUCKY KUN"},
    {"French", "Crème brûlée", "Creme brulee", "CREME BRULEE"},
    {"Vietnamese (two marks on one letter)", "Tiếng Việt", "Tieng Viet", "TIENG VIET"},
    {"decomposed input", "e\xcc\x81te\xcc\x81", "ete", "ETE"},
    {"dotted capital I", "İstanbul", "Istanbul", "ISTANBUL"},
    {"ligatures and circled digits", "ﬁ ﬀ ①", "fi ff 1", "FI FF 1"},
    {"full-width letters", "Ｆｕｌｌ", "Full", "FULL"},
    {"superscript and trade mark", "x² ™", "x2 TM", "X2 TM"},
    {"angstrom sign", "\xe2\x84\xab", "A", "A"},
    {"ellipsis", "Wait…", "Wait...", "WAIT..."},
    {"no-break space",
     "a\xc2\xa0"
     "b",
     "a b", "A B"},
    {"DŽ digraph", "ǆungla", "dzungla", "DZUNGLA"},
    {"sharp s has no decomposition", "Straße", "Straße", "STRASSE"},
    {"L with stroke has no decomposition", "Łódź", "Łodz", "LODZ"},
    {"Greek tonos dropped", "Ελληνικά", "Ελληνικα", "?"},
    {"Cyrillic short i loses its breve", "Йод", "Иод", "?"},
    {"Hebrew points dropped", "שָׁלוֹם", "שלום", "?"},
    {"Arabic vowel marks dropped", "مَرْحَبًا", "مرحبا", "?"},
    {"Devanagari virama dropped, vowel signs kept", "हिन्दी", "हिनदी", "?"},
    {"Thai tone mark dropped, class-0 vowel kept", "ที่", "ที", "?"},
    {"kana voiced mark dropped", "ガｶﾞ", "カカ", "?"},
    {"combining mark outside the BMP",
     "a\xf0\x9d\x85\xa7"
     "b",
     "ab", "AB"},
    {"emoji stay as they are", "ok 👍", "ok 👍", "OK "},
    {"invalid bytes dropped", "ok\xff\xc0\xaf!", "ok!", "OK!"},
    {"line ends and commas", "a,b\r\nc", "a,b\r\nc", "A B  C"},
};

TEST(TextCleaning, Table) {
  testing::RuntimeFixture fx;
  for (const CleaningCase& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(clean_text(Json(c.in)), c.clean);
    EXPECT_EQ(face_line(fx.rt, 3, Json{{"type", "delay"}, {"title", c.in}}),
              std::string("BTN:3,141b29,") + c.label);
  }
}

}  // namespace
}  // namespace tavro
