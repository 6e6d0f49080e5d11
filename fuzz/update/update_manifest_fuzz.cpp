// Feeds arbitrary bytes as the update server's answer to the manifest request, through the
// update check that parses it and picks the version, address and notes; the reply must be
// one the route can write out.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "update/update_service.h"

namespace {

// The update server: the fuzzer's bytes as a 200 answer to every request.
class ManifestServer : public tavro::platform::HttpClient {
 public:
  tavro::platform::HttpClientResponse fetch(const tavro::platform::HttpClientRequest&,
                                            const tavro::platform::HttpBodySink& sink) override {
    tavro::platform::HttpClientResponse r;
    r.status = 200;
    if (sink) {
      sink(body);
    } else {
      r.body = body;
    }
    return r;
  }
  std::string body;
};

struct Harness {
  Harness() {
    const auto dir = std::filesystem::temp_directory_path();
    tavro::UpdateOptions options;
    // Not a file anywhere, so the answer comes from the server.
    options.update_url = "https://updates.invalid/tavro-fuzz/version.json";
    options.http = server;
    options.temp_dir = dir;
    options.exit_process = [] {};
    service = std::make_unique<tavro::UpdateService>(tavro::Paths::with(dir, dir), options);
  }
  std::shared_ptr<ManifestServer> server = std::make_shared<ManifestServer>();
  std::unique_ptr<tavro::UpdateService> service;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Harness* h = new Harness();
  h->server->body.assign(reinterpret_cast<const char*>(data), size);
  const tavro::Json reply = h->service->check_update();
  // As the route writes it: a failure here would be the server's generic error instead.
  const std::string text = reply.dump();
  if (!reply.is_object() || !reply.contains("success") || !reply["success"].is_boolean()) {
    __builtin_trap();
  }
  if (reply["success"].get<bool>() && !reply["has_update"].is_boolean()) __builtin_trap();
  (void)text;
  return 0;
}
