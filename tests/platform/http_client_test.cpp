// The outgoing HTTP client against a loopback stand-in that answers, stalls, refuses and
// sends garbage.
#include "platform/http_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "http_stub.h"
#include "test_support.h"

namespace tavro {
namespace {

using platform::HttpClientRequest;
using testing::HttpStub;
using testing::StubReply;
using testing::StubRequest;
using namespace std::chrono_literals;

// Gives each test its own running stub and a client to call it with. The stub is started before
// the test body, so tests install or swap its handler while it is already serving.
class HttpClientTest : public ::testing::Test {
 protected:
  void SetUp() override { stub_.start(); }
  HttpStub stub_;
  std::shared_ptr<platform::HttpClient> client_ = platform::make_http_client();
};

TEST_F(HttpClientTest, GetAndPostCarryHeadersAndBodiesBothWays) {
  // The reply echoes method, target and body, so one comparison checks all three. A GET has no
  // body, which leaves the trailing space in the expected text.
  stub_.set_handler([](const StubRequest& r) {
    return StubReply{201, r.method + " " + r.target + " " + r.body, {{"X-Answer", "42"}}};
  });
  HttpClientRequest get;
  get.url = stub_.url("/update.json?t=5");
  get.headers = {{"User-Agent", "Tavro-Test"}};
  auto got = client_->fetch(get);
  EXPECT_EQ(got.error, "");
  EXPECT_EQ(got.status, 201);
  EXPECT_TRUE(got.ok());
  EXPECT_EQ(got.body, "GET /update.json?t=5 ");
  // The header was sent as X-Answer, so this lookup also shows that case does not matter.
  EXPECT_EQ(got.header("x-answer"), "42");
  EXPECT_EQ(stub_.requests().at(0).headers.at("user-agent"), "Tavro-Test");

  HttpClientRequest post;
  post.method = "POST";
  post.url = stub_.url("/token");
  post.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
  // Inside a value the space becomes + and the ampersand %26; left raw, the ampersand would start
  // a new field.
  post.body = platform::form_encode({{"code", "a b&c"}, {"redirect_uri", "http://127.0.0.1"}});
  got = client_->fetch(post);
  EXPECT_EQ(got.body, "POST /token code=a+b%26c&redirect_uri=http%3A%2F%2F127.0.0.1");
  EXPECT_EQ(stub_.requests().at(1).headers.at("content-type"), "application/x-www-form-urlencoded");
}

TEST_F(HttpClientTest, ErrorStatusIsAnAnswerNotATransportFailure) {
  stub_.set_handler([](const StubRequest&) { return StubReply{404, "gone"}; });
  HttpClientRequest req;
  req.url = stub_.url("/missing");
  auto got = client_->fetch(req);
  // An empty error only means that an answer arrived. Callers need ok() to tell a 404 from a
  // success.
  EXPECT_EQ(got.error, "");
  EXPECT_EQ(got.status, 404);
  EXPECT_FALSE(got.ok());
}

TEST_F(HttpClientTest, SinkTakesTheBodyInPiecesAndCanStopIt) {
  const std::string big(200000, 'x');
  stub_.set_handler([&](const StubRequest&) { return StubReply{200, big}; });
  HttpClientRequest req;
  req.url = stub_.url("/file");
  size_t received = 0;
  auto got = client_->fetch(req, [&](std::string_view chunk) {
    // The number and size of the chunks are left open, so only their sum is compared with the
    // 200000 bytes sent.
    received += chunk.size();
    return true;
  });
  EXPECT_TRUE(got.ok()) << got.error;
  EXPECT_EQ(received, big.size());
  EXPECT_TRUE(got.body.empty());
  EXPECT_EQ(got.header("content-length"), "200000");

  // A sink that returns false ends the transfer, and the status is then 0 even though the server
  // answered 200.
  got = client_->fetch(req, [](std::string_view) { return false; });
  EXPECT_EQ(got.error, "aborted");
  EXPECT_EQ(got.status, 0);
}

TEST_F(HttpClientTest, MisbehavingServersGiveTransportErrors) {
  struct Case {
    const char* name;
    StubReply reply;
  };
  // The stall holds its answer for 3 s against the 500 ms timeout set below, so the time limit has
  // to end it.
  std::vector<Case> cases = {
      {"stall", StubReply{200, "late", {}, 3s}},
      {"close", StubReply{200, "", {}, 0ms, true}},
      {"garbage", StubReply{200, "", {}, 0ms, false, "\x01\x02 not http at all\r\n\r\n"}},
      {"short body", StubReply{200, "half", {}, 0ms, false, "", 100}},
  };
  for (const Case& c : cases) {
    stub_.set_handler([&](const StubRequest&) { return c.reply; });
    HttpClientRequest req;
    req.url = stub_.url("/x");
    req.timeout = 500ms;
    auto got = client_->fetch(req);
    // The wording of the error is left open; what counts is that it is not empty and that no
    // status from a broken answer leaks through.
    EXPECT_NE(got.error, "") << c.name;
    EXPECT_EQ(got.status, 0) << c.name;
  }
}

TEST_F(HttpClientTest, ACancelEndsARequestThatWaitsForItsAnswer) {
  // An answer ten minutes away, with every time limit far longer than the test's wait.
  stub_.set_handler([](const StubRequest&) { return StubReply{200, "late", {}, 10min}; });
  // Atomic because the fetch polls it from the async thread while the test sets it from this one.
  std::atomic<bool> cancel{false};
  HttpClientRequest req;
  req.url = stub_.url("/slow");
  req.timeout = 1h;
  req.cancelled = [&] { return cancel.load(); };
  auto got = std::async(std::launch::async, [&] { return client_->fetch(req); });
  // Waiting until the stub has recorded the request makes the cancel hit one in flight rather than
  // one not yet sent.
  ASSERT_TRUE(testing::wait_until([&] { return !stub_.requests().empty(); }));
  cancel = true;
  // Twenty seconds is far below both the ten-minute answer and the one-hour timeout, so a ready
  // future means the cancel ended the wait.
  ASSERT_EQ(got.wait_for(20s), std::future_status::ready);
  const auto res = got.get();
  EXPECT_EQ(res.error, "cancelled");
  EXPECT_EQ(res.status, 0);

  // Cancelled before it starts: nothing is asked for.
  EXPECT_EQ(client_->fetch(req).error, "cancelled");
  // The flag is still true for the second fetch, so the count stays at the one request from
  // before.
  EXPECT_EQ(stub_.requests().size(), 1u);
}

TEST(HttpClient, RefusedConnectionAndBadAddressesAreErrors) {
  auto client = platform::make_http_client();
  unsigned short closed_port;
  {
    // The stub lends its port number and is destroyed with this block, which leaves an address
    // where nothing listens.
    HttpStub gone;
    closed_port = gone.port();
  }
  for (const std::string& url : {"http://127.0.0.1:" + std::to_string(closed_port) + "/",
                                 std::string("not a url"), std::string("ftp://127.0.0.1/x")}) {
    HttpClientRequest req;
    req.url = url;
    req.timeout = 2s;
    auto got = client->fetch(req);
    EXPECT_NE(got.error, "") << url;
    EXPECT_EQ(got.status, 0) << url;
  }
}

TEST(FormEncode, EncodesAsFormsDo) {
  EXPECT_EQ(platform::form_encode({}), "");
  EXPECT_EQ(platform::form_encode({{"a", ""}}), "a=");
  // Non-ASCII text is encoded byte by byte: Č is C4 8C in UTF-8 and becomes %C4%8C. Of the
  // punctuation here only the asterisk is escaped.
  EXPECT_EQ(platform::form_encode({{"grant_type", "authorization_code"}, {"x", "Č~-._*"}}),
            "grant_type=authorization_code&x=%C4%8C~-._%2A");
}

}  // namespace
}  // namespace tavro
