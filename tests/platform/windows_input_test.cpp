// The Windows key and endpoint seams as far as wine runs them: SendInput and the scan-code
// path return a definite result, keybd_event can be called, and the default render
// endpoint either opens and reads its mute state or says why not.
#include <gtest/gtest.h>

#include <cstdio>

#include "platform/endpoint_volume.h"
#include "platform/key_injector.h"

namespace tavro::platform {
namespace {

TEST(WindowsKeys, InjectorsReturnTheirResult) {
  KeyBackends b = make_key_backends({});
  ASSERT_TRUE(b.primary && b.fallback && b.key_events);
  EXPECT_EQ(b.primary->name(), "SendInput");
  EXPECT_EQ(b.fallback->name(), "scan codes");
  for (KeyInjector* inj : {b.primary.get(), b.fallback.get()}) {
    const std::string err = inj->send({"shift", "f13"});
    std::printf("%s: %s\n", inj->name().c_str(), err.empty() ? "sent" : err.c_str());
    // Success, or SendInput's own report of how many events it took.
    if (!err.empty()) {
      EXPECT_NE(err.find("key events"), std::string::npos) << err;
    }
  }
  b.key_events->key_event(179, false);
  b.key_events->key_event(179, true);
}

TEST(WindowsEndpoint, OpensOrExplains) {
  for (int i = 0; i < 2; ++i) {  // the second open reuses the thread's COM set-up
    EndpointOpen o = open_default_endpoint_volume();
    if (o.volume) {
      const MuteRead r = o.volume->get_mute();
      std::printf("GetMute: %s\n", r.muted ? (*r.muted ? "muted" : "not muted") : r.error.c_str());
      EXPECT_TRUE(r.muted.has_value() || !r.error.empty());
    } else {
      std::printf("open: %s\n", o.error.c_str());
      EXPECT_NE(o.error.find("HRESULT 0x"), std::string::npos) << o.error;
    }
  }
}

}  // namespace
}  // namespace tavro::platform
