/*
 * Branches on the type a JSON value holds before each typed read, since nlohmann throws on a
 * mismatched get.
 */
#include "base/json.h"

#include <cstdint>

namespace tavro {

std::string json_text(const Json& value) {
  if (value.is_null()) return "";
  // Returned bare, because dump would add quotes and escapes.
  if (value.is_string()) return value.get<std::string>();
  return value.dump();
}

bool json_empty(const Json& value) {
  if (value.is_null()) return true;
  if (value.is_string()) return value.get_ref<const std::string&>().empty();
  if (value.is_boolean()) return !value.get<bool>();
  // Tested before the signed case, as is_number_integer also accepts unsigned values.
  if (value.is_number_unsigned()) return value.get<uint64_t>() == 0;
  if (value.is_number_integer()) return value.get<int64_t>() == 0;
  if (value.is_number_float()) return value.get<double>() == 0.0;
  if (value.is_array() || value.is_object()) return value.empty();
  return false;
}

}  // namespace tavro
