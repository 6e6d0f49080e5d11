// Gives this test process a private place for the IPC endpoints, so that parallel tests
// (and a real client on the machine) do not meet: Linux points XDG_RUNTIME_DIR at `dir`;
// Windows pipe names are machine-wide and stay as they are.
#pragma once

#include <filesystem>

namespace tavro::testing {

void use_private_ipc_dir(const std::filesystem::path& dir);

}  // namespace tavro::testing
