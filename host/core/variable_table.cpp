/*
 * Loads the variable listing into rows whose position equals their index, and finds rows by the
 * names users type. Exact names go through suffix_matches, which resolve and short_name share, so
 * a suffix that short_name gives resolves back to its row. A name that matches nothing is scored
 * against the rows to suggest close ones, and globs are tried at each dot of a path. The pointers
 * and references handed out point into rows_, so the table must outlive them.
 */
#include "variable_table.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <fstream>

#include "host_error.h"

namespace {

constexpr size_t max_listed_matches = 6;

// Compares byte by byte; the casts are needed because toupper is undefined for negative char
// values.
bool same_text(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::toupper(static_cast<unsigned char>(x)) == std::toupper(static_cast<unsigned char>(y));
         });
}

// Whether `name` is `path` or a suffix of it that starts after a dot.
bool names_path(std::string_view path, std::string_view name) {
  if (name.size() > path.size()) return false;
  if (!same_text(path.substr(path.size() - name.size()), name)) return false;
  // The dot test keeps matches to whole parts: "PT" names "TOF1.PT", but "T" does not.
  return name.size() == path.size() || path[path.size() - name.size() - 1] == '.';
}

// Remembers only the last star and, on a mismatch, lets it swallow one more character and retries.
// For "*AB" on "AAB", the star first takes nothing, B fails against the second A, then the star
// takes one A and the rest fits. A star also runs across dots.
bool glob_matches(std::string_view pattern, std::string_view text) {
  size_t p = 0, t = 0, star = std::string_view::npos, resume = 0;
  while (t < text.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || same_text(pattern.substr(p, 1), text.substr(t, 1)))) {
      ++p, ++t;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

std::string_view last_part(std::string_view path) {
  size_t dot = path.rfind('.');
  return dot == std::string_view::npos ? path : path.substr(dot + 1);
}

size_t edit_distance(std::string_view a, std::string_view b) {
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  // Keeps a single row of the edit distance table: before it is overwritten, row[j] is the value
  // above, and diagonal holds the one above and to the left. "TOF" to "TON" gives 1.
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      size_t above = row[j];
      bool same = same_text(a.substr(i - 1, 1), b.substr(j - 1, 1));
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (same ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

std::string list_paths(const std::vector<const plc_variable*>& rows) {
  std::string out;
  for (size_t i = 0; i < rows.size() && i < max_listed_matches; ++i) out += (i ? ", " : "") + rows[i]->path;
  if (rows.size() > max_listed_matches) out += fmt::format(" and {} more", rows.size() - max_listed_matches);
  return out;
}

std::vector<std::string> split_csv_line(const std::string& line) {
  // Starts with one field, so a line ending in a comma yields a last empty field. Quotes have no
  // special meaning, and dropping '\r' lets CRLF listings load.
  std::vector<std::string> fields(1);
  for (char c : line) {
    if (c == ',')
      fields.emplace_back();
    else if (c != '\r')
      fields.back() += c;
  }
  return fields;
}

}  // namespace

bool is_glob(std::string_view pattern) { return pattern.find_first_of("*?") != std::string_view::npos; }

std::string listing_path_for(const std::string& library_path) {
  size_t slash = library_path.find_last_of("/\\");
  std::string folder = slash == std::string::npos ? "" : library_path.substr(0, slash + 1);
  return folder + "PLC_Quelvarinto.variables.csv";
}

variable_table::variable_table(std::vector<plc_variable> rows) : rows_(std::move(rows)) {}

variable_table variable_table::load(const std::string& csv_path) {
  std::ifstream in(csv_path);
  if (!in) throw host_error("variable listing not found: " + csv_path);
  std::string line;
  std::getline(in, line);
  if (line.rfind("index,path,type,retained", 0) != 0) throw host_error(csv_path + ": not a variable listing");
  std::vector<plc_variable> rows;
  // Counts file lines from 2, after the header; blank lines count here but make no row, so
  // messages name the true line.
  for (size_t number = 2; std::getline(in, line); ++number) {
    if (line.empty() || line == "\r") continue;
    std::vector<std::string> f = split_csv_line(line);
    auto type = f.size() == 4 ? iec_type_from_name(f[2]) : std::nullopt;
    // The index must be the row's position, written without leading zeros, since row() looks rows
    // up by position.
    if (!type || f[0] != std::to_string(rows.size()) || f[1].empty())
      throw host_error(fmt::format("{}:{}: row not understood: {}", csv_path, number, line));
    rows.push_back({static_cast<uint32_t>(rows.size()), f[1], *type, f[3] == "1"});
  }
  if (rows.empty()) throw host_error(csv_path + ": the listing has no rows");
  return variable_table(std::move(rows));
}

std::vector<const plc_variable*> variable_table::suffix_matches(std::string_view name) const {
  std::vector<const plc_variable*> found;
  for (const plc_variable& row : rows_)
    if (names_path(row.path, name)) found.push_back(&row);
  return found;
}

const plc_variable& variable_table::resolve(std::string_view name) const {
  std::vector<const plc_variable*> found = suffix_matches(name);
  // A full path wins over longer paths that end in it, so such a row can still be named when its
  // path is also a suffix.
  for (const plc_variable* row : found)
    if (same_text(row->path, name)) return *row;
  if (found.size() == 1) return *found.front();
  if (found.size() > 1) throw usage_error(fmt::format("{} is ambiguous: {}", name, list_paths(found)));
  std::vector<std::pair<size_t, const plc_variable*>> scored;
  std::string_view wanted = last_part(name);
  for (const plc_variable& row : rows_) {
    size_t d = edit_distance(last_part(row.path), wanted);
    bool contains = row.path.size() >= wanted.size() &&
                    std::search(row.path.begin(), row.path.end(), wanted.begin(), wanted.end(), [](char x, char y) {
                      return std::toupper(static_cast<unsigned char>(x)) == std::toupper(static_cast<unsigned char>(y));
                    }) != row.path.end();
    // Allows two edits for last parts of up to 8 characters and a third of the length beyond, so
    // 12 characters allow 4. A path containing the wanted text scores 0 and is listed first.
    if (d <= std::max<size_t>(2, wanted.size() / 3) || contains) scored.emplace_back(contains ? 0 : d, &row);
  }
  // Stable, so rows with equal scores stay in index order.
  std::stable_sort(scored.begin(), scored.end(), [](auto& a, auto& b) { return a.first < b.first; });
  std::vector<const plc_variable*> close;
  close.reserve(scored.size());
  for (auto& [score, row] : scored) close.push_back(row);
  if (close.empty()) throw usage_error(fmt::format("unknown variable {}", name));
  throw usage_error(fmt::format("unknown variable {}; close matches: {}", name, list_paths(close)));
}

std::vector<const plc_variable*> variable_table::match(std::string_view pattern) const {
  if (!is_glob(pattern)) return {&resolve(pattern)};
  std::vector<const plc_variable*> found;
  for (const plc_variable& row : rows_) {
    std::string_view path = row.path;
    // Tries the whole path first, then what follows each dot; stopping at the first hit lists a
    // row once.
    for (size_t start = 0;;) {
      if (glob_matches(pattern, path.substr(start))) {
        found.push_back(&row);
        break;
      }
      start = path.find('.', start);
      if (start == std::string_view::npos) break;
      ++start;
    }
  }
  return found;
}

std::string variable_table::short_name(const plc_variable& row) const {
  std::string_view path = row.path;
  // Walks the dots from the right, so the first suffix with a single match is the shortest.
  for (size_t dot = path.rfind('.'); dot != std::string_view::npos; dot = path.rfind('.', dot - 1)) {
    std::string_view suffix = path.substr(dot + 1);
    if (suffix_matches(suffix).size() == 1) return std::string(suffix);
    // With dot at 0, dot - 1 would wrap round and the search would start again from the end.
    if (dot == 0) break;
  }
  return row.path;
}

std::vector<const plc_variable*> variable_table::program_variables() const {
  std::vector<const plc_variable*> found;
  // Two dots mean a variable directly in an instance: RES0.INSTANCE0.X is kept,
  // RES0.INSTANCE0.TOF1.PT is not.
  for (const plc_variable& row : rows_)
    if (std::count(row.path.begin(), row.path.end(), '.') == 2) found.push_back(&row);
  return found;
}
