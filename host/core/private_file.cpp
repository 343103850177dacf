#include "private_file.h"

#include <fmt/format.h>

#include "host_error.h"
#include "host_os.h"

void check_private_file(const std::string& path, std::string_view holds) {
  unsigned mode = host_os::readable_by_others(path);
  if (mode == 0) return;
  throw usage_error(
      fmt::format("{}: the {} is readable by group or others (mode {:04o}); chmod 600 it", path, holds, mode));
}
