// Linux side of self-update: file names, the size floor, minisign signatures checked with
// libsodium (Ed25519, BLAKE2b-512 prehash) with the version in their signed trusted comment,
// the update archive unpacked by tar, and the POSIX sh guardian started in a session of its
// own.
//
// Implements: platform/update_host.h. Downloaded files carry no zone mark here, so
// unblock_download does nothing. Packages: libsodium-dev; tar (every system has it).
#include <fcntl.h>
#include <signal.h>
#include <sodium.h>
#include <spawn.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include "platform/process.h"
#include "platform/update_host.h"

// Verifies a downloaded release against a minisign public key, unpacks it with tar and starts the
// shell script that carries on outside this process. release_key parses and checks the public key
// for both update_refusal and check_minisign, so the two agree on which keys are usable.
// verify_update_signature runs check_minisign and takes a version only from a comment whose
// signature has held. Failures travel back as message text, with an empty string meaning success.
// No state is kept here between calls.
extern char** environ;

namespace tavro::platform {
namespace {

// Our release archive is several megabytes; an error page or a cut transfer is far below
// this floor.
constexpr std::uintmax_t kMinDownloadSize = 1'000'000;

// Splits at '\n' and drops one trailing '\r', so files with Windows line ends parse the same.
// Empty lines in the middle are kept, because check_minisign finds its fields by line position:
// "a\r\n\r\nb" gives "a", "", "b".
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

// Succeeds only when the text decodes to exactly `expected` bytes, which lets callers index the
// result by fixed offsets. The buffer has one spare byte: for a 42-byte key, 43 decoded bytes fit
// but fail the length test, and anything longer makes libsodium itself fail. Trailing characters
// that are not base64 fail too, since no end pointer is passed.
bool from_base64(const std::string& text, std::vector<unsigned char>& out, size_t expected) {
  out.assign(expected + 1, 0);
  size_t len = 0;
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0) {
    return false;
  }
  out.resize(len);
  return len == expected;
}

// The public key's base64 line: the text may be the whole .pub file or that line alone.
std::string key_line(const std::string& public_key) {
  for (const std::string& line : lines_of(public_key)) {
    if (!line.empty() && line.rfind("untrusted comment:", 0) != 0) return line;
  }
  return {};
}

// BLAKE2b-512 of the file, or the whole file for the legacy (not prehashed) form.
bool message_of(const std::filesystem::path& file, bool prehashed, std::string& out) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return false;
  if (!prehashed) {
    std::ostringstream all;
    all << in.rdbuf();
    out = all.str();
    return true;
  }
  // Hashing in 64 KiB pieces keeps the archive out of memory. The 64-byte digest then stands in
  // for the file as the signed message.
  crypto_generichash_state state;
  crypto_generichash_init(&state, nullptr, 0, crypto_generichash_BYTES_MAX);
  std::vector<char> buf(65536);
  // The last read usually comes up short and sets the fail bit, yet gcount still reports its
  // bytes. They must be hashed before the loop condition is tested again.
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    const std::streamsize n = in.gcount();
    if (n > 0) {
      crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(buf.data()),
                                static_cast<unsigned long long>(n));
    }
  }
  // End of file also ends the loop, so only bad() tells a real read error from a normal finish.
  if (in.bad()) return false;
  out.assign(crypto_generichash_BYTES_MAX, '\0');
  crypto_generichash_final(&state, reinterpret_cast<unsigned char*>(out.data()), out.size());
  return true;
}

// The release key's key id and Ed25519 key (2 + 8 + 32 bytes), or why there is none.
std::string release_key(const std::string& public_key, std::vector<unsigned char>& key) {
  // sodium_init returns 1 when it has already run, so repeated calls are fine and only a negative
  // value is a failure. check_minisign relies on this call coming before its own libsodium work.
  if (sodium_init() < 0) return "libsodium could not start";
  const std::string line = key_line(public_key);
  if (line.empty()) return "this build has no release key";
  // The length test has to come first: key[0] and key[1] are read only once 42 bytes are known to
  // be there.
  if (!from_base64(line, key, 2 + 8 + crypto_sign_PUBLICKEYBYTES) || key[0] != 'E' ||
      key[1] != 'd') {
    return "the release key is not a minisign public key";
  }
  return {};
}

}  // namespace

