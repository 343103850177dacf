/*
 * Turns variable indexes into Modbus addresses and converts values between trace bytes and 16-bit
 * registers. The constructor walks the variable table once and fixes the extents and the ascending
 * list of mapped rows, which reads, write checks and listings then share. Reads go from a trace
 * through encode_registers into the caller's tables. Writes go the other way, through
 * decode_registers, and yield a list of forces for the caller to apply. After construction a map
 * never changes, and it refers to the variable table, which must outlive it.
 */
#include "modbus_map.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <limits>
#include <nlohmann/json.hpp>

namespace {

constexpr int64_t ns_per_ms = 1000000;
// Indexed by the value of modbus_table, so the order must match that enum.
constexpr std::array table_names{"coil", "discrete_input", "input_register", "holding_register"};

// Takes at most 4 bytes; bytes beyond size stay zero, so a signed value narrower than that is not
// sign-extended here.
uint32_t read_le(const uint8_t* value, size_t size) {
  uint32_t v = 0;
  for (size_t i = 0; i < size; ++i) v |= uint32_t{value[i]} << (8 * i);
  return v;
}

std::string le_bytes(uint32_t v, size_t size) {
  std::string out(size, '\0');
  for (size_t i = 0; i < size; ++i) out[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
  return out;
}

// TIME as signed 32-bit milliseconds, saturated; an iec_time is signed
// seconds then nanoseconds, both 32-bit, of the same sign.
int32_t time_ms(const uint8_t* value) {
  // Both parts carry the sign, so -1.5 s is -1 and -500000000, giving -1000 + -500 = -1500 ms.
  // Fractions of a millisecond are cut toward zero.
  auto s = static_cast<int32_t>(read_le(value, 4));
  auto ns = static_cast<int32_t>(read_le(value + 4, 4));
  int64_t ms = int64_t{s} * 1000 + ns / ns_per_ms;
  return static_cast<int32_t>(
      std::clamp<int64_t>(ms, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()));
}

// Division and remainder both truncate toward zero, which keeps the two parts of the same sign:
// -1500 ms becomes -1 s and -500000000 ns.
std::string time_bytes(int32_t ms) {
  return le_bytes(static_cast<uint32_t>(ms / 1000), 4) +
         le_bytes(static_cast<uint32_t>(int64_t{ms % 1000} * ns_per_ms), 4);
}

bool is_bool(const plc_variable& row) { return row.type == iec_type::BOOL; }

}  // namespace

const char* modbus_table_name(modbus_table table) { return table_names[static_cast<size_t>(table)]; }
const char* word_order_name(word_order order) { return order == word_order::high_first ? "high-first" : "low-first"; }

std::optional<word_order> word_order_from_name(std::string_view name) {
  if (name == "high-first") return word_order::high_first;
  if (name == "low-first") return word_order::low_first;
  return std::nullopt;
}

// The 0 matters to callers: the constructor leaves such a type out of the register tables, and
// plan_register_write refuses its address.
unsigned register_count(iec_type type) {
  switch (type) {
    case iec_type::SINT:
    case iec_type::USINT:
    case iec_type::BYTE:
    case iec_type::INT:
    case iec_type::UINT:
    case iec_type::WORD: return 1;
    case iec_type::DINT:
    case iec_type::UDINT:
    case iec_type::DWORD:
    case iec_type::REAL:
    case iec_type::TIME: return 2;
    default: return 0;
  }
}

// Only for types with one or two registers: anything not counted as one is taken as a 4-byte value
// or a TIME.
void encode_registers(iec_type type, const uint8_t* value, word_order order, uint16_t* words) {
  if (register_count(type) == 1) {
    uint32_t v = read_le(value, iec_type_size(type));
    // Widens the sign through the whole register: the byte 0xFF (-1) becomes 0xFFFF, not 0x00FF.
    if (type == iec_type::SINT) v = static_cast<uint16_t>(static_cast<int8_t>(v));
    words[0] = static_cast<uint16_t>(v);
    return;
  }
  uint32_t v = type == iec_type::TIME ? static_cast<uint32_t>(time_ms(value)) : read_le(value, 4);
  auto high = static_cast<uint16_t>(v >> 16), low = static_cast<uint16_t>(v);
  // REAL 1.0 is 0x3F800000: high-first gives 0x3F80, 0x0000 and low-first the reverse.
  words[0] = order == word_order::high_first ? high : low;
  words[1] = order == word_order::high_first ? low : high;
}

std::optional<std::string> decode_registers(iec_type type, const uint16_t* words, word_order order) {
  if (register_count(type) == 1) {
    uint16_t w = words[0];
    // The register must hold a sign-extended byte: 0xFFFF is -1 and passes, 0x00C8 is 200 and is
    // refused rather than cut to -56.
    if (type == iec_type::SINT && (static_cast<int16_t>(w) < -128 || static_cast<int16_t>(w) > 127))
      return std::nullopt;
    if ((type == iec_type::USINT || type == iec_type::BYTE) && w > 0xFF) return std::nullopt;
    return le_bytes(w, iec_type_size(type));
  }
  uint32_t high = order == word_order::high_first ? words[0] : words[1];
  uint32_t low = order == word_order::high_first ? words[1] : words[0];
  uint32_t v = high << 16 | low;
  return type == iec_type::TIME ? time_bytes(static_cast<int32_t>(v)) : le_bytes(v, 4);
}

// Relies on rows coming in ascending index order: the last mapped row of each kind sets the
// extent, and is_mapped searches the list by halves.
modbus_map::modbus_map(const variable_table& table, word_order order) : table_(table), order_(order) {
  for (const plc_variable& row : table.rows()) {
    if (is_bool(row))
      bit_extent_ = static_cast<uint16_t>(row.index + 1);
    else if (unsigned n = register_count(row.type))
      register_extent_ = static_cast<uint16_t>(2 * row.index + n);
    else
      continue;
    mapped_rows_.push_back(row.index);
  }
}

bool modbus_map::is_mapped(uint32_t row) const {
  return std::binary_search(mapped_rows_.begin(), mapped_rows_.end(), row);
}

bool modbus_map::read(const plc_trace& trace, uint8_t* bits, uint16_t* words) const {
  // Clears first, so addresses no variable uses read as 0. When false is returned the buffers may
  // be only partly filled.
  std::fill_n(bits, bit_extent_, 0);
  std::fill_n(words, register_extent_, 0);
  for (uint32_t index : mapped_rows_) {
    const uint8_t* value = trace.value(index);
    if (!value) return false;
    const plc_variable& row = table_.row(index);
    if (is_bool(row))
      bits[index] = *value != 0;
    else
      encode_registers(row.type, value, order_, words + size_t{2} * index);
  }
  return true;
}

modbus_exception modbus_map::plan_bit_write(uint16_t first, const uint8_t* bits, uint16_t count,
                                            std::vector<pending_force>& out) const {
  for (uint32_t i = 0; i < count; ++i) {
    // Held in 32 bits, so a range running past address 65535 fails the extent check instead of
    // wrapping to 0. That check also comes before the row lookup.
    uint32_t index = first + i;
    if (index >= bit_extent_ || !is_bool(table_.row(index))) return modbus_exception::illegal_address;
    out.emplace_back(index, std::string(1, bits[i] ? '\1' : '\0'));
  }
  return modbus_exception::none;
}

// Steps by whole variables. With a DINT at row 2 and an INT at row 3, first 4 and count 3 take
// registers 4-5, then 6, and end at 7. A count of 1 from 4 would split the DINT and is refused. On
// an exception, out may already hold the forces planned before it.
modbus_exception modbus_map::plan_register_write(uint16_t first, const uint16_t* words, uint16_t count,
                                                 std::vector<pending_force>& out) const {
  const uint32_t end = uint32_t{first} + count;
  for (uint32_t address = first; address < end;) {
    // Each variable starts at an even address; an odd one is its second word or a gap.
    unsigned n = address < register_extent_ && address % 2 == 0 ? register_count(table_.row(address / 2).type) : 0;
    if (n == 0 || address + n > end) return modbus_exception::illegal_address;
    std::optional<std::string> value =
        decode_registers(table_.row(address / 2).type, words + (address - first), order_);
    if (!value) return modbus_exception::illegal_value;
    out.emplace_back(address / 2, std::move(*value));
    address += n;
  }
  return modbus_exception::none;
}

// Each mapped row appears twice, once in each table of its kind; an empty `only` selects all rows.
// Walking the tables in enum order and the rows ascending gives the sorted result.
std::vector<modbus_map::entry> modbus_map::entries(const std::vector<uint32_t>& only) const {
  std::vector<entry> out;
  for (modbus_table t : {modbus_table::coil, modbus_table::discrete_input, modbus_table::input_register,
                         modbus_table::holding_register}) {
    bool bit_table = t == modbus_table::coil || t == modbus_table::discrete_input;
    for (uint32_t index : mapped_rows_) {
      if (!only.empty() && std::find(only.begin(), only.end(), index) == only.end()) continue;
      const plc_variable& row = table_.row(index);
      if (is_bool(row) == bit_table) out.push_back({static_cast<uint16_t>(bit_table ? index : 2 * index), t, &row});
    }
  }
  return out;
}

// Empty for values of fewer than two registers, where word order means nothing.
std::string modbus_map::entry_word_order(const plc_variable& row) const {
  return register_count(row.type) == 2 ? word_order_name(order_) : "";
}

std::string modbus_map::csv(const std::vector<uint32_t>& only) const {
  std::string out = "address,table,path,type,word_order\n";
  for (const entry& e : entries(only))
    out += fmt::format("{},{},{},{},{}\n", e.address, modbus_table_name(e.table), e.row->path,
                       iec_type_name(e.row->type), entry_word_order(*e.row));
  return out;
}

std::string modbus_map::json() const {
  nlohmann::json rows = nlohmann::json::array();
  for (const entry& e : entries()) {
    unsigned n = register_count(e.row->type);
    rows.push_back({{"address", e.address},
                    {"table", modbus_table_name(e.table)},
                    {"path", e.row->path},
                    {"index", e.row->index},
                    {"type", iec_type_name(e.row->type)},
                    {"registers", n},
                    {"word_order", entry_word_order(*e.row)}});
  }
  nlohmann::json doc = {{"word_order", word_order_name(order_)},
                        {"bit_extent", bit_extent_},
                        {"register_extent", register_extent_},
                        {"entries", rows}};
  return doc.dump();
}

std::string modbus_map::text(const std::vector<uint32_t>& only) const {
  // Starts at the length of the "path" heading and is measured over all mapped rows, so the
  // columns stay equally wide whatever `only` selects.
  size_t width = 4;
  for (uint32_t index : mapped_rows_) width = std::max(width, table_.row(index).path.size());
  std::string out =
      fmt::format("{:>7}  {:<16}  {:<{}}  {:<6}  {}\n", "address", "table", "path", width, "type", "word order");
  for (const entry& e : entries(only))
    out += fmt::format("{:>7}  {:<16}  {:<{}}  {:<6}  {}\n", e.address, modbus_table_name(e.table), e.row->path, width,
                       iec_type_name(e.row->type), entry_word_order(*e.row));
  return out;
}
