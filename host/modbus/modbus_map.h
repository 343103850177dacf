// The Modbus register map of the PLC's variables, derived from the variable
// listing alone so that it stays the same across builds of one application.
// Every address is a function of the variable's index N:
//   BOOL                      coil N and discrete input N
//   SINT USINT BYTE INT UINT WORD       input and holding register 2N
//   DINT UDINT DWORD REAL, TIME (ms)    input and holding registers 2N, 2N+1
// Other types (STRING, the 64-bit ones) are not mapped. Addresses inside the
// tables' extent that no variable uses read as 0 and cannot be written.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "plc_trace.h"
#include "variable_table.h"

enum class modbus_table : uint8_t { coil, discrete_input, input_register, holding_register };
enum class word_order : uint8_t { high_first, low_first };

const char* modbus_table_name(modbus_table table);
const char* word_order_name(word_order order);
std::optional<word_order> word_order_from_name(std::string_view name);

// Registers a value of this type takes; 0 when it has none (BOOL lives in
// the bit tables; STRING and 64-bit types are not mapped).
unsigned register_count(iec_type type);

// The Modbus exception codes a request can earn.
enum class modbus_exception : uint8_t {
  none = 0,
  illegal_function = 1,
  illegal_address = 2,
  illegal_value = 3,
  server_failure = 4,
};

// A write the client asked for: the row and its new value in memory form.
using pending_force = std::pair<uint32_t, std::string>;

class modbus_map {
 public:
  modbus_map(const variable_table& table, word_order order);

  const variable_table& variables() const { return table_; }
  word_order order() const { return order_; }
  // Addresses 0 .. extent-1 exist in the bit tables / the register tables.
  uint16_t bit_extent() const { return bit_extent_; }
  uint16_t register_extent() const { return register_extent_; }
  // The mapped rows: every one must be in the trace the map reads.
  const std::vector<uint32_t>& mapped_rows() const { return mapped_rows_; }
  bool is_mapped(uint32_t row) const;

  // Fills bits[0 .. bit_extent) and words[0 .. register_extent) from a trace;
  // false when the trace lacks a mapped row.
  bool read(const plc_trace& trace, uint8_t* bits, uint16_t* words) const;
  // Checks a write of `count` bits / words from `first` and appends the forces
  // it stands for to `out`: illegal_address unless the range is a run of
  // whole mapped variables, illegal_value when a value does not fit its type.
  modbus_exception plan_bit_write(uint16_t first, const uint8_t* bits, uint16_t count,
                                  std::vector<pending_force>& out) const;
  modbus_exception plan_register_write(uint16_t first, const uint16_t* words, uint16_t count,
                                       std::vector<pending_force>& out) const;

  // The map as text: "address,table,path,type,word_order" lines, a JSON
  // document, or aligned columns for a terminal. Sorted by table, then address;
  // csv and text of only the rows `only` names when it names any.
  std::string csv(const std::vector<uint32_t>& only = {}) const;
  std::string json() const;
  std::string text(const std::vector<uint32_t>& only = {}) const;

 private:
  struct entry {
    uint16_t address;
    modbus_table table;
    const plc_variable* row;
  };
  std::vector<entry> entries(const std::vector<uint32_t>& only = {}) const;
  std::string entry_word_order(const plc_variable& row) const;

  const variable_table& table_;
  word_order order_;
  uint16_t bit_extent_ = 0, register_extent_ = 0;
  std::vector<uint32_t> mapped_rows_;
};

// A value's registers (register_count(type) words) from its trace bytes.
void encode_registers(iec_type type, const uint8_t* value, word_order order, uint16_t* words);
// The memory form of a value from its registers; nullopt when the words are
// out of range for the type.
std::optional<std::string> decode_registers(iec_type type, const uint16_t* words, word_order order);
