// The lists every front end takes the same way (command-line options, the
// live view's commands, ctl, the web API's names=): items apart by commas or
// blanks, so `A B`, `A,B` and `A, B` are one list. A quoted literal's commas
// and blanks stay in it ('a, b'), so NAME=VALUE items split the same way.
#pragma once

#include <string>
#include <string_view>
#include <vector>

std::vector<std::string> split_list(std::string_view text);
// Every text split, in order.
std::vector<std::string> split_lists(const std::vector<std::string>& texts);
