// Secrets kept in files (web tokens, OPC UA users) are refused when others
// may read them, as ssh refuses such a key file.
#pragma once

#include <string>
#include <string_view>

// Throws a usage error naming the file, what it holds and its mode when
// group or others may read it.
void check_private_file(const std::string& path, std::string_view holds);
