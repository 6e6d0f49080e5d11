// Random version-4 UUIDs, the source of every new random name: upload files, page ids,
// clip ids and Discord nonces.
//
// Thread contract: callable from any thread (each thread has its own generator).
#pragma once

#include <string>

namespace tavro {

// The canonical form: 36 characters, lower-case hexadecimal with four hyphens.
std::string new_uuid();

// The same 32 hexadecimal digits without the hyphens.
std::string new_uuid_hex();

}  // namespace tavro
