/*
 * Speaks Sparkplug B for one edge node. Outgoing values become metrics whose alias is the table
 * row; a birth also gives them names, and later data messages carry the alias alone. Incoming
 * commands are decoded and their metrics matched back to published rows by alias or name. The
 * counters tie the calls together: will must come first for a connection, since it fixes the bdSeq
 * that the birth and death repeat, and birth must precede encode, since it restarts seq.
 */
#include "sparkplug_format.h"

#include <fmt/format.h>

#include <cmath>
#include <cstring>

#include "host_error.h"
#include "mqtt_values.h"
#include "sparkplug_codec.h"

namespace {

constexpr int64_t millisecond_ns = 1'000'000;
constexpr size_t largest_command = 65536;  // bytes of an NCMD payload
constexpr const char* rebirth_metric = "Node Control/Rebirth";

// These numbers go out in each metric's datatype field, so the order is part of the wire format:
// counting up from 1, DateTime is 13.
enum datatype : uint32_t {
  Int8 = 1,
  Int16,
  Int32,
  Int64,
  UInt8,
  UInt16,
  UInt32,
  UInt64,
  Float,
  Double,
  Boolean,
  String,
  DateTime
};

datatype datatype_of(iec_type t) {
  switch (t) {
    case iec_type::SINT: return Int8;
    case iec_type::INT: return Int16;
    case iec_type::DINT: return Int32;
    case iec_type::LINT:
    case iec_type::TIME:
    case iec_type::TOD: return Int64;  // TIME, TOD in ms
    case iec_type::USINT:
    case iec_type::BYTE: return UInt8;
    case iec_type::UINT:
    case iec_type::WORD: return UInt16;
    case iec_type::UDINT:
    case iec_type::DWORD: return UInt32;
    case iec_type::ULINT:
    case iec_type::LWORD: return UInt64;
    case iec_type::REAL: return Float;
    case iec_type::LREAL: return Double;
    case iec_type::BOOL: return Boolean;
    case iec_type::STRING: return String;
    case iec_type::DATE:
    case iec_type::DT: return DateTime;
  }
  return String;
}

void set_name(sparkplug_metric& m, const std::string& name) {
  m.has_name = true;
  // The name is a fixed array in nanopb's struct; snprintf cuts a longer path to fit and still
  // terminates it.
  std::snprintf(m.name, sizeof m.name, "%s", name.c_str());
}

// The value in the metric's oneof, as its datatype asks.
void set_value(sparkplug_metric& m, iec_type type, const uint8_t* bytes) {
  typed_value v = typed_from(type, bytes, millisecond_ns);
  // Times arrive as a double in milliseconds and are rounded to a whole one. Negative numbers keep
  // their two's complement bits, so -1 becomes a uint64_t with all bits set.
  auto as_u64 = [&]() -> uint64_t {
    if (auto* d = std::get_if<double>(&v)) return static_cast<uint64_t>(std::llround(*d));
    if (auto* i = std::get_if<int64_t>(&v)) return static_cast<uint64_t>(*i);
    return std::get<uint64_t>(v);
  };
  switch (m.datatype) {
    case Boolean: m.which_value = Payload_Metric_boolean_value_tag, m.value.boolean_value = std::get<bool>(v); break;
    case Float: m.which_value = Payload_Metric_float_value_tag, m.value.float_value = float(std::get<double>(v)); break;
    case Double: m.which_value = Payload_Metric_double_value_tag, m.value.double_value = std::get<double>(v); break;
    case String:
      m.which_value = Payload_Metric_string_value_tag;
      std::snprintf(m.value.string_value, sizeof m.value.string_value, "%s", std::get<std::string>(v).c_str());
      break;
    // UInt32 travels in the 64-bit field together with the 64-bit types; only the 8- and 16-bit
    // types and Int32 use int_value.
    case Int64:
    case UInt32:
    case UInt64:
    case DateTime: m.which_value = Payload_Metric_long_value_tag, m.value.long_value = as_u64(); break;
    // The cast keeps the low 32 bits: an INT of -5 goes out as 4294967291, which typed_of turns
    // back into -5.
    default: m.which_value = Payload_Metric_int_value_tag, m.value.int_value = static_cast<uint32_t>(as_u64());
  }
}

// A metric's value as the typed value of its declared (or the row's) datatype.
std::optional<typed_value> typed_of(const sparkplug_metric& m, datatype type) {
  // The field the sender filled decides the kind of value; type only settles whether an integer is
  // signed. A metric with no value, or with one of another kind, gives nullopt.
  switch (m.which_value) {
    case Payload_Metric_boolean_value_tag: return m.value.boolean_value;
    case Payload_Metric_float_value_tag: return double(m.value.float_value);
    case Payload_Metric_double_value_tag: return m.value.double_value;
    case Payload_Metric_string_value_tag: return std::string(m.value.string_value);
    case Payload_Metric_long_value_tag:
      if (type == UInt64) return m.value.long_value;
      // Signed for all but UInt64, so negative times and LINTs survive; a UInt32 fits an int64_t
      // in full.
      return static_cast<int64_t>(m.value.long_value);
    case Payload_Metric_int_value_tag:
      if (type == Int8 || type == Int16 || type == Int32) return int64_t{static_cast<int32_t>(m.value.int_value)};
      return uint64_t{m.value.int_value};
  }
  return std::nullopt;
}

class sparkplug_format : public mqtt_format {
 public:
  sparkplug_format(const variable_table& table, const std::vector<uint32_t>& published, const std::string& group,
                   const std::string& edge)
      : table_(table), published_(table.rows().size(), false), topic_("spBv1.0/" + group + "/{}/" + edge) {
    for (uint32_t row : published) published_[row] = true;
  }

