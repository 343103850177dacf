/*
 * Builds an SVG document as one string from the rows of a trace. The lane heights are summed first
 * to size the page, then the grid, the lanes and the trigger line are appended to a shared canvas,
 * and what is appended later paints over what came before. The canvas maps time to x for all of
 * them, while each lane scales its own values to y. Cells stay text: they are parsed to place a
 * value, but compared as text to find changes.
 */
#include "timing_diagram.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace {

constexpr double label_width = 190, plot_width = 1000, right_margin = 30;
constexpr double title_height = 40, axis_height = 40, bool_lane = 44, value_lane = 60, lane_pad = 8;
constexpr double min_label_gap = 56;      // px between value labels in a lane
constexpr double value_char_width = 6.5;  // px, about, at the labels' 11 px

// Works byte by byte, so UTF-8 sequences pass through unchanged. Names, titles, trigger conditions
// and value labels must go through here, or a condition such as "a < b" would break the markup.
std::string escape(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '&')
      out += "&amp;";
    else if (c == '<')
      out += "&lt;";
    else if (c == '>')
      out += "&gt;";
    else if (c == '"')
      out += "&quot;";
    else
      out += c;
  }
  return out;
}

// The whole cell must parse: "2.5" gives 2.5, while an empty cell, a quoted string or "12abc"
// gives nothing.
std::optional<double> number(const std::string& cell) {
  if (cell.empty() || cell.front() == '"') return std::nullopt;
  char* end = nullptr;
  double v = std::strtod(cell.c_str(), &end);
  if (end != cell.c_str() + cell.size()) return std::nullopt;
  return v;
}

// A known type decides alone. Without one, a lane counts as logic when its cells are all "0" or
// "1", so an untyped counter that never passes 1 is drawn as logic too.
bool is_logic(const plot_lane& lane) {
  if (lane.type) return *lane.type == iec_type::BOOL;
  return std::all_of(lane.cells.begin(), lane.cells.end(), [](const std::string& c) { return c == "0" || c == "1"; });
}

// A value as its type shows it: 16#FFFF for bit strings, T#2s500ms for a TIME.
std::string value_label(const plot_lane& lane, const std::string& cell) {
  std::optional<double> v = number(cell);
  if (!v || !lane.type) return cell;
  switch (*lane.type) {
    case iec_type::BYTE:
    case iec_type::WORD:
    case iec_type::DWORD:
    case iec_type::LWORD: return fmt::format("16#{:X}", static_cast<uint64_t>(*v));
    // Scaled by 1e9 and rounded to a whole number: a cell of 2.5 is passed on as 2500000000.
    case iec_type::TIME: return format_duration(std::llround(*v * 1e9));
    default: return cell;
  }
}

// The smallest 1, 2, 5 or 10 times a power of ten that splits the span into at most about ten
// steps. A span of 37 gives raw 3.7 and power 1, so the step is 5. The span must be above zero for
// the logarithm.
double nice_step(double span) {
  double raw = span / 10, power = std::pow(10.0, std::floor(std::log10(raw)));
  for (double m : {1.0, 2.0, 5.0, 10.0})
    if (m * power >= raw) return m * power;
  return 10 * power;
}

struct canvas {
  std::string svg;
  double t0, t1;
  // t0 lands at 190 and t1 at 1190; a trace with a single instant puts everything at the left edge
  // instead of dividing by zero.
  double x(double t) const { return label_width + (t1 > t0 ? (t - t0) / (t1 - t0) : 0) * plot_width; }
};

