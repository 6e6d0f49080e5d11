// What export and import agree on: which names an archive's files may have, which keys of a
// configuration are settings, and which files a record uses.
#pragma once

#include <algorithm>
#include <set>
#include <string>

#include "base/json.h"
#include "core/persisted_settings.h"
#include "device/faces.h"
#include "device/image_store.h"

namespace tavro::archive_files {

inline bool is_setting_key(const std::string& key) {
  for (const PersistedSetting& s : persisted_settings()) {
    if (key == s.key) return true;
  }
  return false;
}

// A sound file name as the sound routes store them: letters, digits, ".", "-" and "_", not
// beginning with ".".
inline bool is_sound_name(const std::string& name) {
  if (name.empty() || name.size() > 255 || name[0] == '.') return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '-' || c == '_';
  });
}

// A face image an archive may carry: a name of the upload folder (the default images ship
// with the program).
inline bool is_image_name(const std::string& name) {
  return name.size() <= 255 && is_plain_file_name(name) && is_face_image_name(name) &&
         name.rfind("def_", 0) != 0;
}

// The uploaded images and the sounds a record uses, its macro steps' included.
inline void collect(const Json& record, std::set<std::string>* images,
                    std::set<std::string>* sounds) {
  if (!record.is_object()) return;
  if (auto it = record.find("image"); it != record.end() && it->is_string()) {
    const std::string& n = it->get_ref<const std::string&>();
    if (!n.empty() && n.rfind("def_", 0) != 0) images->insert(n);
  }
  if (json_text(record.value("type", Json())) == "soundboard") {
    const Json v = record.value("value", Json());
    if (v.is_string() && !v.get<std::string>().empty()) sounds->insert(v.get<std::string>());
  }
  if (auto it = record.find("actions"); it != record.end() && it->is_array()) {
    for (const Json& step : *it) collect(step, images, sounds);
  }
}

}  // namespace tavro::archive_files
