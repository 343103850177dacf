// plc-host plot --csv FILE -o OUT.svg|OUT.png|OUT.pdf: a timing diagram of a
// trace file, using its settings (FILE.json) for types, forced variables and
// the trigger.
#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>

#include "commands.h"
#include "host_error.h"
#include "host_os.h"
#include "timing_diagram.h"

namespace {

struct plot_settings {
  std::string csv, out;
};

// One CSV line into cells; quoted cells keep their quotes (a STRING's mark).
std::vector<std::string> split_cells(const std::string& line) {
  std::vector<std::string> cells(1);
  bool quoted = false;
  for (size_t i = 0; i < line.size(); ++i) {
    char c = line[i];
    if (c == '"') quoted = !quoted;
    if (c == ',' && !quoted)
      cells.emplace_back();
    else if (c != '\r')
      cells.back() += c;
  }
  return cells;
}

plot_data read_trace(const std::string& csv_path) {
  std::ifstream in(csv_path);
  if (!in) throw host_error("cannot read " + csv_path);
  std::string line;
  std::getline(in, line);
  std::vector<std::string> header = split_cells(line);
  // At least one variable column is required. An empty file fails here too, as its header is a
  // single empty cell.
  if (header.size() < 3 || header[0] != "tick" || header[1] != "time_s")
    throw host_error(csv_path + ": not a trace file (expected the header tick,time_s,NAME...)");
  plot_data data;
  data.title = std::filesystem::path(csv_path).filename().string();
  // Lane i - 2 belongs to column i; type and force stay unset until read_settings finds the
  // variable's name.
  for (size_t i = 2; i < header.size(); ++i) data.lanes.push_back({header[i], std::nullopt, "", {}});
  for (size_t number = 2; std::getline(in, line); ++number) {
    if (line.empty()) continue;
    std::vector<std::string> cells = split_cells(line);
    // Equal cell counts keep each lane as long as ticks and time_s, which share one index per row.
    if (cells.size() != header.size())
      throw host_error(fmt::format("{}:{}: expected {} cells", csv_path, number, header.size()));
    data.ticks.push_back(static_cast<uint32_t>(std::strtoul(cells[0].c_str(), nullptr, 10)));
    data.time_s.push_back(std::strtod(cells[1].c_str(), nullptr));
    for (size_t i = 2; i < cells.size(); ++i) data.lanes[i - 2].cells.push_back(cells[i]);
  }
  return data;
}

// Types and forces from the settings beside the CSV, when they are there.
void read_settings(const std::string& json_path, plot_data& data) {
  std::ifstream in(json_path);
  // A missing settings file is no error: the trace is drawn without types, forces or trigger.
  if (!in) return;
  // The false turns off parse exceptions; bad JSON comes back as a discarded value and is reported
  // as a host_error with the path.
  nlohmann::json doc = nlohmann::json::parse(in, nullptr, false);
  if (doc.is_discarded()) throw host_error(json_path + ": not valid JSON");
  for (const auto& v : doc.value("variables", nlohmann::json::array())) {
    // Matches by name and goes through all lanes, so columns with the same name each get the type
    // and force. A variable without a column is skipped.
    for (plot_lane& lane : data.lanes) {
      if (lane.name != v.value("name", "")) continue;
      lane.type = iec_type_from_name(v.value("type", ""));
      if (v.contains("forced") && v["forced"].is_string()) lane.forced = v["forced"].get<std::string>();
    }
  }
  if (const auto trigger = doc.find("trigger"); trigger != doc.end() && trigger->is_object()) {
    data.trigger = trigger->value("condition", "");
    const auto tick = trigger->find("tick");
    // Turns the trigger's tick into a time by finding its row: with ticks 100, 101, 102 at 0,
    // 0.01, 0.02 s, tick 101 gives 0.01. Without such a row trigger_time_s is left as it was.
    for (size_t i = 0; tick != trigger->end() && tick->is_number() && i < data.ticks.size(); ++i)
      if (data.ticks[i] == tick->get<uint32_t>()) data.trigger_time_s = data.time_s[i];
  }
  data.title += fmt::format("   started {}   PLC_ID {}", doc.value("started", "?"), doc.value("plc_id", "?"));
  if (doc.value("gaps", 0) > 0) data.title += fmt::format("   {} gaps in tick", doc.value("gaps", 0));
}

void write_file(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
  // Closing flushes the rest of the buffer, so the check that follows also catches a disk that
  // fills up at the last moment.
  out.close();
  if (!out) throw host_error("cannot write " + path);
}

int plot(const plot_settings& s) {
  std::string extension = std::filesystem::path(s.out).extension().string();
  // The output name and the converter are checked before the trace is read, so a wrong extension
  // or a missing program fails before any work. The comparison is case-sensitive: ".SVG" is
  // refused.
  if (extension != ".svg" && extension != ".png" && extension != ".pdf")
    throw usage_error("-o " + s.out + ": expected a .svg, .png or .pdf file");
  std::string converter;
  if (extension != ".svg") {
    converter = host_os::find_program("rsvg-convert");
    if (converter.empty())
      throw host_error(
          fmt::format("{} needs rsvg-convert (Debian package librsvg2-bin), which is not installed; "
                      "write an .svg",
                      extension == ".png" ? "PNG" : "PDF"));
  }
  plot_data data = read_trace(s.csv);
  if (data.time_s.empty()) throw host_error(s.csv + " holds no rows to plot");
  // The suffix is appended, not swapped: gap.csv has its settings in gap.csv.json.
  read_settings(s.csv + ".json", data);
  std::string svg = render_timing_diagram(data);
  if (extension == ".svg") {
    write_file(s.out, svg);
  } else {
    // For gap.png the intermediate file is gap.png.svg, beside the output, so a gap.svg already
    // there is not overwritten.
    std::string svg_path = s.out + ".svg";
    write_file(svg_path, svg);
    int status = host_os::run_program(converter, {"-f", extension.substr(1), "-o", s.out, svg_path});
    // Removed before the status is looked at, so a failed conversion does not leave the
    // intermediate file behind.
    std::filesystem::remove(svg_path);
    if (status != 0) throw host_error(fmt::format("rsvg-convert failed (status {})", status));
  }
  auto plural = [](size_t n) { return n == 1 ? "" : "s"; };
  fmt::print("wrote {} ({} lane{}, {} row{})\n", s.out, data.lanes.size(), plural(data.lanes.size()),
             data.time_s.size(), plural(data.time_s.size()));
  return 0;
}

}  // namespace

void add_plot_command(CLI::App& app, int& status) {
  // Shared with the callback, because the options write into it during parsing, after this
  // function has returned.
  auto settings = std::make_shared<plot_settings>();
  CLI::App* command = app.add_subcommand("plot", "draw a timing diagram of a trace file as SVG or PNG");
  command->add_option("--csv", settings->csv, "the trace file (written by plc-host trace)")->required();
  command->add_option("-o,--output", settings->out, "OUT.svg, or OUT.png or OUT.pdf (need rsvg-convert)")->required();
  command->footer("example: plc-host plot --csv gap.csv -o gap.svg");
  command->callback([settings, &status] { status = plot(*settings); });
}
