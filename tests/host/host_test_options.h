// Host options for tests that start a core on the real library.
#pragma once

#include <filesystem>
#include <string>

#include "host_core.h"

// Starting the core enters its state folder: paths are taken from the
// test's own folder, as it was before the first start.
inline host_options options_for(const std::string& state) {
  static const std::filesystem::path test_folder = std::filesystem::current_path();
  host_options o;
  o.library_path = PLC_LIBRARY_PATH;
  o.state_dir = (test_folder / state).string();
  return o;
}
