/*
 * Moves the deck between pages and keeps the history that Back uses. run_folder makes sure its
 * target page exists and offers a way back, run_back takes its target from the history, and both
 * hand over to switch_to_page. That function changes the history and the current page in one state
 * update, then redraws the deck, then emits the event.
 */
#include "pages/navigation.h"

#include <chrono>

#include "base/text.h"
#include "core/log.h"
#include "core/uuid.h"

namespace tavro {

std::string random_hex(size_t n) { return new_uuid_hex().substr(0, n); }

std::string new_folder_page_id() { return "folder_" + random_hex(6); }

Json auto_back_record() {
  Json r = Json::object();
  r["type"] = "back";
  r["color"] = "#1e1e24";
  r["title"] = "BACK";
  return r;
}

bool switch_to_page(Deck& deck, const std::string& page_id, bool use_stack, bool is_manual) {
  Runtime& rt = deck.runtime();
  if (!rt.state.has_page(page_id)) return false;
  // The page already shown counts as success, but the history, the manual-switch time and the deck
  // stay untouched and no event goes out.
  if (rt.state.get(&StateFields::current_page) == page_id) return true;
  if (is_manual) {
    const double now =
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    rt.state.set(&StateFields::last_manual_switch, now);
    log_line("[SMART] Manual override active for 5 seconds.");
  }
  rt.state.update([&](StateFields& f) {
    if (use_stack) {
      // Pushed before current_page is overwritten below, so the entry names the page being left.
      f.page_stack.push_back(f.current_page);
    } else {
      f.page_stack.clear();
    }
    f.current_page = page_id;
  });
  deck.redraw();
  Json payload = Json::object();
  payload["page"] = rt.state.get(&StateFields::current_page);
  payload["grid"] = rt.state.grid_json(rt.get_current_grid());
  rt.events.emit("page_changed", payload);
  return true;
}

void run_folder(Deck& deck, const RecordPtr& record, const std::optional<std::string>& btn_id) {
  Runtime& rt = deck.runtime();
  const Json value = rt.state.record_field(record, "value");
  std::string target = json_empty(value) ? std::string() : json_text(value);
  if (target.empty()) {
    target = new_folder_page_id();
    // Storing the new id in the record makes the next press open this same page instead of
    // creating another.
    rt.state.set_record_field(record, "value", target);
    if (!rt.state.has_page(target)) rt.state.set_page(target, make_empty_grid());
    // The folder's page is named after its button, when that has a title.
    const Json title = rt.state.record_field(record, "title");
    if (title.is_string() && !text::trim(title.get_ref<const std::string&>()).empty()) {
      rt.state.update([&](StateFields& f) {
        if (!f.page_names.is_object()) f.page_names = Json::object();
        f.page_names[target] = std::string(text::trim(title.get_ref<const std::string&>()));
      });
    }
    rt.save_config();
  }
  const GridPtr grid = rt.state.page(target);
  if (!grid) return;

  if (btn_id) {
    const std::string& s = *btn_id;
    const RecordPtr existing = rt.state.slot(grid, s);
    // The Back record takes the slot of the pressed folder button, so the same key leads in and
    // out. A record with a type is kept.
    if (!existing || json_empty(rt.state.record_field(existing, "type"))) {
      log_line("DEBUG: Injecting automatic BACK button at index " + s + " in " + target);
      rt.state.set_slot(grid, s, make_record(auto_back_record()));
      rt.save_config();
    }
  }

  // switch_to_page returns early for the current page, so the history entry for a folder that
  // opens its own page is pushed here.
  const bool already_current = rt.state.update([&](StateFields& f) {
    if (f.current_page != target) return false;
    f.page_stack.push_back(f.current_page);
    return true;
  });
  if (already_current) return;
  switch_to_page(deck, target, true, true);
}

// With history [main, a] and page b shown, Back goes to a, and use_stack = false then drops main
// too.
void run_back(Deck& deck) {
  const std::string target = deck.runtime().state.update([](StateFields& f) {
    if (f.page_stack.empty()) return std::string("home");
    std::string top = std::move(f.page_stack.back());
    f.page_stack.pop_back();
    return top;
  });
  switch_to_page(deck, target, false, true);
}

}  // namespace tavro