  // Call once for each connection, before its birth: bd_seq_ then stays put, so the broker can
  // match a NDEATH to its NBIRTH. The first connection gets 0, and 255 is followed by 0.
  mqtt_message will() override {
    bd_seq_ = next_bd_seq_;
    next_bd_seq_ = (next_bd_seq_ + 1) % 256;
    return death();
  }
  std::vector<std::string> subscriptions() const override { return {topic("NCMD")}; }

  std::vector<mqtt_message> birth(const value_batch& current) override {
    sparkplug_payload p{uint64_t(wall_ms()), 0, {}};
    p.metrics.push_back(bd_seq_metric());
    // The zero initialiser already makes the value false, so only the name, datatype and value tag
    // need setting.
    sparkplug_metric rebirth = Payload_Metric_init_zero;
    set_name(rebirth, rebirth_metric);
    set_type(rebirth, Boolean);
    rebirth.which_value = Payload_Metric_boolean_value_tag;
    p.metrics.push_back(rebirth);
    for (const value_change& v : current.values) {
      p.metrics.push_back(metric_of(v, current.time_ms, false));
      // Only the birth adds names. A receiver learns here which alias stands for which name, and
      // needs that to read a NDATA.
      set_name(p.metrics.back(), metric_name(v.row));
    }
    // The birth itself went out with seq 0, so the next NDATA takes 1.
    seq_ = 1;
    return {{topic("NBIRTH"), encode_payload(p), 0, false}};
  }
  std::vector<mqtt_record> republish(const value_batch&) override { return {}; }
  std::vector<mqtt_record> changes(const value_batch& changed) override {
    // No record for an empty batch, so no NDATA without metrics is sent and no seq number is
    // spent.
    if (changed.values.empty()) return {};
    return {changed};
  }
  std::vector<mqtt_message> encode(const value_batch& values, bool historical) override {
    sparkplug_payload p{uint64_t(wall_ms()), seq_, {}};
    // Each call uses up a number, 255 being followed by 0, so messages have to be encoded in the
    // order they are sent; one encoded and then discarded leaves a gap.
    seq_ = (seq_ + 1) % 256;
    for (const value_change& v : values.values) p.metrics.push_back(metric_of(v, values.time_ms, historical));
    return {{topic("NDATA"), encode_payload(p), 0, false}};
  }

  // Here and in the three methods that follow, nullopt means this format sends nothing for such
  // events.
  std::optional<mqtt_message> log(const log_event&) override { return std::nullopt; }
  std::optional<mqtt_message> stats(const PLC_CycleStats&, size_t, uint64_t) override { return std::nullopt; }
  std::optional<mqtt_message> dropped(uint64_t, size_t) override { return std::nullopt; }
  std::optional<mqtt_message> refusal(const std::string&, const std::string&) override { return std::nullopt; }
  // A clean DISCONNECT keeps the broker from sending the will, so the same death message is sent
  // explicitly.
  mqtt_message goodbye() override { return death(); }

