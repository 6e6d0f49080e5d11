/*
 * Exchanges JSON messages with the Discord client as length-prefixed frames. connect walks the
 * numbered endpoints, sends the handshake and keeps the first that answers; send and recv then use
 * that connection. A null handle is the one sign of being disconnected. A failed recv clears it,
 * whereas a failed send throws and leaves closing to the caller.
 */
#include "discord/discord_ipc.h"

#include <stdexcept>
#include <thread>

#include "core/log.h"
#include "core/uuid.h"

namespace tavro {
namespace {

using Clock = std::chrono::steady_clock;

// Shifting an unsigned value gives the same bytes on any host: 258 becomes 02 01 00 00.
void put_le32(std::string& out, int32_t v) {
  const auto u = static_cast<uint32_t>(v);
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((u >> (8 * i)) & 0xff));
}

int32_t get_le32(const char* p) {
  uint32_t u = 0;
  // Going through unsigned char stops a byte of 0x80 or more from being sign-extended over the
  // higher bits.
  for (int i = 0; i < 4; ++i)
    u |= static_cast<uint32_t>(static_cast<unsigned char>(p[i])) << (8 * i);
  return static_cast<int32_t>(u);
}

// Once a frame has begun, the rest of it must follow within this time.
constexpr auto FRAME_READ_LIMIT = std::chrono::seconds(5);

}  // namespace

std::string encode_frame(int32_t op, std::string_view payload) {
  std::string out;
  out.reserve(8 + payload.size());
  put_le32(out, op);
  put_le32(out, static_cast<int32_t>(payload.size()));
  out.append(payload);
  return out;
}

FrameHeader decode_frame_header(const char (&bytes)[8]) {
  return FrameHeader{get_le32(bytes), get_le32(bytes + 4)};
}

std::string new_nonce() { return new_uuid(); }

bool DiscordIPC::connect() {
  close();
  for (int i = 0; i < 10; ++i) {
    std::vector<std::string> skipped;
    handle = platform::open_discord_ipc(i, &skipped);
    for (const std::string& why : skipped) {
      log_line("[DISCORD IPC] Skipped " + why + " (not this user's)");
    }
    if (!handle) continue;
    try {
      send(Json{{"v", 1}, {"client_id", client_id}}, 0);
      // An endpoint that opens but stays silent costs about 5 s before the next is tried.
      const auto answer = recv(5.0);
      if (answer && !answer->empty()) {
        log_line("[DISCORD IPC] Connected to pipe " + std::to_string(i));
        return true;
      }
    } catch (const std::exception&) {
    }
    close();
  }
  return false;
}

void DiscordIPC::send(const Json& data, int32_t op) {
  if (!handle) return;
  // Invalid UTF-8 is replaced with U+FFFD; the default handler would throw.
  const std::string payload = data.dump(-1, ' ', false, Json::error_handler_t::replace);
  if (std::string err = handle->write_all(encode_frame(op, payload)); !err.empty()) {
    throw std::runtime_error(err);
  }
}

std::optional<Json> DiscordIPC::recv(double timeout) {
  if (!handle) return std::nullopt;
  const auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                      std::chrono::duration<double>(timeout));
  auto lost = [this](const std::string& why) -> std::optional<Json> {
    log_line("[DISCORD IPC] Recv error: " + why);
    close();
    return std::nullopt;
  };
  // The timeout covers only the wait for a frame to begin. Header and payload then have 5 s each,
  // so recv(2.0) can take about 12 s.
  while (Clock::now() < end) {
    std::string err;
    const long waiting = handle->available(&err);
    if (waiting < 0) return lost(err);
    if (waiting == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    char header[8];
    if (!handle->read_exact(header, sizeof(header), FRAME_READ_LIMIT, &err)) return lost(err);
    const FrameHeader h = decode_frame_header(header);
    // Checked before the length sizes the buffer: 1048576 is accepted, 1048577 ends the
    // connection.
    if (h.length < 0 || h.length > MAX_FRAME_LENGTH) {
      return lost("frame length " + std::to_string(h.length) + " out of range");
    }
    std::string payload(static_cast<size_t>(h.length), '\0');
    if (h.length > 0 &&
        !handle->read_exact(payload.data(), payload.size(), FRAME_READ_LIMIT, &err)) {
      return lost(err);
    }
    // Empty text is not JSON, so a zero-length frame also closes the connection.
    Json message = Json::parse(payload, nullptr, false);
    if (message.is_discarded()) return lost("payload is not JSON");
    return message;
  }
  return std::nullopt;
}

void DiscordIPC::close() { handle.reset(); }

void DiscordCommandPipe::send_to_discord_ipc(const Json& command) {
  // Held during the write, so frames from two threads cannot interleave.
  MutexLock lock(mu_);
  if (!pipe_) return;
  try {
    pipe_->send(command, 1);
  } catch (const std::exception&) {
  }
}

}  // namespace tavro
