// The face table (tests/device/face_table): every record through the deck's faces gives the
// line that expected.json holds. tests/device/face_table.test.mjs runs the same records
// through the page's preview against the same file, so the two cannot drift apart.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <set>

#include "device/face_rules.h"
#include "device/faces.h"
#include "platform/local_time.h"
#include "test_support.h"

namespace tavro {
namespace {

namespace fs = std::filesystem;

// An unset variable gives an empty path, because building a path from a null pointer is undefined.
fs::path source_dir() {
  const char* src = std::getenv("TAVRO_SOURCE_DIR");
  return src ? fs::path(src) : fs::path();
}

std::string hh_mm() {
  const std::tm tm = platform::local_time_now();
  char buf[16] = {};
  std::strftime(buf, sizeof buf, "%H:%M", &tm);
  return buf;
}

// The 6 is the length of the placeholder. A line without it comes back unchanged, so every
// expected line can pass through here, whether it shows the time or not.
std::string with_time(std::string line, const std::string& time) {
  const size_t at = line.find("{time}");
  if (at != std::string::npos) line.replace(at, 6, time);
  return line;
}

TEST(FaceTable, EveryRecordDrawsTheExpectedLine) {
  ASSERT_FALSE(source_dir().empty()) << "TAVRO_SOURCE_DIR is not set";
  const fs::path dir = source_dir() / "tests" / "device" / "face_table";
  const Json records = Json::parse(testing::read_file(dir / "records.json"));
  const Json expected = Json::parse(testing::read_file(dir / "expected.json"));
  const int slot = records.at("slot").get<int>();
  // Equal counts together with the lookup by name below mean that, as long as the case names
  // differ, no expected line is left without a record.
  ASSERT_EQ(records.at("cases").size(), expected.size());
  for (const Json& c : records.at("cases")) {
    const std::string name = c.at("name").get<std::string>();
    // The shared live values are copied anew for each case and then overridden by the case's own,
    // so one case's values cannot leak into the next.
    Json live = records.at("live");
    live.update(c.value("live", Json::object()));
    // A call that starts at 09:59 and ends at 10:00 may draw either time, so the clock is read on
    // both sides of it.
    const std::string before = hh_mm();
    const std::string line = face_line(slot, c.at("record"), live);
    const std::string after = hh_mm();
    ASSERT_TRUE(expected.contains(name)) << name;
    const std::string want = expected.at(name).get<std::string>();
    // The clock may turn a minute during the call.
    EXPECT_TRUE(line == with_time(want, before) || line == with_time(want, after))
        << name << ": " << line << " instead of " << want;
  }
}

// A field the table names but the deck state does not give would read as false or empty.
TEST(FaceTable, TheRulesNameOnlyLiveValuesTheStateGives) {
  const FaceRules& rules = face_rules();
  // Just the field names matter here, so a default state is enough.
  const Json live = face_live_values(StateFields{});
  const std::set<std::string> listed(rules.live_fields.begin(), rules.live_fields.end());
  std::vector<std::string> named = rules.source_images.fields;
  for (const auto& [type, rule] : rules.switch_images)
    named.insert(named.end(), rule.when.begin(), rule.when.end());
  for (const auto& [type, fields] : rules.alert_colors)
    named.insert(named.end(), fields.begin(), fields.end());
  // With the state's own keys added, the second check also works the other way round: a value the
  // state gives but the table does not list fails.
  for (const auto& [field, value] : live.items()) named.push_back(field);
  for (const std::string& field : named) {
    EXPECT_TRUE(live.contains(field)) << field;
    EXPECT_TRUE(listed.count(field)) << field << " is not among the table's live fields";
  }
}

TEST(FaceTable, ABrokenTableIsRefusedWithItsFault) {
  // The unedited table has to pass first; otherwise the refusals below could come from something
  // other than the edit.
  const std::string good = testing::read_file(source_dir() / "web/static/js/face_rules.json");
  EXPECT_NO_THROW(parse_face_rules(good));
  // Each edit starts from a newly parsed copy, so a table holds one fault and the message can be
  // tied to it.
  auto edited = [&](const std::function<void(Json&)>& edit) {
    Json j = Json::parse(good);
    edit(j);
    return j.dump();
  };
  // The first member is text that the error message must contain, the second is the broken table.
  const std::pair<const char*, std::string> cases[] = {
      {"not a JSON object", "{"},
      {"'colors'", edited([](Json& j) { j.erase("colors"); })},
      {"'alert'", edited([](Json& j) { j["colors"]["alert"] = 5; })},
      {"not one character", edited([](Json& j) { j["spelled_letters"]["ab"] = "x"; })},
      {"decoration range", edited([](Json& j) { j["decoration"].push_back(Json::array({1})); })},
      {"[name, image]",
       edited([](Json& j) { j["source_images"]["names"].push_back(Json::array({"x"})); })},
  };
  for (const auto& [fault, text] : cases) {
    try {
      parse_face_rules(text);
      // Reached when the parser did not throw. The failure is not fatal, so the remaining cases
      // still run.
      ADD_FAILURE() << fault << ": accepted";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find(fault), std::string::npos) << e.what();
    }
  }
}

}  // namespace
}  // namespace tavro
