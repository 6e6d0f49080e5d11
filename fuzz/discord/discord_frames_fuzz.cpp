// Feeds arbitrary bytes, as the Discord client's end of the IPC connection would send them,
// to the frame reader: headers (op, length), payloads and their JSON, frame after frame
// until the bytes run out or the reader gives the connection up.
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "discord/discord_ipc.h"

namespace {

// The peer: the fuzzer's bytes, then closed.
class BytesPeer : public tavro::platform::LocalIpcConnection {
 public:
  explicit BytesPeer(std::string_view bytes) : bytes_(bytes) {}
  long available(std::string* error) override {
    if (bytes_.empty()) {
      *error = "peer closed";
      return -1;
    }
    return static_cast<long>(bytes_.size());
  }
  bool read_exact(char* buffer, size_t n, std::chrono::milliseconds, std::string* error) override {
    if (n > bytes_.size()) {
      *error = "peer closed";
      return false;
    }
    std::memcpy(buffer, bytes_.data(), n);
    bytes_.remove_prefix(n);
    return true;
  }
  std::string write_all(std::string_view) override { return {}; }

 private:
  std::string_view bytes_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  // The header codec: what it writes for the bytes after the first eight it reads back.
  if (input.size() >= 8) {
    char header[8];
    std::memcpy(header, input.data(), 8);
    const tavro::FrameHeader h = tavro::decode_frame_header(header);
    const std::string frame = tavro::encode_frame(h.op, input.substr(8));
    std::memcpy(header, frame.data(), 8);
    const tavro::FrameHeader back = tavro::decode_frame_header(header);
    if (back.op != h.op || back.length != static_cast<int32_t>(input.size() - 8)) {
      __builtin_trap();
    }
  }

  tavro::DiscordIPC ipc("0");
  ipc.adopt(std::make_unique<BytesPeer>(input));
  // Every message the reader hands on must be JSON the program can write out again.
  for (int frames = 0; ipc.connected() && frames < 10000; ++frames) {
    const auto message = ipc.recv(1.0);
    if (!message) continue;
    const std::string text = message->dump();
    const tavro::Json back = tavro::Json::parse(text, nullptr, false);
    if (back.is_discarded() || back != *message) __builtin_trap();
    const std::string frame = tavro::encode_frame(1, text);
    char header[8];
    std::memcpy(header, frame.data(), 8);
    if (tavro::decode_frame_header(header).length != static_cast<int32_t>(text.size())) {
      __builtin_trap();
    }
  }
  return 0;
}