// Once there are times, the lane needs at least one cell and no more cells than times, since both
// are read by the same index.
void draw_lane(canvas& c, const plot_lane& lane, const std::vector<double>& time_s, double top, double height) {
  bool forced = !lane.forced.empty();
  if (forced)
    c.svg += fmt::format(R"(<rect x="0" y="{}" width="{}" height="{}" fill="#fdecea"/>)"
                         "\n",
                         top, label_width + plot_width + right_margin, height);
  c.svg += fmt::format(R"(<text x="10" y="{}" class="name{}">{}</text>)"
                       "\n",
                       top + height / 2 - (forced ? 4 : -4), forced ? " forced" : "", escape(lane.name));
  if (forced)
    c.svg += fmt::format(R"(<text x="10" y="{}" class="forced">forced {}</text>)"
                         "\n",
                         top + height / 2 + 12, escape(lane.forced));
  c.svg += fmt::format(R"(<line x1="{0}" y1="{1}" x2="{2}" y2="{1}" class="lane"/>)"
                       "\n",
                       label_width, top + height, label_width + plot_width);
  if (time_s.empty()) return;
  double high = top + lane_pad, low = top + height - lane_pad;
  bool logic = is_logic(lane);
  std::vector<std::optional<double>> values;
  for (const std::string& cell : lane.cells) values.push_back(number(cell));
  // Logic lanes keep the fixed range 0 to 1, so a signal that never changes still shows as high or
  // low.
  double lo = 0, hi = 1;
  if (!logic) {
    lo = HUGE_VAL, hi = -HUGE_VAL;
    for (auto& v : values)
      if (v) lo = std::min(lo, *v), hi = std::max(hi, *v);
    // Without a numeric cell lo stays above hi, and the range falls back to 0 to 1.
    if (!(lo <= hi)) lo = 0, hi = 1;
  }
  // SVG's y grows downwards, hence the subtraction from low. With high 48, low 92 and a range of 0
  // to 10, the value 5 lands at 70. Unparsed cells and constant value lanes go to the middle.
  auto y = [&](const std::optional<double>& v) {
    if (!v) return (high + low) / 2;
    if (hi == lo) return (high + low) / 2;
    return low - (*v - lo) / (hi - lo) * (low - high);
  };
  std::string path = fmt::format("M{:.1f},{:.1f}", c.x(time_s[0]), y(values[0]));
  std::string labels;
  double last_label_x = -1e9;
  for (size_t i = 0; i < values.size(); ++i) {
    bool changed = i == 0 || lane.cells[i] != lane.cells[i - 1];
    if (!changed) continue;
    double x = c.x(time_s[i]);
    // Runs level at the old value up to the change, then straight to the new one, which gives
    // steps rather than slopes.
    if (i > 0) path += fmt::format(" H{:.1f} V{:.1f}", x, y(values[i]));
    // A change less than 56 px after the last labelled one is still drawn, but gets no label.
    if (!logic && x - last_label_x >= min_label_gap) {
      std::string text = value_label(lane, lane.cells[i]);
      // A label that would run past the right edge ends at it instead.
      double right = label_width + plot_width + right_margin - 2;
      // The limit is 1218: ten characters take about 65 px, so a label for x = 1160 would reach
      // 1228 and is anchored by its end instead.
      bool at_edge = x + 3 + static_cast<double>(text.size()) * value_char_width > right;
      labels += fmt::format(R"(<text x="{:.1f}" y="{:.1f}" class="value"{}>{}</text>)"
                            "\n",
                            at_edge ? right : x + 3, std::max(y(values[i]) - 3, top + 11),
                            at_edge ? R"( text-anchor="end")" : "", escape(text));
      last_label_x = x;
    }
  }
  path += fmt::format(" H{:.1f}", c.x(time_s.back()));
  c.svg += fmt::format(R"(<path d="{}" class="{}"/>)"
                       "\n",
                       path, logic ? "logic" : "steps");
  if (logic)  // the level it starts at, left of the lane, as the value lanes show theirs
    c.svg += fmt::format(R"(<text x="{:.1f}" y="{:.1f}" class="level">{}</text>)"
                         "\n",
                         label_width - 4, y(values[0]) + 4, values[0] == 1.0 ? "TRUE" : "FALSE");
  c.svg += labels;
}

