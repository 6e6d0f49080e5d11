#include "actions/dispatcher.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <thread>

#include "base/text.h"
#include "core/log.h"
#include "pages/navigation.h"
#include "http/route_table.h"

namespace tavro {
namespace {

// How a value reads in a log line: absent -> None, a text as it is, else its JSON form.
std::string shown(const Json& value) {
  if (value.is_null()) return "None";
  if (value.is_string()) return value.get<std::string>();
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string shown(const std::optional<std::string>& value) { return value ? *value : "None"; }

// The longest delay, about 31,700 years: a wait longer than this could not be expressed as
// a deadline on the steady clock (nanoseconds in 64 bits) and would end at once.
constexpr long long kLongestDelayMs = 1'000'000'000'000'000;

// Milliseconds of a delay value, or nullopt when it is not a whole number >= 0 (a number
// loses its fraction; a text must be an optionally signed decimal integer). Longer values
// wait kLongestDelayMs.
std::optional<long long> delay_ms(const Json& value) {
  long long ms = -1;
  if (value.is_number_unsigned()) {
    ms = value.get<uint64_t>() > static_cast<uint64_t>(kLongestDelayMs)
             ? kLongestDelayMs
             : static_cast<long long>(value.get<uint64_t>());
  } else if (value.is_number_integer()) {
    ms = value.get<int64_t>();
  } else if (value.is_number_float()) {
    const double d = std::trunc(value.get<double>());
    if (!std::isfinite(d) || d < 0) return std::nullopt;
    ms = d > 1e15 ? kLongestDelayMs : static_cast<long long>(d);
  } else if (value.is_string()) {
    const std::string_view s = value.get_ref<const std::string&>();
    const text::Parsed<long long> v = text::parse_int<long long>(s, text::kLenient);
    if (v) {
      ms = *v;
    } else if (v.error() == text::NumberError::kOutOfRange && text::trim(s).front() != '-') {
      ms = kLongestDelayMs;
    }
  } else {
    return std::nullopt;
  }
  if (ms < 0) return std::nullopt;
  return std::min(ms, kLongestDelayMs);
}

Json step_list(Runtime& rt, const RecordPtr& record) {
  Json steps = rt.state.record_field(record, "actions");
  return steps.is_array() ? steps : Json::array();
}

// Runs one step. A step that changed its own value (a folder that created its page) keeps
// the change in the sequence's record, as a touched folder keeps it in its grid.
void run_step(Deck& deck, const RecordPtr& record, const Json& steps, size_t index,
              const std::optional<std::string>& btn_id) {
  Runtime& rt = deck.runtime();
  const RecordPtr step = make_record(steps[index]);
  execute_action(deck, step, btn_id);
  const Json after = rt.state.record_field(step, "value");
  const Json before =
      steps[index].is_object() && steps[index].contains("value") ? steps[index]["value"] : Json();
  if (after != before) {
    Json actions = rt.state.record_field(record, "actions");
    if (actions.is_array() && index < actions.size() && actions[index].is_object()) {
      actions[index]["value"] = after;
      rt.state.set_record_field(record, "actions", std::move(actions));
    }
  }
}

void run_sequence(Deck& deck, const RecordPtr& record, const std::optional<std::string>& btn_id) {
  const Json steps = step_list(deck.runtime(), record);
  log_line("[MULTI] Executing sequence of " + std::to_string(steps.size()) + " steps");
  for (size_t i = 0; i < steps.size(); ++i) {
    const Json& step = steps[i];
    const bool is_delay = step.is_object() && step.contains("type") && step["type"] == "delay";
    if (i > 0 && !is_delay) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    run_step(deck, record, steps, i, btn_id);
  }
}

void start_background_sequence(Deck& deck, const RecordPtr& record,
                               const std::optional<std::string>& btn_id) {
  Runtime& rt = deck.runtime();
  Json steps = step_list(rt, record);
  rt.tasks.spawn("run_macro", [&rt, &deck, record, steps = std::move(steps), btn_id] {
    for (size_t i = 0; i < steps.size() && !rt.stopping.is_set(); ++i) {
      try {
        run_step(deck, record, steps, i, btn_id);
      } catch (const std::exception& e) {
        log_line(std::string("Macro step error: ") + e.what());
      } catch (...) {
        log_line("Macro step error: unknown error");
      }
    }
  });
}

void run_plugged(Runtime& rt, const std::string& type, const RecordPtr& record,
                 const std::optional<std::string>& btn_id) {
  if (ActionHandler handler = rt.action_handlers.find(type)) handler(rt, record, btn_id);
}

}  // namespace

void execute_action(Deck& deck, const RecordPtr& record, std::optional<std::string> btn_id) {
  Runtime& rt = deck.runtime();
  const Json data = rt.state.record_json(record);
  if (!record || !data.is_object()) throw std::invalid_argument("button record is not an object");
  const Json type_field = data.contains("type") ? data["type"] : Json();
  const Json value_field = data.contains("value") ? data["value"] : Json();
  log_line("[DEBUG] execute_action call: btn_id=" + shown(btn_id) + ", type=" + shown(type_field) +
           ", value=" + shown(value_field));
  log_line("Executing: ID=" + shown(btn_id) + ", Type=" + shown(type_field) +
           ", Value=" + shown(value_field));

  // Each field read is one access to the state; only a folder or Back transition takes the
  // transition lock, so no other action ever waits for a page change.
  const std::string t = json_text(rt.state.record_field(record, "type"));
  const Json v = rt.state.record_field(record, "value");
  if (t == "folder" || t == "back") {
    std::lock_guard<std::mutex> lock(rt.page_transition_lock);
    if (t == "folder") {
      run_folder(deck, record, btn_id);
    } else {
      run_back(deck);
    }
    return;
  }

  const bool has_value = !json_empty(v);
  if (has_value) {
    if (t == "url") {
      if (auto opener = rt.desktop.url_opener) {
        if (std::string err = opener->open_url(json_text(v)); !err.empty()) {
          throw std::runtime_error(err);
        }
      }
      return;
    }
    if (t == "open") {
      if (auto launcher = rt.desktop.process_launcher) {
        if (std::string err = launcher->start(json_text(v)); !err.empty()) {
          log_line("[ERROR] open '" + json_text(v) + "' failed: " + err);
        }
      }
      return;
    }
    if (t == "hotkey") {
      run_plugged(rt, t, record, btn_id);
      return;
    }
    if (t == "multi") {
      run_sequence(deck, record, btn_id);
      return;
    }
  }

  if (t == "sys_sleep" || t == "sys_shutdown") {
    if (auto power = rt.desktop.power) {
      std::string err = t == "sys_sleep" ? power->suspend() : power->shut_down();
      if (!err.empty()) throw std::runtime_error(err);
    }
  } else if (t == "delay") {
    // Ends early when the program stops.
    if (auto ms = delay_ms(v)) rt.stopping.wait_for(std::chrono::milliseconds(*ms));
  } else if (t == "multi") {
    start_background_sequence(deck, record, btn_id);
  } else if (t == "stats") {
    if (auto task_manager = rt.desktop.task_manager) {
      if (std::string err = task_manager->start_task_manager(); !err.empty()) {
        log_line("[ERROR] task manager failed to start: " + err);
      }
    }
  } else if (t != "hotkey" && ActionRegistry::is_pluggable(t)) {
    run_plugged(rt, t, record, btn_id);
  }
}

void handle_execute_action(Deck& deck, const Json& payload) {
  if (!payload.is_object()) return;
  const Json data = payload.contains("data") ? payload["data"] : Json();
  if (json_empty(data)) return;
  const Json id = payload.contains("id") ? payload["id"] : Json();
  log_line("Socket Execute Action: ID=" + shown(id) +
           ", data=" + data.dump(-1, ' ', false, Json::error_handler_t::replace));
  std::optional<std::string> btn_id;
  if (!id.is_null()) btn_id = json_text(id);
  try {
    execute_action(deck, make_record(data), btn_id);
  } catch (const std::exception& e) {
    log_line(std::string("[ERROR] execute_action failed: ") + e.what());
  }
}

void register_action_events(RouteTable& routes, Deck& deck) {
  routes.on_event("execute_action",
                  [&deck](const Json& payload) { handle_execute_action(deck, payload); });
}

}  // namespace tavro
