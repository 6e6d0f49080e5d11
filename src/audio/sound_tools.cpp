/*
 * Turns the text and JSON values that come with a request into names, titles, durations and
 * integers, and computes the test tone. An upload's name passes through three layers:
 * new_upload_sound_name supplies random hex digits, upload_sound_name joins them to the client's
 * name, and safe_sound_name cleans and shortens that name. Durations and textual integers share
 * one strict number reader, which reports overflow separately from malformed text. No state is
 * kept between calls.
 */
#include "audio/sound_tools.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <numbers>

#include "audio/mixing.h"
#include "platform/unicode.h"

namespace tavro {
namespace {

// Plain range checks do not depend on the locale, and no byte of a multi-byte UTF-8 character can
// pass them.
bool safe_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '-' || c == '_';
}

std::string_view trim_blanks(std::string_view s) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// A whole decimal number with an optional sign; nullopt when it is none or does not fit.
std::optional<long long> read_whole_number(std::string_view s, bool* overflow = nullptr) {
  s = trim_blanks(s);
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  // Checking the digits first leaves overflow as the only way the conversion below can fail. It
  // also rejects a second sign: "+-5" arrives here as "-5", which from_chars alone would accept.
  for (char c : s)
    if (c < '0' || c > '9') return std::nullopt;
  long long v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) {
    if (overflow) *overflow = true;
    return std::nullopt;
  }
  // The value was read without its sign, so it is never negative here and negating it cannot
  // overflow.
  return negative ? -v : v;
}

}  // namespace

std::string safe_sound_name(std::string_view client_name, size_t max_bytes) {
  const size_t cut = client_name.find_last_of("/\\");
  if (cut != std::string_view::npos) client_name.remove_prefix(cut + 1);
  std::string name;
  name.reserve(client_name.size());
  // Replacement goes byte by byte, so a two-byte UTF-8 letter becomes two underscores: "My
  // Söng.mp3" becomes "My_S__ng.mp3".
  for (char c : client_name) name += safe_char(c) ? c : '_';
  while (!name.empty() && name.back() == '.') name.pop_back();
  if (name.empty()) name = "sound";
  if (name.size() > max_bytes) {
    // Keep a short extension, so the file still reads as the sound it is, when it leaves
    // room for at least one byte of the name.
    const size_t dot = name.rfind('.');
    const size_t ext_bytes = dot == std::string::npos ? 0 : name.size() - dot;
    // The 8 bytes include the dot. With a limit of 222, a 300-byte name ending in ".mp3" keeps its
    // first 218 bytes plus those 4.
    const std::string ext =
        ext_bytes <= 8 && ext_bytes < max_bytes ? name.substr(name.size() - ext_bytes) : "";
    name.resize(max_bytes - ext.size());
    // The cut may end on a dot: drop it as above (before an extension it is harmless).
    if (ext.empty())
      while (!name.empty() && name.back() == '.') name.pop_back();
    name += ext;
    if (name.empty()) name = std::string("sound").substr(0, max_bytes);
  }
  return name;
}

std::string upload_sound_name(std::string_view hex32, std::string_view client_name) {
  std::string prefix = std::string(hex32) + "_";
  // 32 digits and the underscore take 33 of the 255 bytes, leaving 222 for the client's part. The
  // prefix must stay shorter than the limit, because the unsigned subtraction would wrap around.
  return prefix + safe_sound_name(client_name, kMaxSoundNameBytes - prefix.size());
}

std::string new_upload_sound_name(std::string_view client_name) {
  std::string hex;
  for (char c : new_clip_id())
    if (c != '-') hex += c;
  return upload_sound_name(hex, client_name);
}

std::string new_recording_name() { return "rec_" + new_clip_id().substr(0, 6) + ".wav"; }

std::string upload_title(std::string_view client_name) {
  // Without a dot the whole name is used; "kick.v2.mp3" gives "KICK", and ".mp3" an empty title.
  const std::string upper = platform::to_upper(client_name.substr(0, client_name.find('.')));
  size_t end = 0;
  // Counts characters by their first bytes and stops on the first byte of the eleventh, so the cut
  // never splits a UTF-8 character. Eleven two-byte letters are cut to 20 bytes.
  for (size_t chars = 0; end < upper.size(); ++end) {
    const bool continuation = (static_cast<unsigned char>(upper[end]) & 0xC0) == 0x80;
    if (!continuation && ++chars > 10) break;
  }
  return upper.substr(0, end);
}

bool is_sound_file_name(std::string_view name) {
  // Guards the subtraction below, which would wrap around for a shorter name.
  if (name.size() < 4) return false;
  std::string ext(name.substr(name.size() - 4));
  for (char& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return ext == ".mp3" || ext == ".wav" || ext == ".ogg";
}

std::optional<int> parse_record_duration(std::string_view text, std::string* error) {
  bool overflow = false;
  const auto v = read_whole_number(text, &overflow);
  const std::string range = "duration must be between " + std::to_string(kMinRecordSeconds) +
                            " and " + std::to_string(kMaxRecordSeconds) + " seconds";
  if (!v) {
    // Digits too long for a long long are still a whole number, so they get the range message.
    if (error)
      *error = overflow ? range
                        : "duration is not a whole number of seconds: \"" +
                              std::string(text.substr(0, 40)) + "\"";
    return std::nullopt;
  }
  // The bounds are checked before narrowing to int; a value such as 4294967297 could otherwise
  // turn into 1 and pass.
  if (*v < kMinRecordSeconds || *v > kMaxRecordSeconds) {
    if (error) *error = range;
    return std::nullopt;
  }
  return static_cast<int>(*v);
}

std::optional<long long> read_integer(const Json& value) {
  if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
  if (value.is_number_integer()) return value.get<long long>();
  if (value.is_number_unsigned()) {
    const auto u = value.get<unsigned long long>();
    if (u > static_cast<unsigned long long>(std::numeric_limits<long long>::max()))
      return std::nullopt;
    return static_cast<long long>(u);
  }
  if (value.is_number_float()) {
    const double d = std::trunc(value.get<double>());
    // Converting a double outside the range of long long is undefined; 9.0e18 stays below the
    // limit of about 9.22e18. NaN and infinities are refused too.
    if (!std::isfinite(d) || std::fabs(d) > 9.0e18) return std::nullopt;
    return static_cast<long long>(d);
  }
  if (value.is_string()) return read_whole_number(value.get_ref<const std::string&>());
  return std::nullopt;
}

std::vector<float> test_tone() {
  constexpr size_t kSamples = 22050;
  constexpr size_t kFade = 2205;  // 0.05 × 44100
  std::vector<float> tone(kSamples);
  for (size_t k = 0; k < kSamples; ++k) {
    tone[k] = static_cast<float>(
        std::sin(2.0 * std::numbers::pi * 440.0 * static_cast<double>(k) / kToneRate));
  }
  for (size_t i = 0; i < kFade; ++i) {
    // Dividing by kFade - 1 makes the last step, i = 2204, give exactly 0, so the tone ends in
    // silence; dividing by kFade would leave 1/2205.
    const double ramp = 1.0 - static_cast<double>(i) / static_cast<double>(kFade - 1);
    tone[kSamples - kFade + i] = static_cast<float>(tone[kSamples - kFade + i] * ramp);
  }
  return tone;
}

}  // namespace tavro
