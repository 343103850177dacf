#include "modbus_session.h"

#include <modbus/modbus.h>

#include <cerrno>
#include <chrono>

#include "modbus_server.h"
#include "socket_ops.h"

namespace {

// A Modbus TCP frame: the MBAP header (transaction, protocol 0, length of
// what follows, unit), then the function code and its data, big-endian.
constexpr int mbap_size = 7;
constexpr int function_at = mbap_size;
// The MBAP length counts the bytes after its own field: the unit, the
// function code and the data.
constexpr int counted_from = 6, unit_and_function = 2;
constexpr int max_counted = MODBUS_TCP_MAX_ADU_LENGTH - counted_from;
constexpr uint8_t exception_bit = 0x80;
constexpr uint16_t max_write_bits = 0x7B0, max_write_registers = 0x7B;

uint16_t word_at(const uint8_t* frame, int at) { return static_cast<uint16_t>(frame[at] << 8 | frame[at + 1]); }

class client_session {
 public:
  client_session(modbus_context& context, int socket, uint64_t client, std::atomic<bool>& requested,
                 const std::atomic<bool>& shut)
      : context_(context),
        client_(client),
        socket_(socket),
        requested_(requested),
        shut_(shut),
        modbus_(modbus_new_tcp("127.0.0.1", 0)) {
    if (!modbus_) return;
    const modbus_map& map = context.map;
    tables_ = modbus_mapping_new(map.bit_extent(), map.bit_extent(), map.register_extent(), map.register_extent());
    modbus_set_socket(modbus_, socket);
    modbus_set_indication_timeout(modbus_, static_cast<uint32_t>(idle_limit.count()), 0);
    modbus_set_byte_timeout(modbus_, 0, static_cast<uint32_t>(frame_gap_limit.count() * 1000));
    forces_.reserve(map.bit_extent() + max_write_registers);
  }
  ~client_session() {
    if (tables_) modbus_mapping_free(tables_);
    if (modbus_) modbus_free(modbus_);  // the socket stays open: the server closes it
  }
  client_session(const client_session&) = delete;
  client_session& operator=(const client_session&) = delete;

  bool ready() const { return modbus_ && tables_; }

  bool serve() {
    uint8_t frame[MODBUS_TCP_MAX_ADU_LENGTH];
    for (;;) {
      // Waited for here, not in libmodbus, and not read once shut: Windows
      // wakes no read of a socket that another thread shuts.
      if (!socket_ops::wait_readable(socket_, idle_limit)) return true;
      if (shut_.load()) return false;
      int size = modbus_receive(modbus_, frame);
      // Gone (reset or closed), else stalled or unframeable. libmodbus tells
      // a close by errno; a reset on Windows only by Winsock's own error.
      if (size < 0) return errno != ECONNRESET && !socket_ops::reset_by_peer();
      if (!take_unread_data(frame, size) || !well_formed(frame, size)) return true;
      requested_.store(true);
      modbus_exception outcome = answer(frame, size);
      if (outcome != modbus_exception::none) {
        context_.counters.exceptions.fetch_add(1, std::memory_order_relaxed);
        modbus_reply_exception(modbus_, frame, static_cast<unsigned>(outcome));
      }
      context_.counters.requests.fetch_add(1, std::memory_order_relaxed);
    }
  }

  void release_forces() {
    for (force_owners::owned force : context_.owners.give_up(client_))
      context_.core.release_if(force.row, force.force_number);
  }

 private:
  // libmodbus frames a request by its function code and reads nothing past
  // a code it does not know (every code it knows has fields after it). The
  // data of such a request is read as far as the MBAP length tells, so that
  // it gets its exception; a header with a protocol other than 0, a length
  // too short or past the ADU limit is left for well_formed to refuse.
  // False when the data does not come.
  bool take_unread_data(uint8_t* frame, int& size) {
    if (size != function_at + 1) return true;
    uint16_t length = word_at(frame, 4);
    if (word_at(frame, 2) != 0 || length <= unit_and_function || length > max_counted) return true;
    int unread = length - unit_and_function;
    if (!socket_ops::receive_exactly(socket_, frame + size, static_cast<size_t>(unread), frame_gap_limit)) return false;
    size += unread;
    return true;
  }

  // libmodbus frames a request by its function code; the header must agree.
  // Codes 128 to 255 mark exception replies, never requests: any answer to
  // one would read as a reply to another function (code minus 128), and
  // two peers answering each other's exceptions would never stop.
  static bool well_formed(const uint8_t* frame, int size) {
    if (size <= function_at || word_at(frame, 2) != 0 || word_at(frame, 4) != size - counted_from) return false;
    uint8_t function = frame[function_at];
    if (function & exception_bit) return false;
    if (function == MODBUS_FC_WRITE_MULTIPLE_COILS || function == MODBUS_FC_WRITE_MULTIPLE_REGISTERS) {
      uint16_t count = word_at(frame, function_at + 3);
      unsigned bytes = function == MODBUS_FC_WRITE_MULTIPLE_COILS ? (count + 7u) / 8 : count * 2u;
      return frame[function_at + 5] == bytes;
    }
    return true;
  }

