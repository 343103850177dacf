/*
 * Translates between sparkplug_payload and its protobuf bytes with nanopb. The metrics are a
 * callback field, so nanopb calls back into the functions here with a pointer to the payload's
 * vector, one to write its elements and one to append to it. Encoded bytes grow a std::string
 * through a custom stream.
 */
#include "sparkplug_codec.h"

#include <pb_decode.h>
#include <pb_encode.h>

namespace {

// For a callback field nanopb leaves the tag to the callback, so each metric is written as its own
// tag and length-prefixed submessage.
bool encode_metrics(pb_ostream_t* stream, const pb_field_t* field, void* const* arg) {
  for (const sparkplug_metric& m : *static_cast<const std::vector<sparkplug_metric>*>(*arg))
    if (!pb_encode_tag_for_field(stream, field) || !pb_encode_submessage(stream, Payload_Metric_fields, &m))
      return false;
  return true;
}

// Runs once for each metric in the input; returning false aborts the whole decode, so one
// malformed metric rejects the payload.
bool decode_metric(pb_istream_t* stream, const pb_field_t*, void** arg) {
  sparkplug_metric m = Payload_Metric_init_zero;
  if (!pb_decode(stream, Payload_Metric_fields, &m)) return false;
  static_cast<std::vector<sparkplug_metric>*>(*arg)->push_back(m);
  return true;
}

bool write_to_string(pb_ostream_t* stream, const uint8_t* bytes, size_t count) {
  static_cast<std::string*>(stream->state)->append(reinterpret_cast<const char*>(bytes), count);
  return true;
}

}  // namespace

std::string encode_payload(const sparkplug_payload& payload) {
  Payload message = Payload_init_zero;
  message.has_timestamp = true;
  message.timestamp = payload.timestamp;
  // Without a seq the field is left out of the bytes, which differs from sending a seq of 0.
  message.has_seq = payload.seq.has_value();
  message.seq = payload.seq.value_or(0);
  message.metrics.funcs.encode = encode_metrics;
  message.metrics.arg = const_cast<std::vector<sparkplug_metric>*>(&payload.metrics);
  std::string bytes;
  pb_ostream_t stream = {write_to_string, &bytes, SIZE_MAX, 0, nullptr};
  pb_encode(&stream, Payload_fields, &message);  // cannot fail: the string takes any size
  return bytes;
}

std::optional<sparkplug_payload> decode_payload(std::string_view bytes) {
  sparkplug_payload payload;
  Payload message = Payload_init_zero;
  message.metrics.funcs.decode = decode_metric;
  message.metrics.arg = &payload.metrics;
  pb_istream_t stream = pb_istream_from_buffer(reinterpret_cast<const pb_byte_t*>(bytes.data()), bytes.size());
  if (!pb_decode(&stream, Payload_fields, &message)) return std::nullopt;
  payload.timestamp = message.timestamp;
  if (message.has_seq) payload.seq = message.seq;
  return payload;
}
