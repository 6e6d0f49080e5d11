// The pure parts of the audio page's tools: the stored names of uploaded sounds and
// recordings, the title an upload gives its button, which files count as sounds, the
// recording length a request may ask for, how routing values read as integers, and the
// test tone.
//
// Thread contract: plain functions on their arguments; callable from any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace tavro {

// Stored names stay within this many bytes (the usual file-name limit).
constexpr size_t kMaxSoundNameBytes = 255;

// The client's file name reduced to its last component (after the last "/" or "\"), every
// byte other than A-Z a-z 0-9 . - _ replaced by "_", trailing dots dropped (Windows drops
// them itself), cut to `max_bytes` keeping a short extension. Never empty, never "." or
// "..": a name with nothing left becomes "sound".
std::string safe_sound_name(std::string_view client_name, size_t max_bytes = 222);

// An upload's stored name: `hex32` (32 lower-case hex digits of a random UUID), "_", and the
// safe name, at most kMaxSoundNameBytes long.
std::string upload_sound_name(std::string_view hex32, std::string_view client_name);
// The same with a fresh random UUID.
std::string new_upload_sound_name(std::string_view client_name);
// A recording's stored name: "rec_", the first 6 hex digits of a random UUID, ".wav".
std::string new_recording_name();

// The button title an upload gives: the client's name up to its first ".", cut to 10
// characters, upper case (every letter with a one-to-one upper case; invalid UTF-8 bytes
// dropped).
std::string upload_title(std::string_view client_name);

// Names ending, in any letter case, with ".mp3", ".wav" or ".ogg".
bool is_sound_file_name(std::string_view name);

// Recording lengths a request may ask for, in whole seconds.
constexpr int kMinRecordSeconds = 1;
constexpr int kMaxRecordSeconds = 60;
constexpr int kRecordRate = 44100;
// A request's `duration` text: a whole number (surrounding blanks and a sign allowed)
// within the bounds. nullopt with `error` otherwise.
std::optional<int> parse_record_duration(std::string_view text, std::string* error);

// A value read as an integer the way the routing settings read it: an integer as it is, a
// real number without its fraction, a boolean as 0 or 1, a text holding a whole decimal
// number (surrounding blanks and a sign allowed). nullopt for anything else.
std::optional<long long> read_integer(const Json& value);

// The test tone: 22050 samples (0.5 s at 44100 Hz) of a 440 Hz sine of amplitude 1, the
// last 2205 (50 ms) multiplied by a linear ramp from exactly 1 down to exactly 0.
constexpr int kToneRate = 44100;
std::vector<float> test_tone();

}  // namespace tavro
