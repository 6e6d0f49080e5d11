// TLS: a server whose authority the client was told to trust answers; one it was not
// told of is refused.
#include <gtest/gtest.h>

#include "https_stub.h"
#include "platform/http_client.h"
#include "test_support.h"

namespace tavro {
namespace {

TEST(HttpsClient, TrustsOnlyTheSystemStoreAndTheInjectedAuthority) {
  testing::TempDir dir;
  testing::HttpsStub stub(dir.path(), [](const testing::StubRequest& r) {
    return testing::StubReply{200, "secure " + r.target};
  });
  stub.start();
  platform::HttpClientRequest req;
  req.url = stub.url("/tavro/update.json");
  req.timeout = std::chrono::seconds(5);

  auto trusting = platform::make_http_client({stub.ca_file()});
  auto got = trusting->fetch(req);
  EXPECT_EQ(got.error, "");
  EXPECT_EQ(got.body, "secure /tavro/update.json");

  got = platform::make_http_client()->fetch(req);
  EXPECT_NE(got.error, "");
  EXPECT_EQ(got.status, 0);
}

}  // namespace
}  // namespace tavro