  // All or nothing: when take throws a host_error for one metric, the writes collected from
  // earlier ones are dropped with the command, and only the error text is returned.
  mqtt_command read(const std::string& topic_name, const std::string& payload) override {
    if (topic_name != topic("NCMD")) return error(fmt::format("{} is not this node's NCMD topic", topic_name));
    // Tested before decoding, so an oversized payload costs no parsing.
    if (payload.size() > largest_command)
      return error(fmt::format("a payload of {} bytes is over the {}-byte limit", payload.size(), largest_command));
    std::optional<sparkplug_payload> p = decode_payload(payload);
    if (!p) return error("the payload is not a Sparkplug B payload");
    mqtt_command command;
    try {
      for (const sparkplug_metric& m : p->metrics) take(m, command);
    } catch (const host_error& e) {
      return error(e.what());
    }
    return command;
  }

 private:
  std::string topic(const char* type) const { return fmt::format(fmt::runtime(topic_), type); }
  static mqtt_command error(std::string text) { return {{}, false, std::move(text)}; }
  static void set_type(sparkplug_metric& m, datatype t) {
    m.has_datatype = true;
    m.datatype = t;
  }

  // Main.Motor.Speed becomes Main/Motor/Speed. The birth and take both use this, so a name in a
  // command matches the one announced.
  std::string metric_name(uint32_t row) const {
    std::string name = table_.row(row).path;
    for (char& c : name)
      if (c == '.') c = '/';
    return name;
  }

  sparkplug_metric metric_of(const value_change& v, int64_t time_ms, bool historical) const {
    iec_type type = table_.row(v.row).type;
    sparkplug_metric m = Payload_Metric_init_zero;
    m.has_alias = true;
    // The row index doubles as the alias, which lets take go straight from an alias to its row.
    m.alias = v.row;
    m.has_timestamp = true;
    m.timestamp = uint64_t(time_ms);
    set_type(m, datatype_of(type));
    // The field is present only when true; live values leave it out.
    m.has_is_historical = historical;
    m.is_historical = historical;
    set_value(m, type, reinterpret_cast<const uint8_t*>(v.bytes.data()));
    return m;
  }

  sparkplug_metric bd_seq_metric() const {
    sparkplug_metric m = Payload_Metric_init_zero;
    set_name(m, "bdSeq");
    set_type(m, Int64);
    m.which_value = Payload_Metric_long_value_tag;
    m.value.long_value = bd_seq_;
    return m;
  }

  mqtt_message death() const {
    // No seq: the will is handed over before the connection exists, so it cannot know where the
    // count will stand.
    sparkplug_payload p{uint64_t(wall_ms()), std::nullopt, {bd_seq_metric()}};
    return {topic("NDEATH"), encode_payload(p), 1, false};
  }

  // A command metric: the rebirth, or a write of a published variable
  // named by alias or name. Throws host_error for one that names none.
  void take(const sparkplug_metric& m, mqtt_command& command) const {
    if (m.has_name && std::strcmp(m.name, rebirth_metric) == 0) {
      // A rebirth sent as false, or not as a boolean, asks for nothing, and it cannot cancel an
      // earlier true in the same payload.
      command.rebirth = command.rebirth || (m.which_value == Payload_Metric_boolean_value_tag && m.value.boolean_value);
      return;
    }
    std::optional<uint32_t> row;
    // The range test must come before the index, as the alias is a 64-bit number from the payload.
    // A valid alias wins over the name; an unknown or unpublished one falls through to the name
    // search.
    if (m.has_alias && m.alias < published_.size() && published_[m.alias]) row = uint32_t(m.alias);
    for (uint32_t r = 0; !row && m.has_name && r < published_.size(); ++r)
      if (published_[r] && metric_name(r) == m.name) row = r;
    if (!row)
      throw host_error(m.has_name ? fmt::format("{} is not a metric of this node", m.name)
                                  : fmt::format("alias {} is not a metric of this node", m.alias));
    const plc_variable& variable = table_.row(*row);
    // The row's datatype is used, not the one the metric declares; memory_from then checks the
    // value against the variable's type.
    std::optional<typed_value> value = typed_of(m, datatype_of(variable.type));
    if (!value) throw host_error(fmt::format("{}: the metric has no value", metric_name(*row)));
    command.writes.push_back({*row, memory_from(variable, *value, millisecond_ns)});
  }

  const variable_table& table_;
  std::vector<bool> published_;
  std::string topic_;
  uint64_t bd_seq_ = 0, next_bd_seq_ = 0, seq_ = 0;
};

}  // namespace

std::unique_ptr<mqtt_format> make_sparkplug_format(const variable_table& table, const std::vector<uint32_t>& published,
                                                   const std::string& group, const std::string& edge) {
  return std::make_unique<sparkplug_format>(table, published, group, edge);
}
