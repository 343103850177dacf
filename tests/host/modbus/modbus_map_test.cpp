// The register map: addresses fixed by the variable index, values in and out
// of registers, the checks a write must pass, and the map as text.
#include "modbus_map.h"

#include <gtest/gtest.h>

#include <cstring>
#include <nlohmann/json.hpp>

namespace {

// Every kind of row: bits, one and two registers, gaps, unmapped types.
variable_table mixed_table() {
  // The index alone fixes the address: a BOOL has the bit of its index, other mapped types start
  // at register twice the index. LEVEL is at 2, DELAY at 4 and 5, STEP at 10. NAME and COUNT are
  // not mapped, but their addresses stay unused rather than being given to later rows.
  return variable_table({{0, "P.FLAG", iec_type::BOOL, false},
                         {1, "P.LEVEL", iec_type::WORD, false},
                         {2, "P.DELAY", iec_type::TIME, false},
                         {3, "P.RATE", iec_type::REAL, false},
                         {4, "P.NAME", iec_type::STRING, false},
                         {5, "P.STEP", iec_type::SINT, false},
                         {6, "P.COUNT", iec_type::LINT, false},
                         {7, "P.DONE", iec_type::BOOL, false}});
}

// Built from a range, so zero bytes are kept; a string made from a C literal would end at the
// first one.
std::string bytes(std::initializer_list<uint8_t> b) { return std::string(b.begin(), b.end()); }
const uint8_t* raw(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

TEST(ModbusMap, AddressesFollowTheIndexAndSkipUnmappedTypes) {
  variable_table table = mixed_table();
  modbus_map map(table, word_order::high_first);
  // Rows 4 and 6, the STRING and the LINT, are missing.
  EXPECT_EQ(map.mapped_rows(), (std::vector<uint32_t>{0, 1, 2, 3, 5, 7}));
  // An extent is one past the last address in use, not the number of mapped variables.
  EXPECT_EQ(map.bit_extent(), 8);        // DONE is bit 7
  EXPECT_EQ(map.register_extent(), 11);  // STEP is register 10
  // Each variable is listed twice, once in a read-only table and once in the writable one, at the
  // same address. The word order is given only where a value takes two registers.
  EXPECT_EQ(map.csv(),
            "address,table,path,type,word_order\n"
            "0,coil,P.FLAG,BOOL,\n"
            "7,coil,P.DONE,BOOL,\n"
            "0,discrete_input,P.FLAG,BOOL,\n"
            "7,discrete_input,P.DONE,BOOL,\n"
            "2,input_register,P.LEVEL,WORD,\n"
            "4,input_register,P.DELAY,TIME,high-first\n"
            "6,input_register,P.RATE,REAL,high-first\n"
            "10,input_register,P.STEP,SINT,\n"
            "2,holding_register,P.LEVEL,WORD,\n"
            "4,holding_register,P.DELAY,TIME,high-first\n"
            "6,holding_register,P.RATE,REAL,high-first\n"
            "10,holding_register,P.STEP,SINT,\n");
}

TEST(ModbusMap, JsonCarriesTheSameEntries) {
  variable_table table = mixed_table();
  auto doc = nlohmann::json::parse(modbus_map(table, word_order::low_first).json());
  EXPECT_EQ(doc["word_order"], "low-first");
  // Six mapped rows in two tables each. Two coils and two discrete inputs come first, then LEVEL,
  // which puts DELAY at entry 5.
  ASSERT_EQ(doc["entries"].size(), 12u);
  const auto& delay = doc["entries"][5];
  EXPECT_EQ(delay["path"], "P.DELAY");
  EXPECT_EQ(delay["address"], 4);
  EXPECT_EQ(delay["registers"], 2);
  EXPECT_EQ(delay["table"], "input_register");
  EXPECT_EQ(delay["word_order"], "low-first");
}

TEST(ModbusMap, ValuesConvertBothWays) {
  float rate = 1.5f;
  uint32_t rate_bits;
  std::memcpy(&rate_bits, &rate, 4);
  struct {
    iec_type type;
    std::string memory;
    word_order order;
    std::vector<uint16_t> words;
  } cases[] = {
      {iec_type::WORD, bytes({0xFF, 0xFF}), word_order::high_first, {0xFFFF}},
      {iec_type::INT, bytes({0x00, 0x80}), word_order::high_first, {0x8000}},
      {iec_type::SINT, bytes({0xFB}), word_order::high_first, {0xFFFB}},  // -5, sign-extended
      {iec_type::USINT, bytes({200}), word_order::high_first, {200}},
      {iec_type::DINT, bytes({0x78, 0x56, 0x34, 0x12}), word_order::high_first, {0x1234, 0x5678}},
      {iec_type::DINT, bytes({0x78, 0x56, 0x34, 0x12}), word_order::low_first, {0x5678, 0x1234}},
      {iec_type::REAL,
       std::string(reinterpret_cast<const char*>(&rate_bits), 4),
       word_order::high_first,
       {static_cast<uint16_t>(rate_bits >> 16), static_cast<uint16_t>(rate_bits)}},
      // T#1.5s = {1 s, 500000000 ns} is 1500 ms; T#-2.25s is -2250 ms.
      {iec_type::TIME, bytes({1, 0, 0, 0, 0x00, 0x65, 0xCD, 0x1D}), word_order::high_first, {0, 1500}},
      {iec_type::TIME,
       bytes({0xFE, 0xFF, 0xFF, 0xFF, 0x80, 0x4D, 0x19, 0xF1}),
       word_order::high_first,
       {0xFFFF, 0xF736}},
      {iec_type::TIME, bytes({1, 0, 0, 0, 0x00, 0x65, 0xCD, 0x1D}), word_order::low_first, {1500, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(iec_type_name(c.type)) + " " + word_order_name(c.order));
    std::vector<uint16_t> words(c.words.size());
    encode_registers(c.type, raw(c.memory), c.order, words.data());
    EXPECT_EQ(words, c.words);
    EXPECT_EQ(decode_registers(c.type, c.words.data(), c.order), c.memory);
  }
}

// 3000000 s is 3000000000 ms, above the largest signed 32-bit value of 2147483647. The registers
// then hold that largest value, 0x7FFFFFFF, instead of wrapping to a negative time.
TEST(ModbusMap, TimeBeyondInt32MillisecondsSaturates) {
  uint16_t words[2];
  encode_registers(iec_type::TIME, raw(bytes({0xC0, 0xC6, 0x2D, 0x00, 0, 0, 0, 0})), word_order::high_first,
                   words);  // 3000000 s
  EXPECT_EQ(words[0], 0x7FFF);
  EXPECT_EQ(words[1], 0xFFFF);
}

TEST(ModbusMap, WordsOutOfRangeForTheTypeAreRefused) {
  struct {
    iec_type type;
    uint16_t word;
    bool fits;
  } cases[] = {{iec_type::SINT, 127, true},   {iec_type::SINT, 0xFF80, true},  // -128
               {iec_type::SINT, 128, false},  {iec_type::SINT, 0xFF7F, false}, {iec_type::USINT, 255, true},
               {iec_type::USINT, 256, false}, {iec_type::BYTE, 0x1FF, false},  {iec_type::WORD, 0xFFFF, true},
               {iec_type::INT, 0x8000, true}};
  for (const auto& c : cases)
    EXPECT_EQ(decode_registers(c.type, &c.word, word_order::high_first).has_value(), c.fits)
        << iec_type_name(c.type) << " " << c.word;
}

TEST(ModbusMap, RegisterWritesMustCoverWholeMappedVariables) {
  variable_table table = mixed_table();
  modbus_map map(table, word_order::high_first);
  const uint16_t words[] = {0, 1500, 0x3FC0, 0, 0, 0};
  struct {
    uint16_t first, count;
    modbus_exception expected;
    std::vector<uint32_t> rows;
  } cases[] = {
      {2, 1, modbus_exception::none, {1}},
      {4, 4, modbus_exception::none, {2, 3}},          // DELAY and RATE in one request
      {3, 1, modbus_exception::illegal_address, {}},   // the gap after LEVEL
      {4, 1, modbus_exception::illegal_address, {}},   // half of DELAY
      {5, 2, modbus_exception::illegal_address, {}},   // from the middle of DELAY
      {8, 1, modbus_exception::illegal_address, {}},   // NAME is not mapped
      {11, 1, modbus_exception::illegal_address, {}},  // beyond the map
      {2, 2, modbus_exception::illegal_address, {}},   // LEVEL, then the gap
  };
  for (const auto& c : cases) {
    std::vector<pending_force> forces;
    EXPECT_EQ(map.plan_register_write(c.first, words, c.count, forces), c.expected) << c.first << "+" << c.count;
    std::vector<uint32_t> rows;
    for (const auto& f : forces) rows.push_back(f.first);
    if (c.expected == modbus_exception::none) {
      EXPECT_EQ(rows, c.rows) << c.first;
    }
  }
  std::vector<pending_force> forces;
  ASSERT_EQ(map.plan_register_write(4, words, 2, forces), modbus_exception::none);
  EXPECT_EQ(forces[0].second, bytes({1, 0, 0, 0, 0x00, 0x65, 0xCD, 0x1D}));
  const uint16_t too_big = 300;
  EXPECT_EQ(map.plan_register_write(10, &too_big, 1, forces), modbus_exception::illegal_value);
}

TEST(ModbusMap, BitWritesGoToBoolsOnly) {
  variable_table table = mixed_table();
  modbus_map map(table, word_order::high_first);
  const uint8_t on[] = {1};
  std::vector<pending_force> forces;
  EXPECT_EQ(map.plan_bit_write(7, on, 1, forces), modbus_exception::none);
  ASSERT_EQ(forces.size(), 1u);
  EXPECT_EQ(forces[0], pending_force(7, bytes({1})));
  // Bit 1 belongs to the index of LEVEL, a WORD, so there is no coil; bit 8 is one past the
  // extent.
  EXPECT_EQ(map.plan_bit_write(1, on, 1, forces), modbus_exception::illegal_address);
  EXPECT_EQ(map.plan_bit_write(8, on, 1, forces), modbus_exception::illegal_address);
}

TEST(ModbusMap, ReadsFillTheTablesFromATrace) {
  variable_table table = mixed_table();
  modbus_map map(table, word_order::high_first);
  std::vector<uint32_t> rows = map.mapped_rows();
  // A trace holds the selected rows one after another without padding: FLAG 1 byte, LEVEL 2, DELAY
  // 8, RATE 4, STEP 1, DONE 1, 17 in all.
  std::string buffer = bytes({1, 0x34, 0x12, 1, 0, 0, 0, 0x00, 0x65, 0xCD, 0x1D, 0, 0, 0xC0, 0x3F, 0xFB, 0});
  plc_trace trace;
  ASSERT_TRUE(trace.decode(table, rows, raw(buffer), static_cast<uint32_t>(buffer.size())));
  // The sizes are bit_extent and register_extent of this map, since read is given no lengths.
  uint8_t bits[8];
  uint16_t words[11];
  ASSERT_TRUE(map.read(trace, bits, words));
  EXPECT_EQ(std::vector<uint8_t>(bits, bits + 8), (std::vector<uint8_t>{1, 0, 0, 0, 0, 0, 0, 0}));
  // The arrays start uninitialised, so the zeros at gaps and unmapped rows show that read writes
  // those too. STEP, 0xFB or -5, arrives sign-extended as 0xFFFB.
  EXPECT_EQ(std::vector<uint16_t>(words, words + 11),
            (std::vector<uint16_t>{0, 0, 0x1234, 0, 0, 1500, 0x3FC0, 0, 0, 0, 0xFFFB}));

  plc_trace partial;
  std::string flag_only = bytes({1});
  ASSERT_TRUE(partial.decode(table, {0}, raw(flag_only), 1));
  // A trace that lacks even one mapped row cannot fill the tables, and read reports that by
  // returning false.
  EXPECT_FALSE(map.read(partial, bits, words));
}

}  // namespace
