/*
 * Drives the control server over real loopback connections and checks the status, type and body it
 * answers with. A fixture writes a throwaway resource tree, registers the real routes plus a few
 * of its own, and serves them once a test calls start(); requests then go through get() and
 * post(), which open one connection per request. Routes and links are put in place before start(),
 * while template files may change later. The last two tests do without the request helpers or the
 * fixture, to watch a reused connection and a port that is already taken.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <string_view>

#include "base/version.h"
#include "core/log.h"
#include "core/runtime.h"
#include "server/server_routes.h"
#include "server_test_support.h"
#include "test_support.h"

namespace tavro {
namespace {
namespace fs = std::filesystem;
using testing::http_request;
using testing::Reply;
using testing::RunningServer;
using testing::TempDir;
using testing::write_file;

// Feeds three places: the includes in index.html, the component files, and the check that each one
// was rendered. A name added here is covered by all of them.
const char* kComponents[] = {"console", "inspector", "settings", "sidebar", "toasts", "toolbox"};

// A resource folder with a page template, its components and a few static files.
struct Resources {
  // Lays out the tree in the constructor body, when the three TempDir members already exist. The
  // index holds the variable with and without inner spaces, an unknown variable, and two pieces of
  // text that only resemble template syntax.
  Resources() {
    std::string index = "<html data-v=\"{{ version }}\">{{version}}|{{ unknown }}|{x}|{% if %}";
    for (const char* c : kComponents)
      index += "{% include 'components/" + std::string(c) + ".html' %}";
    write_file(base / "templates/index.html", index + "</html>");
    for (const char* c : kComponents)
      write_file(base / ("templates/components/" + std::string(c) + ".html"),
                 std::string("[") + c + "]");
    write_file(base / "static/css/app.css", "body{}");
    write_file(base / "static/js/app.js", "let a=1;");
    write_file(base / "static/logo.png", "PNG");
    write_file(base / "static/name with space.txt", "spaced");
    // Lies in a separate temporary folder, so the word SECRET in a reply means that a path or link
    // led out of the resources.
    write_file(outside / "secret.txt", "SECRET");
  }
  TempDir base;
  TempDir data;
  TempDir outside;
};

class HttpTest : public ::testing::Test {
 protected:
  // Takes its paths from res, so res has to stay declared before rt: members are built in
  // declaration order.
  HttpTest() : rt(Paths::with(res.base.path(), res.data.path())) {
    register_server_routes(routes, rt);
    // Echoes the parsed body, which gives the content type and malformed body cases a POST route
    // to run against.
    routes.add("POST", "/api/echo", [](const HttpRequest& r) {
      Json body = json_body(r);
      return HttpResponse::json({{"success", true}, {"got", body}});
    });
    // The return type is spelled out because a body that only throws would otherwise be deduced as
    // void.
    routes.add("GET", "/api/throws",
               [](const HttpRequest&) -> HttpResponse { throw std::runtime_error("boom"); });
    // Carries its own status in the exception; the case table expects that 422 to reach the client
    // instead of the 500 given for other exceptions.
    routes.add("GET", "/api/unreadable",
               [](const HttpRequest&) -> HttpResponse { throw BadRequest("no", 422); });
  }
  // Kept apart from the constructor so that a test can first add routes or links. get() and post()
  // dereference server, so this must run before them.
  void start() { server = std::make_unique<RunningServer>(routes); }
  Reply get(const std::string& target, std::map<std::string, std::string> h = {}) {
    return http_request(server->port(), "GET", target, std::move(h));
  }
  // A caller that passes h replaces the default map as a whole and must supply Content-Type again,
  // as post_from does further down.
  Reply post(const std::string& target, const std::string& body,
             std::map<std::string, std::string> h = {{"Content-Type", "application/json"}}) {
    return http_request(server->port(), "POST", target, std::move(h), body);
  }

  Resources res;
  Runtime rt;
  RouteTable routes;
  // Declared last and therefore destroyed first: its destructor stops the server and joins its
  // thread while the routes, runtime and folders still exist.
  std::unique_ptr<RunningServer> server;
};

// Some file systems (and wine) cannot make links; the link cases are then left out.
bool try_symlink(const fs::path& target, const fs::path& link) {
  // With an error code the call reports failure instead of throwing, so a file system without
  // links does not fail the test.
  std::error_code ec;
  fs::create_symlink(target, link, ec);
  return !ec;
}

bool is_json_object(const std::string& body) {
  // The false argument turns off exceptions; text that is not JSON comes back as a discarded value
  // and simply counts as no object.
  Json j = Json::parse(body, nullptr, false);
  return !j.is_discarded() && j.is_object();
}

TEST_F(HttpTest, PingAndVersion) {
  start();
  Reply r = get("/api/ping");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.content_type, "application/json");
  EXPECT_EQ(Json::parse(r.body), Json({{"success", true}, {"version", "1.0.11"}}));
  // The query string must not take part in matching the route.
  r = get("/api/version?x=1");
  EXPECT_EQ(Json::parse(r.body), Json({{"version", VERSION}}));
}

TEST_F(HttpTest, ReplyConventions) {
  start();
  struct Case {
    const char* method;
    const char* target;
    std::string body;
    std::string content_type;
    int status;
    // Whether the body must parse as a JSON object. It is false for each error row, so an error
    // reply that turned into a JSON object would fail here.
    bool json;
  };
  // An unknown path gives 404, a known path with another method 405. A wrong or absent content
  // type gives 415 even when the body is good JSON, while [1,2] is valid JSON but no object and
  // gives 400.
  const Case cases[] = {
      {"GET", "/api/nothing", "", "", 404, false},
      {"GET", "/nothing/at/all", "", "", 404, false},
      {"POST", "/api/ping", "{}", "application/json", 405, false},
      {"GET", "/api/echo", "", "", 405, false},
      {"POST", "/api/echo", "{\"a\":1}", "application/json", 200, true},
      {"POST", "/api/echo", "{\"a\":1}", "application/json; charset=utf-8", 200, true},
      {"POST", "/api/echo", "{\"a\":1}", "text/plain", 415, false},
      {"POST", "/api/echo", "a=1", "application/x-www-form-urlencoded", 415, false},
      {"POST", "/api/echo", "{\"a\":1}", "", 415, false},
      {"POST", "/api/echo", "not json", "application/json", 400, false},
      {"POST", "/api/echo", "[1,2]", "application/json", 400, false},
      {"POST", "/api/echo", "", "application/json", 400, false},
      {"GET", "/api/throws", "", "", 500, false},
      {"GET", "/api/unreadable", "", "", 422, false},
  };
  testing::LogCapture log;
  for (const Case& c : cases) {
    std::map<std::string, std::string> h;
    // An empty string in the table means that the header is not sent at all.
    if (!c.content_type.empty()) h["Content-Type"] = c.content_type;
    Reply r = http_request(server->port(), c.method, c.target, h, c.body);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target << " " << c.content_type;
    EXPECT_EQ(is_json_object(r.body), c.json) << c.target << ": " << r.body;
  }
  // The exception text goes to the log together with path and method.
  EXPECT_TRUE(log.contains("[ERROR] Exception on /api/throws [GET]: boom"));
}

TEST_F(HttpTest, TemplateRendering) {
  start();
  Reply first = get("/");
  ASSERT_EQ(first.status, 200);
  EXPECT_EQ(first.content_type, "text/html; charset=utf-8");
  const std::string prefix = std::string(VERSION) + "_";
  const size_t at = first.body.find("data-v=\"" + prefix);
  ASSERT_NE(at, std::string::npos) << first.body;
  for (const char* c : kComponents)
    EXPECT_NE(first.body.find(std::string("[") + c + "]"), std::string::npos);
  // Only the one variable and the includes are template syntax.
  EXPECT_NE(first.body.find("||{x}|{% if %}"), std::string::npos) << first.body;
  // The unknown variable has to vanish as well: it renders as nothing, which is why two bars stand
  // side by side in the text searched for above.
  EXPECT_EQ(first.body.find("{{"), std::string::npos);

  // Longer than one second, so even a suffix that counts whole seconds must have moved on by the
  // second request.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  Reply second = get("/");
  ASSERT_EQ(second.status, 200);
  EXPECT_NE(first.body, second.body);
  auto version_of = [&](const std::string& body) {
    // Skips the 8 characters of data-v=" and reads up to the closing quote, so data-v="2.0_17"
    // yields 2.0_17.
    const size_t s = body.find("data-v=\"") + 8;
    return body.substr(s, body.find('"', s) - s);
  };
  const std::string v1 = version_of(first.body), v2 = version_of(second.body);
  EXPECT_EQ(v1.substr(0, prefix.size()), prefix);
  EXPECT_EQ(v2.substr(0, prefix.size()), prefix);
  // Compared as numbers, since as text 10 would sort before 9.
  EXPECT_LT(std::stoll(v1.substr(prefix.size())), std::stoll(v2.substr(prefix.size())));
}

TEST_F(HttpTest, TemplateIncludesStayInsideTemplates) {
  const std::string hostile[] = {"../../outside/secret.txt", "/etc/passwd", "components/../../x",
                                 "missing.html"};
  start();
  for (const auto& inc : hostile) {
    // The index is replaced while the server runs, so the test relies on each request for /
    // reading the file anew. A bad include must fail the whole page rather than leave a gap in it.
    write_file(res.base / "templates/index.html", "A{% include '" + inc + "' %}B");
    Reply r = get("/");
    EXPECT_EQ(r.status, 500) << inc;
    EXPECT_EQ(r.body.find("SECRET"), std::string::npos);
  }
  // A link inside templates/ that leads out of it.
  if (try_symlink(res.outside.path() / "secret.txt", res.base / "templates/link.html")) {
    // The include name looks harmless and has no dots to climb with; only following the link shows
    // that it leaves templates/.
    write_file(res.base / "templates/index.html", "A{% include 'link.html' %}B");
    EXPECT_EQ(get("/").status, 500);
  }
  // Includes nest, but not without end.
  write_file(res.base / "templates/index.html", "{% include 'loop.html' %}");
  // Also covers double quotes: an include that was not recognised would stay in the page as plain
  // text and the status would be 200.
  write_file(res.base / "templates/loop.html", "x{% include \"loop.html\" %}");
  EXPECT_EQ(get("/").status, 500);
}

TEST_F(HttpTest, StaticFiles) {
  // False as soon as one link cannot be made. Only the inner.css case then needs skipping, because
  // the two links leading outside expect 404, which a missing file gives too.
  const bool links =
      try_symlink(res.outside.path(), res.base / "static/outdir") &&
      try_symlink(res.outside.path() / "secret.txt", res.base / "static/outfile.txt") &&
      try_symlink(res.base / "static/css/app.css", res.base / "static/inner.css");
  start();
  struct Ok {
    const char* target;
    const char* type;
    const char* body;
  };
  const Ok ok[] = {
      {"/static/css/app.css", "text/css; charset=utf-8", "body{}"},
      {"/static/js/app.js", "text/javascript; charset=utf-8", "let a=1;"},
      {"/static/logo.png", "image/png", "PNG"},
      {"/static/name%20with%20space.txt", "text/plain; charset=utf-8", "spaced"},
      {"/static/inner.css", "text/css; charset=utf-8", "body{}"},
  };
  for (const Ok& c : ok) {
    if (!links && std::string_view(c.target) == "/static/inner.css") continue;
    Reply r = get(c.target);
    EXPECT_EQ(r.status, 200) << c.target;
    EXPECT_EQ(r.content_type, c.type) << c.target;
    EXPECT_EQ(r.body, c.body) << c.target;
  }
  // Several entries, such as css%2Fapp.css, ./css/app.css and css//app.css, would name an existing
  // file once decoded or normalised. They are refused all the same, so a file answers only to its
  // plain spelling. Folders get the same 404 as missing files.
  const char* hostile[] = {
      "/static/../templates/index.html",
      "/static/css/../../templates/index.html",
      "/static/%2e%2e/templates/index.html",
      "/static/css/%2E%2E/%2E%2E/templates/index.html",
      "/static/..%2ftemplates%2findex.html",
      "/static/css%2Fapp.css",
      "/static/..%5ctemplates%5cindex.html",
      "/static/css\\app.css",
      "/static/%2Fetc%2Fpasswd",
      "/static//etc/passwd",
      "/static/./css/app.css",
      "/static/css//app.css",
      "/static/C:/Windows/win.ini",
      "/static/css/app.css%00.png",
      "/static/outdir/secret.txt",
      "/static/outfile.txt",
      "/static/css",
      "/static/",
      "/static/missing.js",
  };
  for (const char* t : hostile) {
    Reply r = get(t);
    EXPECT_EQ(r.status, 404) << t;
    EXPECT_EQ(r.body.find("SECRET"), std::string::npos) << t;
  }
}

TEST_F(HttpTest, ForeignHostAndCrossSitePostRefused) {
  start();
  const std::string port = std::to_string(server->port());
  for (const std::string& host : std::vector<std::string>{"evil.example", "evil.example:" + port,
                                                          "127.0.0.1:1", "", "127.0.0.2:" + port}) {
    EXPECT_EQ(get("/api/ping", {{"Host", host}}).status, 403) << host;
  }
  EXPECT_EQ(get("/api/ping", {{"Host", "localhost:" + port}}).status, 200);
  EXPECT_EQ(get("/api/ping", {{"Host", "LocalHost:" + port}}).status, 200);

  const std::string body = "{\"a\":1}";
  auto post_from = [&](const std::string& origin) {
    std::map<std::string, std::string> h{{"Content-Type", "application/json"}};
    if (!origin.empty()) h["Origin"] = origin;
    return post("/api/echo", body, h).status;
  };
  EXPECT_EQ(post_from("http://evil.example"), 403);
  EXPECT_EQ(post_from("null"), 403);
  // Starts with the full allowed origin, so a comparison by prefix would let it through.
  EXPECT_EQ(post_from("http://127.0.0.1:" + port + ".evil.example"), 403);
  EXPECT_EQ(post_from("https://127.0.0.1:" + port), 403);
  EXPECT_EQ(post_from("http://127.0.0.1:" + port), 200);
  EXPECT_EQ(post_from("http://localhost:" + port), 200);
  // An empty string sends no Origin header, as a client that is not a browser would.
  EXPECT_EQ(post_from(""), 200);
  // Reading is open to any page; only the Host matters.
  EXPECT_EQ(get("/api/ping", {{"Origin", "http://evil.example"}}).status, 200);
}

TEST_F(HttpTest, SlowHandlerHoldsUpOnlyItsOwnRequest) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> entered{false};
  // Added before start(), like the fixture's own routes. The handler blocks until the test
  // releases it.
  routes.add("GET", "/api/slow", [&](const HttpRequest&) {
    entered = true;
    released.wait();
    return HttpResponse::json({{"success", true}});
  });
  start();
  // The async policy matters: a deferred call would not send the request until slow.get(), and
  // entered would never become true.
  auto slow = std::async(std::launch::async, [&] { return get("/api/slow"); });
  ASSERT_TRUE(testing::wait_until([&] { return entered.load(); }));
  EXPECT_EQ(get("/api/ping").status, 200);  // answered while the slow one still waits
  // Has to come before slow.get(), otherwise the test would wait for a handler that is waiting for
  // the test.
  release.set_value();
  EXPECT_EQ(slow.get().status, 200);
}

TEST_F(HttpTest, KeepAliveConnectionServesSeveralRequests) {
  namespace beast = boost::beast;
  namespace bhttp = beast::http;
  start();
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket socket(io);
  socket.connect({boost::asio::ip::make_address("127.0.0.1"), server->port()});
  // Shared by all the reads, because Beast may read past the end of one response and keep the
  // surplus here for the next.
  beast::flat_buffer buffer;
  for (const char* target : {"/api/ping", "/api/missing", "/api/version"}) {
    bhttp::request<bhttp::string_body> req{bhttp::verb::get, target, 11};
    req.set(bhttp::field::host, "127.0.0.1:" + std::to_string(server->port()));
    req.set(bhttp::field::authorization, std::string("Bearer ") + testing::kTestToken);
    bhttp::write(socket, req);
    bhttp::response<bhttp::string_body> res;
    bhttp::read(socket, buffer, res);
    // The 404 in the middle must leave the connection open too, or the third request would fail.
    EXPECT_TRUE(res.keep_alive()) << target;
    EXPECT_EQ(res.result_int(), std::string(target) == "/api/missing" ? 404 : 200);
  }
}

TEST(RunServer, PortInUseLogsFatalOnce) {
  RouteTable routes;
  RunningServer first(routes);
  // Asks for the very port that the first server has already bound.
  ControlServer second(routes, ServerOptions{"127.0.0.1", first.port(), {}});
  testing::LogCapture log;
  run_server(second);  // returns instead of serving
  int fatal = 0;
  for (const auto& line : log.lines())
    if (line.rfind("[FATAL] SocketIO failed: ", 0) == 0) ++fatal;
  // Exactly one line: neither silence nor a report per attempt is accepted.
  EXPECT_EQ(fatal, 1);
  // The first server still answers.
  EXPECT_EQ(http_request(first.port(), "GET", "/x").status, 404);
}

}  // namespace
}  // namespace tavro