UpdateHost update_host() {
  return {"tavro_new", "update_sh_log.txt", kMinDownloadSize, GuardianScript::kPosixShell,
          /*whole_folder=*/true};
}

// Needs no download: an unusable key is reported in the same words that check_minisign would give
// later.
std::string update_refusal(const std::filesystem::path&, const std::string& public_key) {
  std::vector<unsigned char> key;
  return release_key(public_key, key);
}

namespace {

std::string check_minisign(const std::filesystem::path& new_file,
                           const CompanionFetcher& fetch_companion, const std::string& public_key,
                           std::string& trusted_comment) {
  std::vector<unsigned char> key;
  if (std::string err = release_key(public_key, key); !err.empty()) return err;
  // An empty fetcher counts the same as a signature that could not be fetched.
  const std::optional<std::string> sig_text =
      fetch_companion ? fetch_companion(".minisig") : std::nullopt;
  if (!sig_text) return "no signature file";
  const std::vector<std::string> lines = lines_of(*sig_text);
  const std::string trusted_prefix = "trusted comment: ";
  std::vector<unsigned char> sig, global;
  // The line count is tested before any line is indexed. Once this passes, `sig` holds 74 bytes
  // (algorithm at 0, key id at 2, signature at 10) and `global` holds 64, which the fixed offsets
  // below depend on.
  if (lines.size() < 4 || lines[0].rfind("untrusted comment:", 0) != 0 ||
      lines[2].rfind(trusted_prefix, 0) != 0 || !from_base64(lines[1], sig, 2 + 8 + 64) ||
      !from_base64(lines[3], global, 64)) {
    return "the signature file is malformed";
  }
  // "ED" signs the BLAKE2b-512 digest and "Ed" signs the file's own bytes, so this choice decides
  // what message_of returns.
  const bool prehashed = sig[0] == 'E' && sig[1] == 'D';
  if (!prehashed && !(sig[0] == 'E' && sig[1] == 'd')) return "unknown signature algorithm";
  // Comparing key ids only gives a clearer message for a wrong key; the proof is the signature
  // check that follows.
  if (std::memcmp(sig.data() + 2, key.data() + 2, 8) != 0) return "signed by another key";
  const unsigned char* pk = key.data() + 10;
  std::string message;
  if (!message_of(new_file, prehashed, message)) return "the new executable cannot be read";
  if (crypto_sign_verify_detached(sig.data() + 10,
                                  reinterpret_cast<const unsigned char*>(message.data()),
                                  message.size(), pk) != 0) {
    return "the signature does not match the file";
  }
  // The trusted comment is signed together with the signature.
  std::string signed_comment(reinterpret_cast<const char*>(sig.data() + 10), 64);
  // The signed message is the 64 raw signature bytes followed by the comment without its prefix.
  // This ties the comment to this one file signature, so a comment from another release does not
  // verify here.
  signed_comment += lines[2].substr(trusted_prefix.size());
  if (crypto_sign_verify_detached(global.data(),
                                  reinterpret_cast<const unsigned char*>(signed_comment.data()),
                                  signed_comment.size(), pk) != 0) {
    return "the trusted comment's signature does not match";
  }
  // Set only after both signatures hold, so the caller never gets an unverified comment.
  trusted_comment = lines[2].substr(trusted_prefix.size());
  return {};
}

// The version in a release's trusted comment "tavro <version> …", or empty.
std::string version_in(const std::string& comment) {
  // Splits at white space: "tavro 1.2.3 stable" gives "1.2.3", while "tavro" alone or another
  // first word gives an empty string.
  std::istringstream words(comment);
  std::string name, version;
  words >> name >> version;
  return name == "tavro" ? version : std::string();
}

}  // namespace

