/*
 * Does nothing, since Windows pipe names do not depend on a folder.
 */
#include "ipc_env.h"

namespace tavro::testing {

void use_private_ipc_dir(const std::filesystem::path&) {}

}  // namespace tavro::testing
