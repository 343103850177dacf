// The variable listing beside the library ("PLC_Quelvarinto.variables.csv":
// index,path,type,retained) and the names a user gives for its rows: the full
// path, any unique suffix at a dot, or a glob (* and ?) over either.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "iec_value.h"

struct plc_variable {
  uint32_t index;
  std::string path;  // RES0.INSTANCE0.TOF1.PT
  iec_type type;
  bool retained;
};

class variable_table {
 public:
  // Reads a listing; throws host_error naming the file and line on a problem.
  static variable_table load(const std::string& csv_path);
  explicit variable_table(std::vector<plc_variable> rows);

  const std::vector<plc_variable>& rows() const { return rows_; }
  const plc_variable& row(uint32_t index) const { return rows_.at(index); }

  // The row a name stands for, compared without regard to case. Throws a
  // usage error for an unknown or ambiguous name, listing the close matches.
  const plc_variable& resolve(std::string_view name) const;
  // The rows a glob matches, against the full path or any suffix at a dot, in
  // index order; a name without * or ? resolves as above.
  std::vector<const plc_variable*> match(std::string_view pattern) const;
  // The shortest suffix at a dot that names the row unambiguously.
  std::string short_name(const plc_variable& row) const;
  // The program instances' own variables (not those of nested blocks).
  std::vector<const plc_variable*> program_variables() const;

 private:
  std::vector<const plc_variable*> suffix_matches(std::string_view name) const;
  std::vector<plc_variable> rows_;
};

bool is_glob(std::string_view pattern);
// The listing beside a library file.
std::string listing_path_for(const std::string& library_path);
