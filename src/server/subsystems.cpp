// The one list of the subsystems that join start-up, in start order. A new subsystem is
// one include and one line here.
#include "server/subsystem.h"

namespace tavro {

std::vector<std::unique_ptr<Subsystem>> make_subsystems() {
  std::vector<std::unique_ptr<Subsystem>> list;
  return list;
}

}  // namespace tavro