void draw_trigger(canvas& c, const plot_data& data, double top, double bottom) {
  if (!data.trigger_time_s) return;
  double x = c.x(*data.trigger_time_s);
  c.svg += fmt::format(R"(<line x1="{0:.1f}" y1="{1}" x2="{0:.1f}" y2="{2}" class="trigger"/>)"
                       "\n",
                       x, top, bottom);
  bool right_half = x > label_width + plot_width / 2;
  c.svg += fmt::format(R"(<text x="{:.1f}" y="{}" class="trigger"{}>trigger {}</text>)"
                       "\n",
                       right_half ? x - 4 : x + 4, top + 10, right_half ? R"( text-anchor="end")" : "",
                       escape(data.trigger));
}

void draw_axis(canvas& c, double top, double bottom) {
  // The minimum span keeps nice_step away from the logarithm of zero.
  double step = nice_step(std::max(c.t1 - c.t0, 1e-3));
  // Starts at the first multiple of the step inside the range; the small tolerance keeps rounding
  // in the repeated addition from dropping the last line.
  for (double t = std::ceil(c.t0 / step) * step; t <= c.t1 + step * 1e-6; t += step) {
    double x = c.x(t);
    c.svg += fmt::format(R"(<line x1="{0:.1f}" y1="{1}" x2="{0:.1f}" y2="{2}" class="grid"/>)"
                         "\n",
                         x, top, bottom);
    c.svg += fmt::format(R"(<text x="{:.1f}" y="{}" class="axis">{:g}</text>)"
                         "\n",
                         x, bottom + 16, t);
  }
  c.svg += fmt::format(R"(<text x="{}" y="{}" class="axis">time / s</text>)"
                       "\n",
                       label_width + plot_width / 2, bottom + 34);
}

}  // namespace

std::string render_timing_diagram(const plot_data& data) {
  canvas c{"", data.time_s.empty() ? 0 : data.time_s.front(), data.time_s.empty() ? 1 : data.time_s.back()};
  double height = title_height;
  // Must choose heights as the drawing loop below does, or the lanes would not fill the page
  // exactly. Two logic lanes and one value lane give 40 + 88 + 60 = 188.
  for (const plot_lane& lane : data.lanes) height += is_logic(lane) ? bool_lane : value_lane;
  double total_height = height + axis_height;
  double width = label_width + plot_width + right_margin;
  c.svg = fmt::format(R"(<svg xmlns="http://www.w3.org/2000/svg" width="{0}" height="{1}" viewBox="0 0 {0} {1}">)"
                      "\n",
                      width, total_height);
  c.svg +=
      "<style>text{font-family:sans-serif;font-size:12px}.name{font-weight:bold}.forced{fill:#b3261e}"
      ".name.forced{fill:#b3261e}.level{font-size:10px;fill:#666;text-anchor:end}.value{font-size:11px;fill:#333}.axis{"
      "text-anchor:middle;fill:#444}"
      ".logic{fill:none;stroke:#1a5fb4;stroke-width:2}.steps{fill:none;stroke:#26a269;stroke-width:2}"
      ".grid{stroke:#ddd}.lane{stroke:#eee}line.trigger{stroke:#c01c28;stroke-dasharray:4 3}"
      "text.trigger{fill:#c01c28;font-size:11px}</style>\n";
  c.svg += fmt::format(R"(<rect width="{}" height="{}" fill="white"/>)"
                       "\n",
                       width, total_height);
  c.svg += fmt::format(R"(<text x="10" y="24" style="font-size:14px">{}</text>)"
                       "\n",
                       escape(data.title));
  draw_axis(c, title_height, height);
  double top = title_height;
  for (const plot_lane& lane : data.lanes) {
    double h = is_logic(lane) ? bool_lane : value_lane;
    draw_lane(c, lane, data.time_s, top, h);
    top += h;
  }
  draw_trigger(c, data, title_height, height);
  return c.svg + "</svg>\n";
}
