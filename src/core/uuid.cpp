#include "core/uuid.h"

#include <boost/uuid/uuid.hpp>
#include <boost/uuid/uuid_generators.hpp>
#include <boost/uuid/uuid_io.hpp>

namespace tavro {
namespace {

boost::uuids::uuid random_uuid() {
  // The generator reads the system's random source and is not shared between threads.
  thread_local boost::uuids::random_generator generator;
  return generator();
}

}  // namespace

std::string new_uuid() { return boost::uuids::to_string(random_uuid()); }

std::string new_uuid_hex() {
  std::string hex = new_uuid();
  std::erase(hex, '-');
  return hex;
}

}  // namespace tavro
