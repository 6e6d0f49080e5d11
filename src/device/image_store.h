// The face image store: uploaded images in UPLOAD_FOLDER, default images (def_*.png) in
// BASE_DIR/static/uploads. A name that begins with "def_" refers to the default folder,
// every other name to the upload folder. Names are plain file names, never paths.
//
// Thread contract: stateless functions over the file system, callable from any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/paths.h"

namespace tavro {

std::filesystem::path default_image_folder(const Paths& paths);  // BASE_DIR/static/uploads
// The folder a face image name refers to.
std::filesystem::path image_folder_for(const Paths& paths, std::string_view file_name);

// True for a name that can only mean a file directly inside a folder: not empty, not "." or
// "..", and without "/", "\", ":" or NUL.
bool is_plain_file_name(std::string_view name);

// The file a served name refers to, when it is a plain name of a regular file.
std::optional<std::filesystem::path> resolve_store_file(const Paths& paths,
                                                        std::string_view file_name);

// The file that holds the image with this id, first match wins: "{id}.png" in the upload
// folder; the first name in the upload folder beginning with the id; the first name in the
// default folder beginning with the id. Names are searched in sorted order. Empty when
// nothing matches.
std::string find_image_file(const Paths& paths, std::string_view image_id);

// A new upload's name: the first 16 hexadecimal digits of a random version-4 UUID, ".png".
std::string new_upload_name();

// The upload folder's image files (.png, .jpg, .jpeg, .webp, .gif in any letter case),
// newest first. On failure returns false with the error text.
bool list_uploaded_images(const Paths& paths, std::vector<std::string>* names, std::string* error);

// A content type for a served file, from its extension.
std::string image_content_type(std::string_view file_name);

}  // namespace tavro
