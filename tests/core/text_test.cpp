/*
 * Checks the text helpers on small tables of input and expected result: trimming, number parsing,
 * case folding, percent decoding and UTF-8, and then the form of new UUIDs. Most rows sit on an
 * edge, such as the last value that fits a type and the first that does not, or a byte sequence
 * cut one byte short. Many expected values are written as escaped bytes, since the helpers work on
 * bytes and treat only ASCII as letters or white space.
 */
#include "base/text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "core/uuid.h"

namespace tavro::text {
namespace {

TEST(Text, Trim) {
  // drop is a set of characters taken from both ends, in whatever order they stand; the inside is
  // left alone. With " \t\n\r-" the row "- include 'x' -" loses both dashes and the blanks next to
  // them but keeps the blank before 'x'.
  struct Case {
    std::string_view in, drop, out;
  };
  const Case cases[] = {
      {" \t\n\v\f\rab c\r\n", kSpace, "ab c"},
      {"  ", kSpace, ""},
      {"", kSpace, ""},
      {"\x1f"
       "TOUCH:3\x1c",
       kSpace,
       "\x1f"
       "TOUCH:3\x1c"},  // separators are not white space
      {"\x1f"
       "TOUCH:3\x1c\r",
       kLineSpace, "TOUCH:3"},
      {"\t a b \r", kHeaderBlanks, "a b \r"},  // a header value keeps its CR
      {"- include 'x' -", " \t\n\r-", "include 'x'"},
      {"\xc2\xa0x\xc2\xa0", kSpace, "\xc2\xa0x\xc2\xa0"},  // no-break space is not ASCII
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.in));
    EXPECT_EQ(trim(c.in, c.drop), c.out);
    // is_blank must agree with trim: true exactly when nothing is left, which includes empty
    // input.
    EXPECT_EQ(is_blank(c.in, c.drop), c.out.empty());
  }
}

// One parse per row, as a long long in the given syntax; nullopt rows say which error.
TEST(Text, ParseInt) {
  // error defaults to kNotANumber, so only the rows that are out of range name one. The lowest
  // long long is written as -9223372036854775807LL - 1 because 9223372036854775808 does not fit
  // the type before the minus is applied.
  struct Case {
    std::string_view in;
    IntSyntax syntax;
    std::optional<long long> value;
    NumberError error = NumberError::kNotANumber;
  };
  // The default syntax drops no white space, refuses a leading plus and reads base 10; the rows
  // with braces set these three in that order.
  const IntSyntax strict{};
  const Case cases[] = {
      {"0", strict, 0},
      {"-42", strict, -42},
      {"007", strict, 7},
      {"9223372036854775807", strict, 9223372036854775807LL},
      {"-9223372036854775808", strict, -9223372036854775807LL - 1},
      {"9223372036854775808", strict, std::nullopt, NumberError::kOutOfRange},
      {"-9223372036854775809", strict, std::nullopt, NumberError::kOutOfRange},
      {"99999999999999999999999", strict, std::nullopt, NumberError::kOutOfRange},
      {"+7", strict, std::nullopt},  // a plus only where the syntax allows it
      {" 7", strict, std::nullopt},  // white space only where the syntax allows it
      {"7 ", strict, std::nullopt},
      {"", strict, std::nullopt},
      {"-", strict, std::nullopt},
      {"--7", strict, std::nullopt},
      {"-+7", strict, std::nullopt},
      {"12abc", strict, std::nullopt},  // trailing junk
      {"1.5", strict, std::nullopt},
      {"1e3", strict, std::nullopt},
      {"0x10", strict, std::nullopt},
      {"1 000", kLenient, std::nullopt},
      {" \t+60 \n", kLenient, 60},
      {"+-7", kLenient, std::nullopt},
      {"  ", kLenient, std::nullopt},
      {"\x1c"
       "-3\x1f",
       {kLineSpace, true},
       -3},
      {"ff", {{}, false, 16}, 255},
      {"A0", {{}, false, 16}, 160},
      {"g", {{}, false, 16}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.in));
    const Parsed<long long> got = parse_int<long long>(c.in, c.syntax);
    EXPECT_EQ(got.optional(), c.value);
    // The error is read only where no value is expected.
    if (!c.value) {
      EXPECT_EQ(got.error(), c.error);
    }
  }
}

// The width of the type decides the range; a sign never wraps an unsigned value.
TEST(Text, ParseIntRangeFollowsTheType) {
  EXPECT_EQ(parse_int<int>("2147483647").optional(), 2147483647);
  EXPECT_EQ(parse_int<int>("2147483648").error(), NumberError::kOutOfRange);
  // Written as a subtraction because 2147483648 does not fit an int.
  EXPECT_EQ(parse_int<int>("-2147483648").optional(), -2147483647 - 1);
  // Hex FF is 255, the highest value of eight bits; hex 100 is 256, the first one too many.
  EXPECT_EQ(parse_int<std::uint8_t>("FF", {.base = 16}).optional(), 255);
  EXPECT_EQ(parse_int<std::uint8_t>("100", {.base = 16}).error(), NumberError::kOutOfRange);
  EXPECT_EQ(parse_int<std::uint64_t>("18446744073709551615").optional(), UINT64_MAX);
  // A minus is judged by the number after it: "-1" is a number outside the range and must not wrap
  // to 18446744073709551615, "-0" is zero and fits, and "-x" is no number at all.
  EXPECT_EQ(parse_int<std::uint64_t>("-1").error(), NumberError::kOutOfRange);
  EXPECT_EQ(parse_int<std::uint64_t>("-0").optional(), 0u);
  EXPECT_EQ(parse_int<std::uint64_t>("-x").error(), NumberError::kNotANumber);
}

