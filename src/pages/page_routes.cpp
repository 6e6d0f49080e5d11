/*
 * Serves the UI's requests to read, edit, arrange and delete pages and their records. A handler
 * typically validates the JSON body, changes the shared state in memory, saves the configuration
 * and then answers; those that alter what the deck shows also redraw it or emit an event. A failed
 * save does not undo the change: the answer is a 500 with the reason. Refusals such as an unknown
 * page are normal answers with success false, while malformed input throws std::invalid_argument,
 * which update_btn turns into an answer itself and the other handlers let pass to their caller.
 */
#include "pages/page_routes.h"

#include <algorithm>
#include <filesystem>
#include <stdexcept>

#include "base/text.h"
#include "core/log.h"
#include "device/embedded_firmware.h"
#include "device/faces.h"
#include "http/route_table.h"
#include "pages/navigation.h"
#include "platform/unicode.h"

namespace tavro {
namespace {

Json success() { return Json{{"success", true}}; }

Json failure(const std::string& error) { return Json{{"success", false}, {"error", error}}; }

// The replace handler puts U+FFFD in place of invalid UTF-8. The default handler would throw, and
// this text goes into log lines and error messages.
std::string dumped(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// The answer of a route whose change is made in memory (and on the deck) but could not be
// saved: the change stays in memory and is written by the next save that succeeds.
HttpResponse unsaved(const std::string& reason) {
  return HttpResponse::json(failure("Could not save the configuration: " + reason), 500);
}

// A route's answer after its save: success, or the save's failure.
HttpResponse saved(Runtime& rt, Json answer = Json{{"success", true}}) {
  // save_config reports failure through its text; an empty string means the file was written.
  const std::string error = rt.save_config();
  if (!error.empty()) return unsaved(error);
  return HttpResponse::json(answer);
}

// A page id from a request body member: only a text names a page.
std::optional<std::string> page_id_of(const Json& body, const char* key) {
  // A missing member and one of another type both give nullopt, which the callers answer like an
  // unknown page.
  auto it = body.find(key);
  if (it == body.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

Json moved_back_record() {
  Json r = Json::object();
  r["type"] = "back";
  r["color"] = "444444";
  r["title"] = "BACK";
  return r;
}

// A folder stored in slot `k`: its page's Back record moves to slot `k` of that page, and
// what that page held in slot `k` takes the Back record's old slot.
void relocate_back(Runtime& rt, const std::string& k, const Json& payload) {
  // Example: a folder is stored in slot 3 and its page has Back in slot 0. The page's old slot 3
  // record goes to slot 0 and a new Back goes to slot 3, so the key that opens the folder also
  // leaves it.
  if (json_text(payload.value("type", Json())) != "folder") return;
  const Json value = payload.contains("value") ? payload["value"] : Json();
  // A folder without a value has no page yet; run_folder creates it on the first press and places
  // Back itself.
  if (json_empty(value)) return;
  const GridPtr target = rt.state.page(json_text(value));
  if (!target) return;
  std::optional<std::string> back_slot;
  for (const std::string& key : rt.state.slot_keys(target)) {
    if (json_text(rt.state.record_field(rt.state.slot(target, key), "type")) == "back") {
      // Only the first Back record in key order moves; further ones stay where they are.
      back_slot = key;
      break;
    }
  }
  if (!back_slot || *back_slot == k) return;
  // Must be read before slot k is overwritten below, or the displaced record would be lost. When
  // slot k holds nothing, the old Back slot gets an empty record.
  RecordPtr displaced = rt.state.slot(target, k);
  rt.state.set_slot(target, *back_slot, displaced ? displaced : make_record());
  rt.state.set_slot(target, k, make_record(moved_back_record()));
}

HttpResponse update_btn(Deck& deck, const HttpRequest& request) {
  Runtime& rt = deck.runtime();
  try {
    const Json body = json_body(request);
    if (!body.contains("id")) throw std::invalid_argument("missing 'id'");
    if (!body.contains("payload")) throw std::invalid_argument("missing 'payload'");
    const std::string k = json_text(body["id"]);
    // A reference into body, so body has to live as long as payload is used.
    const Json& payload = body["payload"];
    log_line("API Update: ID=" + k + ", Payload=" + dumped(payload));
    if (!payload.is_null() && !payload.is_object()) {
      throw std::invalid_argument("payload is not an object");
    }
    // Everything is checked before anything is stored.
    const int slot = slot_number(k);
    if (slot < 0 || slot >= SLOT_COUNT) {
      throw std::invalid_argument("slot is out of range: '" + k + "'");
    }
    // The colour and image checks throw, so they must come before set_slot: a refused record then
    // leaves the grid, the file and the deck as they were.
    if (payload.is_object()) check_record(payload);
    // The grid is fetched once, so the record is stored in and read back from the same page even
    // if another thread switches pages meanwhile.
    const GridPtr grid = rt.get_current_grid();
    // A null payload and an empty object {} both clear the slot.
    if (payload.is_object() && !payload.empty()) {
      rt.state.set_slot(grid, k, make_record(payload));
      relocate_back(rt, k, payload);
    } else {
      rt.state.set_slot(grid, k, make_record());
    }
    // The error is kept rather than returned at once, because the deck and the UI must be updated
    // first.
    const std::string save_error = rt.save_config();
    // The change stays in memory when the save fails, so the deck and the UI show it.
    const RecordPtr stored = rt.state.slot(grid, k);
    deck.update_slot(slot, stored);
    // Sends the record as it now stands in the state, not the payload as received.
    rt.events.emit("grid_updated", Json{{"id", k}, {"payload", rt.state.record_json(stored)}});
    if (!save_error.empty()) {
      log_line("API Update ERROR: " + save_error);
      return unsaved(save_error);
    }
    return HttpResponse::json(success());
  } catch (const std::exception& e) {
    // Bad input and unexpected failures alike end here and are answered with status 500 and the
    // exception's text.
    log_line(std::string("API Update ERROR: ") + e.what());
    return HttpResponse::json(failure(e.what()), 500);
  }
}

HttpResponse get_grid(Runtime& rt) {
  const GridPtr grid = rt.get_current_grid();
  const StateFields f = rt.state.fields();
  Json out = Json::object();
  // The grid comes from the state, while the other values, apart from firmware_carried, are read
  // from the single copy f.
  out["grid"] = rt.state.grid_json(grid);
  out["page"] = f.current_page;
  out["status"] = f.connected;
  out["port"] = f.port;
  out["firmware_version"] = f.firmware_version;
  out["firmware_carried"] = embedded_firmware_version();
  out["discord_mute"] = f.discord_mute;
  out["discord_deaf"] = f.discord_deafen;
  out["discord_authorized"] = f.discord_authorized;
  out["auto_profiles_enabled"] = f.auto_switch_enabled;
  return HttpResponse::json(out);
}

HttpResponse create_standalone_page(Runtime& rt, const HttpRequest& request) {
  const Json body = json_body(request);
  std::string name = "New Workspace";
  if (auto it = body.find("name"); it != body.end()) {
    if (!it->is_string()) throw std::invalid_argument("'name' is not a text");
    name = std::string(text::trim(it->get_ref<const std::string&>()));
    // A name of nothing but white space falls back to the default, as a missing name does; a name
    // of another type is refused above.
    if (name.empty()) name = "New Workspace";
  }
  const std::string page_id = standalone_page_id(name);
  // The id ends in random digits, so two pages may share a name. If the id is taken all the same,
  // nothing is stored and the UI can simply ask again.
  if (rt.state.has_page(page_id)) return HttpResponse::json(failure("Page ID already exists"));
  rt.state.set_page(page_id, make_empty_grid());
  // The id is in lower case: the name keeps what the user typed.
  rt.state.update([&](StateFields& f) { f.page_names[page_id] = name; });
  return saved(rt, Json{{"success", true}, {"page_id", page_id}, {"name", name}});
}

HttpResponse list_all_pages(Runtime& rt) {
  const std::vector<std::string> order = rt.state.page_ids();
  // Sorted in a copy, because order must keep the user's arrangement for the answer.
  std::vector<std::string> ids = order;
  std::sort(ids.begin(), ids.end());
  auto main_it = std::find(ids.begin(), ids.end(), "main");
  // Brings main to the front and shifts the ids before it by one, keeping them sorted: [a, main,
  // pg_x] becomes [main, a, pg_x].
  if (main_it != ids.end()) std::rotate(ids.begin(), main_it, main_it + 1);
  // `pages` sorted, as ever; `order` as the user arranged them, with their names.
  Json names = rt.state.get(&StateFields::page_names);
  // The UI gets an object even when no names are stored.
  if (!names.is_object()) names = Json::object();
  return HttpResponse::json(
      Json{{"success", true}, {"pages", ids}, {"order", order}, {"names", names}});
}

constexpr size_t kMaxPageName = 64;

// Characters, not bytes: UTF-8 continuation bytes are not counted.
size_t characters(const std::string& s) {
  // Continuation bytes have 10 as their top two bits, which the mask 0xC0 isolates. "Čaj" is 4
  // bytes long and counts as 3 characters.
  return static_cast<size_t>(std::count_if(
      s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// Only the display name changes. The id stays, so folder records, profiles and history entries
// that refer to the page still find it.
HttpResponse rename_page(Runtime& rt, const HttpRequest& request) {
  const Json body = json_body(request);
  const auto page_id = page_id_of(body, "page_id");
  if (!page_id || !rt.state.has_page(*page_id))
    return HttpResponse::json(failure("Page not found"));
  auto it = body.find("name");
  if (it == body.end() || !it->is_string()) throw std::invalid_argument("'name' is not a text");
  const std::string name(text::trim(it->get_ref<const std::string&>()));
  if (name.empty()) return HttpResponse::json(failure("A page needs a name"));
  // Measured after trimming, so surrounding spaces do not count towards the limit.
  if (characters(name) > kMaxPageName) {
    return HttpResponse::json(
        failure("A page name has at most " + std::to_string(kMaxPageName) + " characters"));
  }
  rt.state.update([&](StateFields& f) {
    if (!f.page_names.is_object()) f.page_names = Json::object();
    f.page_names[*page_id] = name;
  });
  return saved(rt, Json{{"success", true}, {"page_id", *page_id}, {"name", name}});
}

// Puts a page at a place in the pages' order; Main stays first.
HttpResponse move_page(Runtime& rt, const HttpRequest& request) {
  const Json body = json_body(request);
  const auto page_id = page_id_of(body, "page_id");
  if (!page_id || !rt.state.has_page(*page_id))
    return HttpResponse::json(failure("Page not found"));
  if (*page_id == "main") return HttpResponse::json(failure("Main stays the first page"));
  auto it = body.find("index");
  // Place 0 belongs to Main, so the lowest index accepted is 1. Testing the signed value here also
  // keeps a negative number from turning into a huge size_t in the cast below.
  if (it == body.end() || !it->is_number_integer() || it->get<long long>() < 1) {
    throw std::invalid_argument("'index' is not a place after Main");
  }
  rt.state.move_page(*page_id, static_cast<size_t>(it->get<long long>()));
  // Main first, whatever the file held.
  rt.state.move_page("main", 0);
  // The order is read after both moves, so the UI receives the final arrangement rather than the
  // one it asked for.
  return saved(rt, Json{{"success", true}, {"order", rt.state.page_ids()}});
}

HttpResponse api_switch_page(Deck& deck, const HttpRequest& request) {
  Runtime& rt = deck.runtime();
  const Json body = json_body(request);
  const auto page_id = page_id_of(body, "page_id");
  if (!page_id || !rt.state.has_page(*page_id)) {
    return HttpResponse::json(failure("Page not found"));
  }
  // Counts as a manual switch, so it holds off the smart profiles and adds the page being left to
  // the history. If the page is already shown, the answer is still success.
  switch_to_page(deck, *page_id, true, true);
  return HttpResponse::json(success());
}

HttpResponse delete_standalone_page(Deck& deck, const HttpRequest& request) {
  Runtime& rt = deck.runtime();
  const Json body = json_body(request);
  const auto page_id = page_id_of(body, "page_id");
  // Main is refused before anything is erased; the switch further down relies on it as the page to
  // fall back to.
  if (page_id && *page_id == "main") {
    return HttpResponse::json(failure("Cannot delete main workspace"));
  }
  // erase_page both tests and removes, so an unknown id ends here with the names and profiles
  // untouched.
  if (!page_id || !rt.state.erase_page(*page_id)) {
    return HttpResponse::json(failure("Page not found"));
  }
  const bool was_current = rt.state.update([&](StateFields& f) {
    if (f.page_names.is_object()) f.page_names.erase(*page_id);
    if (f.auto_profiles.is_object()) {
      for (auto it = f.auto_profiles.begin(); it != f.auto_profiles.end();) {
        if (it.value() == *page_id) {
          // erase invalidates the iterator and returns the next one, so the loop advances by
          // itself only when an entry is kept. Each profile that pointed to the deleted page goes.
          it = f.auto_profiles.erase(it);
        } else {
          ++it;
        }
      }
    }
    // current_page still holds the deleted id at this point; the switch to main below replaces it.
    return f.current_page == *page_id;
  });
  if (was_current) switch_to_page(deck, "main", true, true);
  return saved(rt);
}

HttpResponse clear_grid(Deck& deck) {
  Runtime& rt = deck.runtime();
  // Puts a new empty grid under the current page's id. The page keeps its name and place, and
  // pages that its folders opened are not deleted.
  rt.state.set_page(rt.state.get(&StateFields::current_page), make_empty_grid());
  const std::string save_error = rt.save_config();
  deck.redraw();
  rt.events.emit("grid_cleared");
  return save_error.empty() ? HttpResponse::json(success()) : unsaved(save_error);
}

HttpResponse wipe_all(Deck& deck) {
  Runtime& rt = deck.runtime();
  (void)rt.config.keep_backup("wipe");  // the configuration as it was, to roll back to
  // The new map holds nothing but an empty main, so replacing the pages drops all others at once.
  // current_page is then set to main, since the page shown before may be gone.
  PageMap pages;
  pages["main"] = make_empty_grid();
  rt.state.replace_pages(std::move(pages));
  rt.state.set(&StateFields::current_page, std::string("main"));
  rt.state.set(&StateFields::page_names, Json::object());
  // The hook is optional and is called only when one has been set.
  if (rt.remove_discord_tokens) rt.remove_discord_tokens();
  std::filesystem::path data_dir = rt.paths.DATA_DIR;
  // Without this, parent_path() of "x/data/" would give "x/data" again and the loop would visit
  // one folder twice. With it, the loop visits "x/data" and "x".
  if (!data_dir.has_filename()) data_dir = data_dir.parent_path();  // "dir/" -> "dir"
  for (const auto& dir : {data_dir, data_dir.parent_path()}) {
    std::error_code ec;
    // With an error_code, remove does not throw, and a missing file is no error. A failed removal
    // does not stop the wipe.
    std::filesystem::remove(dir / "discord_tokens.json", ec);
  }
  rt.state.update([](StateFields& f) {
    f.discord_mute = false;
    f.discord_deafen = false;
  });
  deck.send("WIPE", 1);
  const std::string save_error = rt.save_config();
  deck.redraw();
  rt.events.emit("grid_cleared");
  // Matches the two flags reset above, so the UI does not go on showing the old mute and deafen
  // state.
  rt.events.emit("discord_update", Json{{"mute", false}, {"deaf", false}});
  return save_error.empty() ? HttpResponse::json(success()) : unsaved(save_error);
}

}  // namespace

// A missing or null colour passes, and so does a missing or empty image. Other fields are not
// looked at. The first bad value throws, so a caller must run this before it stores the record.
void check_record(const Json& record) {
  if (auto it = record.find("color"); it != record.end() && !it->is_null()) {
    if (!face_color(*it)) {
      throw std::invalid_argument("Invalid color: " + dumped(*it) +
                                  " (six hexadecimal digits, with or without #)");
    }
  }
  if (auto it = record.find("image"); it != record.end() && !json_empty(*it)) {
    if (!it->is_string() || !is_face_image_name(it->get<std::string>())) {
      throw std::invalid_argument("Invalid image: " + dumped(*it) +
                                  " (a file name of letters, digits, _ and -)");
    }
  }
}

// "My Page" gives "pg_my_page_" and 4 hex digits. Only spaces are replaced; other characters stay
// in the id.
std::string standalone_page_id(const std::string& name) {
  std::string lower = platform::to_lower(name);
  std::replace(lower.begin(), lower.end(), ' ', '_');
  return "pg_" + lower + "_" + random_hex(4);
}

// The handlers keep references to the deck and its Runtime, so both must outlive the route table's
// use of them.
void register_page_routes(RouteTable& routes, Deck& deck) {
  Runtime& rt = deck.runtime();
  routes.add("GET", "/api/grid", [&rt](const HttpRequest&) { return get_grid(rt); });
  routes.add("POST", "/api/update", [&deck](const HttpRequest& r) { return update_btn(deck, r); });
  routes.add("POST", "/api/pages/create",
             [&rt](const HttpRequest& r) { return create_standalone_page(rt, r); });
  routes.add("GET", "/api/pages/all", [&rt](const HttpRequest&) { return list_all_pages(rt); });
  routes.add("POST", "/api/pages/rename",
             [&rt](const HttpRequest& r) { return rename_page(rt, r); });
  routes.add("POST", "/api/pages/move", [&rt](const HttpRequest& r) { return move_page(rt, r); });
  routes.add("POST", "/api/pages/switch",
             [&deck](const HttpRequest& r) { return api_switch_page(deck, r); });
  routes.add("POST", "/api/pages/delete",
             [&deck](const HttpRequest& r) { return delete_standalone_page(deck, r); });
  routes.add("POST", "/api/clear", [&deck](const HttpRequest&) { return clear_grid(deck); });
  routes.add("POST", "/api/wipe", [&deck](const HttpRequest&) { return wipe_all(deck); });
  // Redraws from the state as it is; nothing is changed, saved or announced by an event here.
  routes.add("POST", "/api/refresh", [&deck](const HttpRequest&) {
    deck.redraw();
    return HttpResponse::json(success());
  });
}

}  // namespace tavro
