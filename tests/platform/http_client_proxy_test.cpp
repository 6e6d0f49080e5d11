// The client and the proxy that the environment names: requests go through it unless they
// ask for a direct connection. Both the proxy and the server are loopback stand-ins.
#include <gtest/gtest.h>
#include <stdlib.h>

#include "http_stub.h"
#include "platform/http_client.h"

namespace tavro {
namespace {

using testing::HttpStub;
using testing::StubReply;
using testing::StubRequest;

TEST(HttpClientProxy, DirectRequestsPassTheEnvironmentsProxy) {
  HttpStub server([](const StubRequest&) { return StubReply{200, "server"}; });
  HttpStub proxy([](const StubRequest&) { return StubReply{200, "proxy"}; });
  server.start();
  proxy.start();
  unsetenv("no_proxy");
  unsetenv("NO_PROXY");
  setenv("http_proxy", proxy.url("").c_str(), 1);

  auto client = platform::make_http_client();
  platform::HttpClientRequest req;
  req.url = server.url("/state");
  EXPECT_EQ(client->fetch(req).body, "proxy");  // the environment is honoured by default
  req.direct = true;
  EXPECT_EQ(client->fetch(req).body, "server");
  EXPECT_EQ(server.requests().size(), 1u);
  unsetenv("http_proxy");
}

}  // namespace
}  // namespace tavro