TEST(Text, CaseFolding) {
  EXPECT_EQ(ascii_lower("Content-Type: ÄB"), "content-type: Äb");  // only ASCII letters
  EXPECT_TRUE(iequals("Multipart/Form-Data", "multipart/form-data"));
  // iequals does not trim, so the trailing blank makes the two differ.
  EXPECT_FALSE(iequals("form-data", "form-data "));
  EXPECT_FALSE(iequals("\xc3\x84", "\xc3\xa4"));  // Ä and ä differ: no Unicode folding
}

TEST(Text, PercentDecode) {
  // One broken escape makes the whole input fail: "%%41" has no two hex digits after its first
  // percent sign. Decoding is a single pass, so in "a+b%2B" the typed plus becomes a space while
  // the decoded one stays a plus. "%00" gives one real zero byte, which is why that row builds its
  // string by length.
  struct Case {
    std::string_view in;
    bool plus_is_space;
    std::optional<std::string> out;
  };
  const Case cases[] = {
      {"a%20b%2fc", false, "a b/c"},
      {"%C3%A9", false, "\xc3\xa9"},
      {"a+b", false, "a+b"},
      {"a+b%2B", true, "a b+"},
      {"%00", false, std::string(1, '\0')},
      {"100%", false, std::nullopt},
      {"%4", false, std::nullopt},
      {"%4g", false, std::nullopt},
      {"%%41", false, std::nullopt},
      {"", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.in));
    EXPECT_EQ(percent_decode(c.in, c.plus_is_space), c.out);
  }
}

// Each row: bytes, whether they are well-formed, what dropping the invalid bytes leaves.
TEST(Text, Utf8) {
  // Only the bytes of the broken sequence go, and reading resumes at the first byte that cannot
  // continue it. In "\xe2\x82\xc3\xa9" the lead byte E2 needs two continuation bytes but C3 is a
  // new lead, so the first two bytes are dropped and the é after them is kept.
  struct Case {
    const char* name;
    std::string_view in;
    bool valid;
    std::string_view kept;
  };
  const Case cases[] = {
      {"ASCII", "abc", true, "abc"},
      {"empty", "", true, ""},
      {"two, three and four bytes", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", true,
       "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"},
      {"highest code point", "\xf4\x8f\xbf\xbf", true, "\xf4\x8f\xbf\xbf"},
      {"lowest and highest of two bytes", "\xc2\x80\xdf\xbf", true, "\xc2\x80\xdf\xbf"},
      {"stray continuation byte", "a\x80z", false, "az"},
      {"overlong slash, two bytes", "\xc0\xaf", false, ""},
      {"overlong two-byte form", "\xc1\xbf", false, ""},
      {"overlong three-byte form", "\xe0\x80\xaf", false, ""},
      {"overlong four-byte form", "\xf0\x80\x80\xaf", false, ""},
      {"high surrogate", "\xed\xa0\x80", false, ""},
      {"low surrogate", "\xed\xbf\xbf", false, ""},
      {"last before the surrogates", "\xed\x9f\xbf", true, "\xed\x9f\xbf"},
      {"above U+10FFFF", "\xf4\x90\x80\x80", false, ""},
      {"F5 and FF are never lead bytes", "\xf5\x80\x80\x80\xff", false, ""},
      {"truncated at the end", "ok\xe2\x82", false, "ok"},
      {"truncated before ASCII", "\xf0\x9f\x98z", false, "z"},
      {"a valid sequence right after a cut one", "\xe2\x82\xc3\xa9", false, "\xc3\xa9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_valid_utf8(c.in), c.valid);
    EXPECT_EQ(drop_invalid_utf8(c.in), c.kept);
  }
  EXPECT_EQ(decode_utf8("\xf0\x9f\x98\x80!").code_point, U'\U0001F600');
  // Only the first character is decoded: the length covers its four bytes and not the "!" behind
  // them.
  EXPECT_EQ(decode_utf8("\xf0\x9f\x98\x80!").length, 4u);
  EXPECT_EQ(decode_utf8("\xe2\x82\xac").code_point, U'€');
}

TEST(Uuid, RandomVersionFourInCanonicalForm) {
  const std::string a = new_uuid(), b = new_uuid();
  EXPECT_NE(a, b);
  // Must be an ASSERT, because fixed positions are read below. 36 is 32 hex digits and four
  // dashes.
  ASSERT_EQ(a.size(), 36u);
  for (size_t i = 0; i < a.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      EXPECT_EQ(a[i], '-');
    } else {
      EXPECT_TRUE(std::isxdigit(static_cast<unsigned char>(a[i])) && !std::isupper(a[i])) << a;
    }
  }
  EXPECT_EQ(a[14], '4');                                               // version 4
  // The variant's top bits 10 leave two free bits, 1000 to 1011, hence the digits 8, 9, a and b.
  EXPECT_NE(std::string_view("89ab").find(a[19]), std::string::npos);  // variant 10xx
  const std::string hex = new_uuid_hex();
  EXPECT_EQ(hex.size(), 32u);
  // The same version digit as at index 14 above, two places earlier because the dashes at 8 and 13
  // are gone.
  EXPECT_EQ(hex[12], '4');
}

}  // namespace
}  // namespace tavro::text