  // Answers the request; returns the exception to answer with instead.
  modbus_exception answer(const uint8_t* frame, int size) {
    switch (frame[function_at]) {
      case MODBUS_FC_READ_COILS:
      case MODBUS_FC_READ_HOLDING_REGISTERS: return answer_read(frame, size, tables_->tab_bits, tables_->tab_registers);
      case MODBUS_FC_READ_DISCRETE_INPUTS:
      case MODBUS_FC_READ_INPUT_REGISTERS:
        return answer_read(frame, size, tables_->tab_input_bits, tables_->tab_input_registers);
      case MODBUS_FC_WRITE_SINGLE_COIL:
      case MODBUS_FC_WRITE_SINGLE_REGISTER:
      case MODBUS_FC_WRITE_MULTIPLE_COILS:
      case MODBUS_FC_WRITE_MULTIPLE_REGISTERS: return answer_write(frame, size);
      default: return modbus_exception::illegal_function;
    }
  }

  // libmodbus checks the range against the tables' extent and answers.
  modbus_exception answer_read(const uint8_t* frame, int size, uint8_t* bits, uint16_t* words) {
    trace_ptr trace = context_.core.current_trace();  // shows the writes already answered
    if (!trace || !context_.map.read(*trace, bits, words)) return modbus_exception::server_failure;
    modbus_reply(modbus_, frame, size, tables_);
    return modbus_exception::none;
  }

  modbus_exception answer_write(const uint8_t* frame, int size) {
    if (!context_.any_writable) return modbus_exception::illegal_function;
    forces_.clear();
    modbus_exception planned = plan_write(frame);
    if (planned != modbus_exception::none) return planned;
    for (const pending_force& force : forces_)
      if (!context_.writable[force.first]) return modbus_exception::illegal_function;
    apply_forces();
    modbus_reply(modbus_, frame, size, tables_);  // the standard echo; the tables are refilled before each read
    return modbus_exception::none;
  }

  modbus_exception plan_write(const uint8_t* frame) {
    const modbus_map& map = context_.map;
    uint8_t function = frame[function_at];
    uint16_t address = word_at(frame, function_at + 1);
    uint16_t value = word_at(frame, function_at + 3);  // a single value, or a count
    const uint8_t* data = frame + function_at + 6;
    switch (function) {
      case MODBUS_FC_WRITE_SINGLE_COIL: {
        if (value != 0xFF00 && value != 0) return modbus_exception::illegal_value;
        uint8_t bit = value != 0;
        return map.plan_bit_write(address, &bit, 1, forces_);
      }
      case MODBUS_FC_WRITE_SINGLE_REGISTER: return map.plan_register_write(address, &value, 1, forces_);
      case MODBUS_FC_WRITE_MULTIPLE_COILS: {
        if (value < 1 || value > max_write_bits) return modbus_exception::illegal_value;
        for (uint16_t i = 0; i < value; ++i) bits_[i] = data[i / 8] >> (i % 8) & 1;
        return map.plan_bit_write(address, bits_, value, forces_);
      }
      default: {
        if (value < 1 || value > max_write_registers) return modbus_exception::illegal_value;
        for (uint16_t i = 0; i < value; ++i) words_[i] = word_at(data, 2 * i);
        return map.plan_register_write(address, words_, value, forces_);
      }
    }
  }

  // Answered once the forces are in the core's force list: reads serve them
  // from there until a trace shows them (host_core::current_trace).
  void apply_forces() {
    host_core& core = context_.core;
    for (const pending_force& force : forces_)
      context_.owners.claim(force.first, client_, core.force(force.first, force.second));
  }

  modbus_context& context_;
  uint64_t client_;
  int socket_;
  std::atomic<bool>& requested_;
  const std::atomic<bool>& shut_;
  modbus_t* modbus_;
  modbus_mapping_t* tables_ = nullptr;
  std::vector<pending_force> forces_;
  uint8_t bits_[max_write_bits];
  uint16_t words_[max_write_registers];
};

}  // namespace

bool serve_modbus_client(modbus_context& context, int socket, uint64_t client, std::atomic<bool>& requested,
                         const std::atomic<bool>& shut) {
  client_session session(context, socket, client, requested, shut);
  if (!session.ready()) return true;
  bool dropped = session.serve();
  if (context.release_on_disconnect) session.release_forces();
  return dropped;
}
