/*
 * Registers the handlers through which the web UI reaches the device link and the virtual deck.
 * The settings routes read and write the shared runtime state through `out`: a POST checks the
 * body, updates the state, queues the deck's lines and then saves the config, in that order. The
 * virtual deck's routes check their input and pass it on to `deck`, whose error text becomes the
 * reply. The handlers hold `out` and `deck` by reference and keep no state of their own.
 */
#include "device/device_routes.h"

#include "core/log.h"
#include "device/deck_settings.h"

#include <chrono>
#include <optional>

namespace tavro {

namespace {

// The status stays 200 unless the caller gives another, so a client has to read `success` to
// notice a refusal.
HttpResponse failure(const std::string& error, int status = 200) {
  return HttpResponse::json(Json{{"success", false}, {"error", error}}, status);
}

// A whole number from a JSON value (integer, or a float without fraction).
std::optional<int> whole_number(const Json& v) {
  if (v.is_number_integer()) {
    const auto n = v.get<long long>();
    if (n < -100000 || n > 100000) return std::nullopt;
    return static_cast<int>(n);
  }
  if (v.is_number_float()) {
    const double d = v.get<double>();
    // The range test comes first because converting an out-of-range double to int is undefined;
    // NaN fails it too. 12.0 gives 12, while 12.5 is cut to 12, compares unequal and is refused.
    if (d >= -100000 && d <= 100000 && d == static_cast<double>(static_cast<int>(d)))
      return static_cast<int>(d);
  }
  return std::nullopt;
}

}  // namespace

void register_device_routes(RouteTable& routes, Deck& out, VirtualDeck& deck) {
  // A raw line from the UI, queued as any other device line.
  routes.on_event("serial_tx", [&out](const Json& payload) {
    if (!payload.is_object()) return;
    auto cmd = payload.find("cmd");
    if (cmd == payload.end() || !cmd->is_string()) return;
    std::string line = cmd->get<std::string>();
    if (!line.empty()) out.send(std::move(line), 1);
  });

  // The deck's own settings: brightness, idle time, hold and double-tap times. Saved, and the
  // deck's part sent at once (and at every connect).
  routes.add("GET", "/api/deck/settings", [&out](const HttpRequest&) {
    Json reply = DeckSettings::from(out.runtime().state.fields()).to_json();
    reply["success"] = true;
    return HttpResponse::json(reply);
  });
  routes.add("POST", "/api/deck/settings", [&out](const HttpRequest& request) {
    Runtime& rt = out.runtime();
    const Json body = json_body(request);
    // read_deck_settings works on a copy of the current settings, so when it reports an error
    // nothing has been stored or sent.
    DeckSettings settings = DeckSettings::from(rt.state.fields());
    if (std::optional<std::string> error = read_deck_settings(body, settings))
      return failure(*error);
    rt.state.update([&](StateFields& f) {
      f.brightness = settings.brightness;
      f.idle_seconds = settings.idle_seconds;
      f.hold_ms = settings.hold_ms;
      f.double_tap_ms = settings.double_tap_ms;
    });
    for (std::string& line : settings.device_lines()) out.send(std::move(line));
    // By now the state holds the new values and the deck's lines are queued; an error here means
    // only that the saved config lacks them.
    if (std::string error = rt.save_config(); !error.empty()) {
      log_line("[ERROR] Deck settings not saved: " + error);
      return failure("Not saved: " + error);
    }
    Json reply = settings.to_json();
    reply["success"] = true;
    return HttpResponse::json(reply);
  });

  routes.add("GET", "/api/virtual_deck/screen.png", [&deck](const HttpRequest&) {
    VirtualDeck::Reply r = deck.screen_png();
    if (!r.error.empty()) return failure(r.error, r.status == 0 ? 404 : 502);
    HttpResponse res;
    res.content_type = "image/png";
    res.body = std::move(r.body);
    // The same URL shows a different picture over time, so the browser must not keep it.
    res.headers.push_back({"Cache-Control", "no-store"});
    return res;
  });

  routes.add("POST", "/api/virtual_deck/touch", [&deck](const HttpRequest& request) {
    const Json body = json_body(request);
    std::string err;
    // How long the finger stays down; briefly by default.
    std::chrono::milliseconds hold = VirtualDeck::kTapHold;
    if (auto h = body.find("hold_ms"); h != body.end()) {
      std::optional<int> ms = whole_number(*h);
      if (!ms || *ms < 1 || *ms > 10000)
        return failure("hold_ms must be a whole number from 1 to 10000");
      hold = std::chrono::milliseconds(*ms);
    }
    const auto double_tap = body.find("double_tap");
    // Only the JSON value true counts; 1 or "true" leaves it a single tap.
    const bool twice = double_tap != body.end() && *double_tap == true;
    // A slot takes precedence: x and y are not looked at when one is given. `hold` applies to
    // single taps only, though a bad hold_ms has already been refused for both kinds.
    if (auto slot = body.find("slot"); slot != body.end()) {
      std::optional<int> n = whole_number(*slot);
      if (!n || *n < 0 || *n > 14) return failure("slot must be a whole number from 0 to 14");
      err = twice ? deck.double_tap_slot(*n) : deck.tap_slot(*n, hold);
    } else if (twice) {
      return failure("a double tap needs a slot");
    } else {
      auto x = body.find("x"), y = body.find("y");
      // A missing coordinate and one that is not whole end in the same error below.
      std::optional<int> px = x == body.end() ? std::nullopt : whole_number(*x);
      std::optional<int> py = y == body.end() ? std::nullopt : whole_number(*y);
      if (!px || !py) return failure("x and y must be whole numbers");
      err = deck.tap(*px, *py, hold);
    }
    if (!err.empty()) return failure(err);
    return HttpResponse::json(Json{{"success", true}});
  });
}

}  // namespace tavro
