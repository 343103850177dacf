// Sparkplug B payloads to bytes and back, through nanopb and the message
// definitions of sparkplug_b.proto. A metric is nanopb's struct.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sparkplug_b.pb.h"

using sparkplug_metric = Payload_Metric;

struct sparkplug_payload {
  uint64_t timestamp = 0;
  std::optional<uint64_t> seq;
  std::vector<sparkplug_metric> metrics;
};

std::string encode_payload(const sparkplug_payload& payload);
// nullopt for bytes that are not a payload (or hold a string too long for
// a metric).
std::optional<sparkplug_payload> decode_payload(std::string_view bytes);
