// Small text helpers shared by every subsystem: trimming, whole-text integer parsing,
// ASCII case folding, percent-decoding and the one UTF-8 well-formedness check.
//
// Thread contract: pure functions, callable from any thread.
#pragma once

#include <charconv>
#include <cstddef>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>

namespace tavro::text {

// ASCII white space, as the C locale's isspace sees it.
inline constexpr std::string_view kSpace = " \t\n\v\f\r";
// The blanks of an HTTP header value: space and tab.
inline constexpr std::string_view kHeaderBlanks = " \t";
// What a deck line may carry around its text: ASCII white space and the four information
// separators (0x1C-0x1F), which a text trim also removes.
inline constexpr std::string_view kLineSpace = " \t\n\v\f\r\x1c\x1d\x1e\x1f";

// `s` without the leading and trailing characters found in `drop`.
std::string_view trim(std::string_view s, std::string_view drop = kSpace);

// True when `s` is empty or holds only characters of `drop`.
bool is_blank(std::string_view s, std::string_view drop = kSpace);

// How an integer text may look besides its digits.
struct IntSyntax {
  std::string_view space = {};  // characters allowed (and ignored) around the number
  bool plus = false;            // a leading "+" is allowed
  int base = 10;                // 16 takes 0-9, a-f and A-F, without a "0x"
};
// The usual human-typed form: surrounding white space and either sign.
inline constexpr IntSyntax kLenient{kSpace, true, 10};

enum class NumberError {
  kNotANumber,  // empty, a stray sign, or anything that is not a digit
  kOutOfRange,  // digits only, but the value does not fit the type
};

// A parsed value, or why there is none.
template <class T>
class Parsed {
 public:
  Parsed(T value) : value_(value) {}  // NOLINT: implicit on purpose
  Parsed(NumberError error) : error_(error) {}
  explicit operator bool() const { return value_.has_value(); }
  bool has_value() const { return value_.has_value(); }
  const T& operator*() const { return *value_; }
  T value_or(T fallback) const { return value_.value_or(fallback); }
  NumberError error() const { return error_; }
  std::optional<T> optional() const { return value_; }

 private:
  std::optional<T> value_;
  NumberError error_ = NumberError::kNotANumber;
};

// The whole of `text` read as one integer of type T: an optional sign ("-" only for a
// signed T; "+" when `syntax.plus`), then digits in `syntax.base` up to the end. Nothing else
// may be there except `syntax.space` around it; overflow is kOutOfRange.
template <class T>
Parsed<T> parse_int(std::string_view text, const IntSyntax& syntax = {}) {
  static_assert(std::is_integral_v<T> && !std::is_same_v<T, bool>);
  text = trim(text, syntax.space);
  bool negative = false;
  if (!text.empty() && (text.front() == '-' || (syntax.plus && text.front() == '+'))) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  // from_chars would take a second sign or, for an unsigned type, none at all: only digits
  // may follow the one sign read above.
  if (text.empty() || text.front() == '-' || text.front() == '+') return NumberError::kNotANumber;
  using U = std::make_unsigned_t<T>;
  U magnitude = 0;
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, magnitude, syntax.base);
  if (ptr != end) return NumberError::kNotANumber;
  if (ec == std::errc::result_out_of_range) return NumberError::kOutOfRange;
  if (ec != std::errc()) return NumberError::kNotANumber;
  if constexpr (std::is_signed_v<T>) {
    constexpr U kMax = static_cast<U>(std::numeric_limits<T>::max());
    if (magnitude > kMax + (negative ? 1u : 0u)) return NumberError::kOutOfRange;
    if (negative) return static_cast<T>(U(0) - magnitude);
    return static_cast<T>(magnitude);
  } else {
    // "-0" is zero; any other negative number is below an unsigned type's range.
    if (negative && magnitude != 0) return NumberError::kOutOfRange;
    return magnitude;
  }
}

// ASCII letters in lower case; every other byte unchanged.
std::string ascii_lower(std::string_view s);
// Equal when ASCII letters are compared without case.
bool iequals(std::string_view a, std::string_view b);

// Percent-decodes `in`: "%41" is "A"; a "%" not followed by two hexadecimal digits makes the
// whole text invalid (nullopt). With `plus_is_space`, "+" is a space (form and query values).
std::optional<std::string> percent_decode(std::string_view in, bool plus_is_space);

// One decoded UTF-8 sequence: its code point and its length in bytes, 0 when the bytes at
// the start do not form a well-formed sequence (a stray continuation byte, an overlong form,
// a surrogate, a code point above U+10FFFF, a sequence cut short, or nothing at all).
struct Utf8Char {
  char32_t code_point = 0;
  size_t length = 0;
};
Utf8Char decode_utf8(std::string_view s);

// True when all of `s` is well-formed UTF-8.
bool is_valid_utf8(std::string_view s);

// `s` with every byte that does not begin a well-formed sequence dropped.
std::string drop_invalid_utf8(std::string_view s);

}  // namespace tavro::text
