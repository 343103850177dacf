#include "name_list.h"

std::vector<std::string> split_list(std::string_view text) {
  std::vector<std::string> items(1);
  char quote = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (quote == 0 && (c == ',' || c == ' ' || c == '\t')) {
      if (!items.back().empty()) items.emplace_back();
      continue;
    }
    items.back() += c;
    if (c == '$' && quote != 0 && i + 1 < text.size())
      items.back() += text[++i];  // $' and $" inside quotes
    else if (c == quote)
      quote = 0;
    else if (quote == 0 && (c == '\'' || c == '"'))
      quote = c;
  }
  if (items.back().empty()) items.pop_back();
  return items;
}

std::vector<std::string> split_lists(const std::vector<std::string>& texts) {
  std::vector<std::string> items;
  for (const std::string& text : texts)
    for (std::string& item : split_list(text)) items.push_back(std::move(item));
  return items;
}
