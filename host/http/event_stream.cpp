// GET /api/stream: Server-Sent Events, one event per cycle with the tick,
// the time and the requested values. Events are written in batches, at most
// 50 writes a second. Each stream drains its own bounded trace queue: when
// the client reads too slowly the queue fills and the core drops traces for
// this stream alone (the client sees a gap in tick); the cycle and the other
// streams never wait for it.
#include <httplib.h>

#include <thread>

#include "host_error.h"
#include "http_server.h"
#include "json_views.h"
#include "web_context.h"

namespace {

using namespace std::chrono_literals;

constexpr size_t stream_queue_traces = 1024;
constexpr auto batch_interval = 20ms;
constexpr auto keepalive_interval = 15s;

// Holds one of the web context's stream places while it lives.
struct stream_state {
  stream_state(web_context& w, std::vector<named_variable> n)
      : web(w), names(std::move(n)), queue(w.core.subscribe_traces(stream_queue_traces)) {}
  ~stream_state() { --web.streams; }
  stream_state(const stream_state&) = delete;
  stream_state& operator=(const stream_state&) = delete;

  web_context& web;
  std::vector<named_variable> names;
  std::shared_ptr<trace_queue> queue;
  std::chrono::steady_clock::time_point last_write = std::chrono::steady_clock::now();

  // The events that arrived since the last batch, waiting briefly for one.
  std::string next_batch() {
    std::string batch;
    auto wait_until = last_write + batch_interval;
    if (auto first = queue->next(100ms)) {
      std::this_thread::sleep_until(wait_until);
      append(batch, **first);
      while (auto more = queue->try_next()) append(batch, **more);
    }
    return batch;
  }
  void append(std::string& batch, const plc_trace& trace) {
    batch += "data: ";
    batch += trace_event_json(trace, names).dump();
    batch += "\n\n";
  }
};

bool write_batch(stream_state& stream, httplib::DataSink& sink) {
  if (stream.web.stopping || stream.queue->closed()) {
    sink.done();
    return true;
  }
  std::string batch = stream.next_batch();
  auto now = std::chrono::steady_clock::now();
  if (batch.empty() && now - stream.last_write < keepalive_interval) return true;
  if (batch.empty()) batch = ": keepalive\n\n";
  stream.last_write = now;
  return sink.write(batch.data(), batch.size());
}

}  // namespace

void add_stream_route(httplib::Server& server, web_context& web) {
  server.Get(exact_path("/api/stream"), [&web](const httplib::Request& request, httplib::Response& response) {
    std::vector<named_variable> names;
    try {
      names = requested_names(web, request);
      trace_them(web, names);
    } catch (const host_error& e) {
      send_error(response, e.exit_code == 2 ? 400 : 500, e.what());
      return;
    }
    if (++web.streams > http_server::max_streams) {
      --web.streams;
      send_error(response, 503, "too many streams open; close one and try again");
      return;
    }
    auto stream = std::make_shared<stream_state>(web, std::move(names));
    response.set_header("X-Accel-Buffering", "no");
    response.set_chunked_content_provider(
        "text/event-stream", [stream](size_t, httplib::DataSink& sink) { return write_batch(*stream, sink); });
  });
}
