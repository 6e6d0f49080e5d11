// The program's JSON value (insertion-ordered, so files and answers keep the order they were
// written in) and the two ways every subsystem reads a loose field out of one.
//
// Thread contract: pure functions, callable from any thread. A Json value itself is not
// shared: whoever shares one guards it.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace tavro {

using Json = nlohmann::ordered_json;

// Reads a text field the way the program reads record fields: absent or null -> "",
// a text as it is, anything else in its JSON form.
std::string json_text(const Json& value);

// The program's emptiness test for record fields: absent (null), an empty text, the number
// 0, false, an empty array or an empty object.
bool json_empty(const Json& value);

}  // namespace tavro