SignatureVerdict verify_update_signature(const std::filesystem::path& new_file,
                                         const std::filesystem::path&,
                                         const CompanionFetcher& fetch_companion,
                                         const std::string& public_key) {
  std::string comment;
  if (std::string err = check_minisign(new_file, fetch_companion, public_key, comment);
      !err.empty()) {
    return {err, {}};
  }
  // The version can be empty even though the signature is good, when the signed comment does not
  // name one in the expected form.
  return {{}, version_in(comment)};
}

bool unblock_needed() { return false; }

std::optional<std::string> unblock_download(const std::filesystem::path&) { return std::nullopt; }

std::string unpack_update_archive(const std::filesystem::path& archive,
                                  const std::filesystem::path& into) {
  // GNU tar refuses members that would land outside `into` (absolute names, "..").
  ChildOptions options;
  // --no-same-owner makes the unpacked files belong to the user running tar, even when that is
  // root. tar does not create the -C folder, so `into` must exist already.
  options.args = {"-xzf", archive.string(), "-C", into.string(), "--no-same-owner"};
  options.search_path = true;
  options.merge_stderr = true;
  std::string error;
  std::unique_ptr<ChildProcess> tar = ChildProcess::start_with("tar", options, &error);
  if (!tar) return "could not start tar: " + error;
  std::string said;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  // Output is read until it ends, even once `said` is full, so that tar cannot block on a full
  // pipe. The 2000 limit is tested before appending, so the last line kept may run past it. The
  // deadline is looked at between reads.
  while (!tar->output_ended() && std::chrono::steady_clock::now() < deadline) {
    if (auto line = tar->read_line(std::chrono::seconds(1)); line && said.size() < 2000) {
      said += (said.empty() ? "" : "; ") + *line;
    }
  }
  const std::optional<int> code = tar->wait_exit(std::chrono::seconds(5));
  if (!code) {
    tar->terminate();
    return "unpacking the update took too long";
  }
  // Members extracted before a failure stay in `into`; nothing is removed here.
  if (*code != 0)
    return "the update archive cannot be unpacked: " + (said.empty() ? "tar failed" : said);
  return {};
}

std::vector<std::string> guardian_environment() { return {}; }

std::filesystem::path guardian_temp_dir() {
  const char* value = std::getenv("TMPDIR");
  // A TMPDIR that is set but empty counts as unset.
  return value && *value ? std::filesystem::path(value) : std::filesystem::path("/tmp");
}

std::string start_guardian(const std::filesystem::path& script) {
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  // A blocked-signal mask and ignored signals survive exec. Clearing both gives the script default
  // signal handling, whatever this process had set up.
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  // The attributes set above take effect only through these flags. The new session detaches the
  // script from the controlling terminal, so closing that terminal does not hang it up.
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // Runs after the three opens, leaving the script only /dev/null on 0 to 2. Other inherited
  // descriptors would otherwise keep this process's files and sockets open after it exits.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  const std::string path = script.string();
  char* argv[] = {const_cast<char*>("sh"), const_cast<char*>(path.c_str()), nullptr};
  pid_t pid = 0;
  // posix_spawn returns the error number instead of setting errno. Success means that the shell
  // was started, not that the script worked.
  const int rc = posix_spawn(&pid, "/bin/sh", &actions, &attr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  return rc == 0 ? std::string()
                 : std::string("could not start the guardian: ") + std::strerror(rc);
}

long current_process_id() { return static_cast<long>(::getpid()); }

void exit_now() {
  // _exit skips atexit handlers and static destructors and does not flush stdio, so the C streams
  // are flushed first.
  std::fflush(nullptr);
  _exit(0);
}

}  // namespace tavro::platform
