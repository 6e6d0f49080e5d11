// String of the simulated Arduino layer, over std::string.
#include <Arduino.h>

#include <cctype>

namespace {

// Implements number conversion, searching, slicing and joining for String. Here digits are taken
// from the lowest up and put in front, so 255 in base 16 yields "f", then "ff"; the loop runs at
// least once, which makes 0 come out as "0". A base outside 2 to 36 counts as 10. The search and
// slice methods check positions first, so one past the end gives -1 or an empty String, not an
// exception.
std::string to_base(unsigned long v, unsigned char base, bool negative) {
  if (base < 2 || base > 36) base = 10;
  std::string out;
  do {
    int d = static_cast<int>(v % base);
    out.insert(out.begin(), static_cast<char>(d < 10 ? '0' + d : 'a' + d - 10));
    v /= base;
  } while (v > 0);
  if (negative) out.insert(out.begin(), '-');
  return out;
}

}  // namespace

String::String(int v, unsigned char base) : String(static_cast<long>(v), base) {}
String::String(unsigned int v, unsigned char base) : String(static_cast<unsigned long>(v), base) {}
String::String(long v, unsigned char base) {
  // Only base 10 shows a minus sign; in other bases a negative value appears as its two's
  // complement bits.
  bool negative = v < 0 && base == 10;
  // Negating as unsigned also works for the lowest long, where -v would overflow.
  unsigned long magnitude =
      negative ? 0UL - static_cast<unsigned long>(v) : static_cast<unsigned long>(v);
  s_ = to_base(magnitude, base, negative);
}
String::String(unsigned long v, unsigned char base) { s_ = to_base(v, base, false); }

String String::substring(unsigned int from, unsigned int to) const {
  // Bounds in the wrong order are swapped: "hello" with 4 and 1 gives "ell", the same as with 1
  // and 4.
  if (from > to) std::swap(from, to);
  // Must follow the swap, because substr throws when the start lies beyond the end.
  if (from >= s_.size()) return String();
  if (to > s_.size()) to = static_cast<unsigned int>(s_.size());
  String out;
  out.s_ = s_.substr(from, to - from);
  return out;
}

int String::indexOf(char c, unsigned int from) const {
  if (from >= s_.size()) return -1;
  size_t at = s_.find(c, from);
  return at == std::string::npos ? -1 : static_cast<int>(at);
}

int String::indexOf(const String& s, unsigned int from) const {
  // This also applies to an empty search text: it is found at 0 in "ab" but gives -1 in an empty
  // String.
  if (from >= s_.size()) return -1;
  size_t at = s_.find(s.s_, from);
  return at == std::string::npos ? -1 : static_cast<int>(at);
}

bool String::startsWith(const String& prefix) const {
  return s_.size() >= prefix.s_.size() && s_.compare(0, prefix.s_.size(), prefix.s_) == 0;
}

bool String::endsWith(const String& suffix) const {
  // The length test has to come first, or the subtraction would wrap around for a suffix longer
  // than the text.
  return s_.size() >= suffix.s_.size() &&
         s_.compare(s_.size() - suffix.s_.size(), suffix.s_.size(), suffix.s_) == 0;
}

void String::trim() {
  // isspace is undefined for negative values, which bytes above 127 are where char is signed.
  auto space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  size_t b = 0, e = s_.size();
  while (b < e && space(s_[b])) b++;
  while (e > b && space(s_[e - 1])) e--;
  // For text of nothing but white space b has reached e, and the result is empty.
  s_ = s_.substr(b, e - b);
}

// Decimal value of the leading digits (after white space and a sign), 0 when there are none.
long String::toInt() const {
  size_t i = 0;
  while (i < s_.size() && std::isspace(static_cast<unsigned char>(s_[i]))) i++;
  bool negative = false;
  // At most one sign is taken, so "--5" stops at the second and gives 0.
  if (i < s_.size() && (s_[i] == '+' || s_[i] == '-')) negative = s_[i++] == '-';
  unsigned long v = 0;
  for (; i < s_.size() && s_[i] >= '0' && s_[i] <= '9'; i++) {
    v = v * 10 + static_cast<unsigned long>(s_[i] - '0');
    if (v > 0x7FFFFFFFUL) v = 0x7FFFFFFFUL;  // clamp, as a 32-bit long would saturate
  }
  long r = static_cast<long>(v);
  // The clamp keeps v within 0x7FFFFFFF, so the negation cannot overflow. " -12ab" gives -12.
  return negative ? -r : r;
}

String operator+(const String& a, const String& b) {
  String out(a);
  out += b;
  return out;
}
String operator+(const String& a, const char* b) {
  String out(a);
  out += b;
  return out;
}
String operator+(const char* a, const String& b) {
  // The left side goes through the String constructor, so null counts as empty here too.
  String out(a);
  out += b;
  return out;
}
String operator+(const String& a, char b) {
  String out(a);
  out += b;
  return out;
}
