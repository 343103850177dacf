// plc-host end to end: the real program on the real library (and on a test
// library with Python blocks), as a user runs it.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "busy_port.h"
#include "host_os.h"
#include "host_program.h"
#include "host_services.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The build passes the path in as a macro. The Python tests load PLC_PYTHON_APP_LIBRARY instead.
const std::string library = PLC_LIBRARY_PATH;
// Looked for in the output of a run that finds no valid retain file, and required to be absent
// once a later run restores the saved one.
const char* const retain_warning = "RETAIN memory invalid - defaults used";

// Takes the arguments by value, so a caller's table row stays as it was, and hands the child an
// absolute path. Tests that leave out the name share the folder "state" and thus its retain file;
// a test that depends on what the folder holds names its own or clears it first.
std::vector<std::string> with_state(std::vector<std::string> args, const std::string& state = "state") {
  args.push_back("--state-dir");
  args.push_back((fs::current_path() / state).string());
  return args;
}

// A trace file as plain text cells. Values are compared as strings or converted where they are
// used, so a WORD at its maximum is the text "65535" here.
struct csv_table {
  std::vector<std::string> header;
  std::vector<std::vector<std::string>> rows;
  size_t column(const std::string& name) const {
    for (size_t i = 0; i < header.size(); ++i)
      if (header[i] == name) return i;
    // This marks the test as failed but does not leave the function, so a missing name yields
    // index 0 and the caller goes on with the first column.
    ADD_FAILURE() << "no column " << name;
    return 0;
  }
};

// Splits at each comma with no regard for quotes, which is enough for the tick, number and time
// columns read here. A file that cannot be opened gives an empty header and no rows, so callers
// check the row count before they index.
csv_table read_csv(const std::string& path) {
  csv_table t;
  std::ifstream in(path);
  std::string line;
  auto split = [](const std::string& l) {
    // Starting with one empty cell keeps empty fields in place: "a,,b" gives three cells, "a,"
    // gives two, and an empty line gives one empty cell.
    std::vector<std::string> cells(1);
    for (char c : l) {
      if (c == ',')
        cells.emplace_back();
      else
        cells.back().push_back(c);
    }
    return cells;
  };
  if (std::getline(in, line)) t.header = split(line);
  while (std::getline(in, line)) t.rows.push_back(split(line));
  return t;
}

// The count includes both ends: a run from tick 5 to tick 7 has first 5 and ticks 3.
struct tick_run {
  unsigned long first, ticks;  // first tick, ticks from the first to the last row of the run
};

// Runs of successive rows in which a column holds `value`, measured in
// ticks, so that a trace the reader missed (a gap in tick) does not shorten
// a run.
std::vector<tick_run> runs_of(const csv_table& t, const std::string& name, const std::string& value) {
  // The named column is looked up once, while the tick is taken from the first cell of each row by
  // its position.
  size_t c = t.column(name);
  std::vector<tick_run> runs;
  bool in_run = false;
  for (const auto& row : t.rows) {
    unsigned long tick = std::stoul(row[0]);
    if (row[c] != value) {
      // Just a row with another value ends a run; a jump in the tick does not. Rows at ticks 10,
      // 11 and 14 that hold the value, followed by a different one at 15, give the single run {10,
      // 5}.
      in_run = false;
      continue;
    }
    // The length 0 is a placeholder: the next line sets it to 1 for the first row of a run and
    // stretches it with each further row.
    if (!in_run) runs.push_back({tick, 0});
    runs.back().ticks = tick - runs.back().first + 1;
    in_run = true;
  }
  return runs;
}

// Ticks that no row holds; on a loaded machine the reader may miss a few.
size_t missing_ticks(const csv_table& t) {
  size_t missing = 0;
  // Starts at the second row because each row is compared with the one before it. A table with no
  // rows or one row has nothing missing.
  for (size_t i = 1; i < t.rows.size(); ++i) {
    unsigned long tick = std::stoul(t.rows[i][0]), before = std::stoul(t.rows[i - 1][0]);
    EXPECT_GT(tick, before) << "a tick repeated or went back at row " << i;
    // Ticks 4 and then 7 add 2, for 5 and 6. The condition keeps the unsigned subtraction from
    // wrapping when a tick repeats, a case the check above has already reported.
    if (tick > before) missing += tick - before - 1;
  }
  return missing;
}

TEST(PlcHostVars, ListsEveryRowWithTypeAndRetainedMark) {
  program_result r = run_host({"vars", "--library", library});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::vector<std::string> lines = lines_of(r.out);
  // An ASSERT, because the next line indexes into the list. The number belongs to this library's
  // variable table and has to follow it when variables are added or removed.
  ASSERT_EQ(lines.size(), 130u);
  EXPECT_EQ(lines[2].substr(0, 30), "   2  RES0.INSTANCE0.OUT_GAP  ");
  size_t retained = 0;
  // The bool counts as 0 or 1, so the sum is the number of lines that end in the mark.
  for (const std::string& l : lines) retained += l.ends_with("  retained");
  EXPECT_EQ(retained, 3u);
  const std::string out_rows =
      "   1  RES0.INSTANCE0.OUT_T    WORD\n   2  RES0.INSTANCE0.OUT_GAP  WORD\n   3  RES0.INSTANCE0.OUT_F    WORD\n";
  // The glob narrows the listing but the rows keep their index from the full table, which is what
  // the expected text pins down.
  r = run_host({"vars", "--library", library, "OUT_*"});
  EXPECT_EQ(r.out, out_rows);
  // Without --library: the library beside the program.
  r = run_host({"vars", "OUT_*"});
  EXPECT_EQ(r.out, out_rows) << r.err;
}

TEST(PlcHostVersion, PrintsTheBuildsVersion) {
  program_result r = run_host({"--version"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // PLC_VERSION has to be a string literal, since it is joined with its neighbours at compile
  // time.
  EXPECT_EQ(r.out, "plc-host " PLC_VERSION "\n");
}

// One failing command line. In the tables below, exit code 2 stands for a bad option, name or
// value, and 1 for a library, init file or port that fails. The message part is searched for in
// the single line expected on standard error.
struct bad_input_case {
  std::vector<std::string> args;
  int exit_code;
  std::string message_part;
};

TEST(PlcHostErrors, BadInputGivesOneLineAndTheRightCodeAndStartsNothing) {
  // The temporary stream is closed at the end of the statement, so the file is complete before a
  // child process tries to load it.
  std::ofstream("not_a_library.so") << "hello\n";
  const fs::path foreign = foreign_library();
  const std::string lib = "--library=" + library;
  std::vector<bad_input_case> cases = {
      {{"run", lib, "--watch", "NO_SUCH_NAME"}, 2, "unknown variable NO_SUCH_NAME"},
      {{"run", lib, "--watch", "OUT_GAPP"}, 2, "close matches: RES0.INSTANCE0.OUT_GAP"},
      {{"run", lib, "--watch", "PT"}, 2, "PT is ambiguous: RES0.INSTANCE0.TOF0.PT, RES0.INSTANCE0.TOF1.PT"},
      {{"run", lib, "--force", "OUT_GAP=16#1FFFF"}, 2, "OUT_GAP: 16#1FFFF is out of range for a WORD"},
      {{"run", lib, "--force", "TOF1.PT=T#1.5x"}, 2, "TOF1.PT: T#1.5x is not valid; expected a TIME"},
      {{"run", lib, "--force", "TOF1.PT=TRUE"}, 2, "TOF1.PT: TRUE is not valid; expected a TIME"},
      {{"run", lib, "--force", "OUT_GAP"}, 2, "OUT_GAP: expected NAME=VALUE"},
      {{"run", lib, "--for", "9x"}, 2, "--for 9x"},
      {{"run", lib, "--id", "XYZ"}, 2, "--id XYZ"},
      {{"run", lib, "--bogus"}, 2, "--bogus"},
      {{"bogus"}, 2, "unknown command bogus"},
      {{"trace", lib}, 2, "--csv"},
      {{"trace", lib, "--csv", "x.csv", "--trigger", "OUT_GAP sideways"}, 2, "--trigger 'OUT_GAP sideways'"},
      {{"trace", lib, "--csv", "x.csv", "--pre", "3"}, 2, "--pre"},
      {{"run", "--library", "missing.so"}, 1, "PLC library not found: "},
      {{"run", "--library", "not_a_library.so"}, 1, "cannot load "},
  };
  // This row needs a library that exists but lacks the expected export, so it joins the table just
  // when that file is there.
  if (fs::exists(foreign)) cases.push_back({{"run", "--library", foreign.string()}, 1, "does not export PLC_ID"});
  for (const bad_input_case& c : cases) {
    std::string shown;
    for (const std::string& a : c.args) shown += a + " ";
    SCOPED_TRACE(shown);
    // The folder name works as a detector: a PLC that starts would create its state folder, so the
    // folder must still be missing after each row. A test that created it in the same directory
    // would break this check.
    program_result r = run_host(with_state(c.args, "never_made"));
    EXPECT_EQ(r.exit_code, c.exit_code);
    EXPECT_EQ(r.out, "");
    std::vector<std::string> lines = lines_of(r.err);
    // Stops the whole test at the first row with no line or several, because lines[0] is read
    // next.
    ASSERT_EQ(lines.size(), 1u) << r.err;
    EXPECT_NE(lines[0].find(c.message_part), std::string::npos) << lines[0];
    EXPECT_FALSE(fs::exists("never_made")) << "the PLC was started";
  }
}

// The last line of a piped run that starts with `prefix`.
std::string last_line_starting(const std::string& out, const std::string& prefix) {
  // Later matches overwrite earlier ones. With no match the result is an empty string, in which a
  // search for a non-empty part fails, so callers need no separate check.
  std::string found;
  for (const std::string& l : lines_of(out))
    if (l.starts_with(prefix)) found = l;
  return found;
}

// Several items after one flag, comma lists, and the shared options before
// the command: each row a short run and a part of the line it must print.
TEST(PlcHostCommandLine, ListsAfterOneFlagAndSharedOptionsBeforeTheCommand) {
  const std::string lib = "--library=" + library;
  const std::string state = (fs::current_path() / "line_state").string();
  // The last output line that begins with line_prefix must contain part. Two rows with the same
  // arguments check two parts of the same line, for instance that both watched names appear after
  // a single flag.
  struct row {
    std::vector<std::string> args;
    std::string line_prefix, part;
  } rows[] = {
      {{"run", lib, "--for", "0.3s", "--watch", "OUT_GAP", "TOF1.ET", "--state-dir", state}, "tick=", " OUT_GAP=16#"},
      {{"run", lib, "--for", "0.3s", "--watch", "OUT_GAP", "TOF1.ET", "--state-dir", state}, "tick=", " TOF1.ET=T#"},
      {{"run", lib, "--for", "0.3s", "--watch", "OUT_GAP,TOF1.ET", "--state-dir", state}, "tick=", " TOF1.ET=T#"},
      {{"run", lib, "--for", "0.3s", "--watch", "OUT_GAP, TOF1.ET", "--state-dir", state}, "tick=", " TOF1.ET=T#"},
      {{"run", lib, "--for", "0.3s", "--watch", "OUT_GAP", "--force", "OUT_GAP=16#1234", "TOF1.PT=T#2s", "--state-dir",
        state},
       "stopped after",
       "forced: OUT_GAP=16#1234, TOF1.PT=T#2s"},
      {{"run", lib, "--for", "0.3s", "--watch", "OUT_GAP", "--force", "OUT_GAP=16#1234,TOF1.PT=T#2s", "--state-dir",
        state},
       "stopped after",
       "forced: OUT_GAP=16#1234, TOF1.PT=T#2s"},
      {{"--state-dir", state, "run", lib, "--for", "0.3s", "--watch", "OUT_GAP"}, "stopped after", " cycles, "},
      {{"--state-dir=" + state, lib, "run", "--for", "0.3s", "--watch", "OUT_GAP"}, "stopped after", " cycles, "},
      {{lib, "vars", "OUT_GAP"}, "   2  ", "RES0.INSTANCE0.OUT_GAP"},
      {{lib, "modbus-map", "OUT_GAP", "SELECT", "--csv"}, "4,input_register,", "RES0.INSTANCE0.OUT_GAP"},
      {{lib, "modbus-map", "OUT_*", "--csv"}, "6,holding_register,", "RES0.INSTANCE0.OUT_F"},
      {{"serve", lib, "--for", "0.5s", "--http", "127.0.0.1:0", "--force", "OUT_GAP=1", "--state-dir", state},
       "stopped after",
       " cycles, lateness mean "},
      {{"serve", lib, "--for", "0.5s", "--http", "127.0.0.1:0", "--force", "OUT_GAP=1", "--state-dir", state},
       "stopped after",
       "forced: OUT_GAP=16#1"},
  };
  for (const row& r : rows) {
    // Rows that ask for a service which is not tested in this setup are passed over, and the rest
    // of the table still runs.
    if (!services_tested(r.args)) continue;
    std::string shown;
    for (const std::string& a : r.args) shown += a + " ";
    SCOPED_TRACE(shown);
    program_result result = run_host(r.args);
    ASSERT_EQ(result.exit_code, 0) << result.err;
    std::string line = last_line_starting(result.out, r.line_prefix);
    EXPECT_NE(line.find(r.part), std::string::npos) << result.out;
  }
  // The rows share this folder, so a retain file in it shows that the option reached a run that
  // started the PLC.
  EXPECT_TRUE(fs::exists(fs::path(state) / "retain_buffer_file"));
  // The check that follows needs the Modbus service; without it the test ends here with the
  // results of the table.
  if (!service_tested("modbus")) return;
  // The second name after one flag is read as a name too.
  program_result r = run_host(
      with_state({"run", lib, "--modbus", "127.0.0.1:0", "--modbus-writable", "OUT_GAP", "NO_SUCH", "--for", "0.3s"},
                 "never_made"));
  // The error names the second item, so it was taken as another writable variable and not as a
  // stray argument.
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_NE(r.err.find("unknown variable NO_SUCH"), std::string::npos) << r.err;
}

// Bare plc-host is a usage error, like a wrong word: the usage, exit 2.
TEST(PlcHostCommandLine, BarePlcHostPrintsTheUsageWithTheCommands) {
  // The usage goes to standard error and standard output stays empty, so a program reading the
  // pipe does not take the usage for data.
  program_result r = run_host({});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.out, "");
  for (const char* part : {"Usage: plc-host", "vars ", "run ", "trace ", "plot ", "modbus-map ", "serve ", "ctl ",
                           "--version", "example: plc-host "})
    EXPECT_NE(r.err.find(part), std::string::npos) << part << " in:\n" << r.err;
}

// Every command's help: every option it takes and an example line.
TEST(PlcHostCommandLine, EveryCommandsHelpListsItsOptionsAndAnExample) {
  // Options that run, serve and trace have in common. The service options in the next list are
  // expected of run and serve alone.
  const std::vector<std::string> plc = {"--library", "--id",    "--state-dir",   "--for",
                                        "--watch",   "--force", "--rt-priority", "--rt-allow-cpu-idle"};
  const std::vector<std::string> services = {"--python-init",
                                             "--modbus",
                                             "--modbus-word-order",
                                             "--modbus-writable",
                                             "--modbus-release-on-disconnect",
                                             "--http",
                                             "--token-file",
                                             "--mqtt",
                                             "--mqtt-publish",
                                             "--mqtt-writable",
                                             "--opcua",
                                             "--opcua-writable",
                                             "--opcua-users"};
  // The first list is taken by value and extended, so plc remains unchanged and can be the base of
  // three rows.
  auto joined = [](std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  // Keys are command words separated by one blank, and the loop below turns them back into
  // arguments. The values are the words that the help of that command must list as entries; an
  // empty list still checks the exit code and the example line.
  const std::map<std::string, std::vector<std::string>> options = {
      {"vars", {"--library", "--id", "--state-dir", "GLOB"}},
      {"run", joined(plc, services)},
      {"serve", joined(plc, services)},
      {"trace", joined(plc, {"--csv", "--trigger", "--pre", "--post"})},
      {"plot", {"--csv", "--output"}},
      {"modbus-map", {"--library", "--id", "--state-dir", "--modbus-word-order", "--csv", "NAMES"}},
      {"ctl", {"--url", "--token-file", "--state-dir", "status", "stats", "force", "release", "logs", "values"}},
      {"opcua-info", {"--opcua", "--state-dir"}},
      {"opcua-user", {"add"}},
      {"opcua-user add", {"NAME", "--users", "--state-dir", "--read-only"}},
      {"ctl status", {}},
      {"ctl stats", {}},
      {"ctl force", {"assignments"}},
      {"ctl release", {"names", "--all"}},
      {"ctl logs", {"--level", "--since"}},
      {"ctl values", {"names"}},
  };
  // The commands the usage lists are the table's.
  std::string usage = run_host({"--help"}).out;
  // Reading starts at the heading, so indented option lines above it are not mistaken for
  // commands.
  std::string commands = usage.substr(usage.find("Subcommands:"));
  for (const std::string& l : lines_of(commands))
    if (l.starts_with("  ")) {
      // The name runs from the third character to the next blank. In "  vars  text" the blank is
      // at index 6, so the length is 6 - 2 = 4 and the name is "vars".
      std::string name = l.substr(2, l.find(' ', 2) - 2);
      // This direction finds a command that was added without a row here. The loop below covers
      // the other direction by running each row's command.
      EXPECT_TRUE(options.count(name)) << "no row for " << name;
    }
  for (const auto& [command, flags] : options) {
    SCOPED_TRACE(command);
    std::vector<std::string> args;
    for (size_t from = 0; from < command.size();) {
      // The minimum turns "not found" into the end of the text, so the last word is taken too. For
      // "ctl force" the first blank is at 3 and gives "ctl"; the second search gives 9 and
      // "force", and from becomes 10, which ends the loop.
      size_t space = std::min(command.find(' ', from), command.size());
      args.push_back(command.substr(from, space - from));
      from = space + 1;
    }
    args.push_back("--help");
    program_result r = run_host(args);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // The flag must stand after two blanks or a comma and before a blank. Without the blank behind
    // it, --modbus would already be found in --modbus-word-order.
    for (const std::string& flag : flags)
      EXPECT_TRUE(r.out.find("  " + flag + " ") != std::string::npos ||
                  r.out.find("," + flag + " ") != std::string::npos)
          << flag;
    // The added blank lets the last word of the example match a search for the word between two
    // blanks. If there is no example line, the result is just that blank, which the check after
    // the loop rejects.
    std::string example = last_line_starting(r.out, "example: plc-host " + args[0] + " ") + " ";
    // Skips the first argument, which is part of the prefix already, and the last, which is
    // --help. For "ctl force" that leaves "force".
    for (size_t word = 1; word + 1 < args.size(); ++word)
      EXPECT_NE(example.find(" " + args[word] + " "), std::string::npos) << r.out;
    EXPECT_NE(example, " ") << r.out;
  }
}

// The retain files of a state folder, by name, with their bytes.
std::map<std::string, std::string> retain_files(const fs::path& folder) {
  // A file that does not exist gets no entry, so comparing two of these maps also shows a file
  // that was created or removed.
  std::map<std::string, std::string> files;
  for (const char* name : {"retain_buffer_file", "retain_buffer_file.bak"})
    if (fs::exists(folder / name)) {
      std::ifstream in(folder / name, std::ios::binary);
      std::stringstream bytes;
      bytes << in.rdbuf();
      files[name] = bytes.str();
    }
  return files;
}

// A run that fails on its input fails before the PLC starts: a start would
// replace this retain file (it is no save of this build) with a save.
TEST(PlcHostErrors, BadInputAtStartLeavesTheRetainFilesAlone) {
  std::ofstream("failing_init.py") << "raise RuntimeError('bad init')\n";
  // Python waits for a non-daemon thread when it shuts down, and this one sleeps for 1e9 seconds.
  // The row that uses it checks that a failed init still ends the program with its error.
  std::ofstream("threaded_failing_init.py") << "import threading, time\n"
                                               "threading.Thread(target=lambda: time.sleep(1e9)).start()\n"
                                               "raise RuntimeError('bad init')\n";
  // Has to outlive the loop below, as several rows expect that listening on its endpoint fails.
  busy_port busy;
  const std::string lib = "--library=" + library;
  std::vector<bad_input_case> cases = {
      {{"run", lib, "--python-init", "failing_init.py"}, 1, "RuntimeError: bad init"},
      {{"run", lib, "--python-init", "threaded_failing_init.py"}, 1, "RuntimeError: bad init"},
      {{"run", lib, "--http", busy.endpoint()}, 1, "cannot listen on " + busy.endpoint()},
      {{"serve", lib, "--http", busy.endpoint()}, 1, "cannot listen on " + busy.endpoint()},
      {{"run", lib, "--modbus", busy.endpoint()}, 1, "cannot serve Modbus TCP on " + busy.endpoint()},
      {{"serve", lib, "--http", "127.0.0.1:0", "--python-init", "failing_init.py"}, 1, "RuntimeError: bad init"},
      {{"serve", lib, "--http", "127.0.0.1:0", "--modbus", busy.endpoint()},
       1,
       "cannot serve Modbus TCP on " + busy.endpoint()},
      {{"run", lib, "--modbus", "127.0.0.1:0", "--modbus-writable", "NO_SUCH"}, 2, "unknown variable NO_SUCH"},
  };
  const fs::path state = fs::current_path() / "kept_state";
  for (const bad_input_case& c : cases) {
    if (!services_tested(c.args)) continue;
    std::string shown;
    for (const std::string& a : c.args) shown += a + " ";
    SCOPED_TRACE(shown);
    // Each row gets a fresh folder with the same file in it, so a row that did replace the file
    // cannot affect the next one.
    fs::remove_all(state);
    fs::create_directories(state);
    // The length is given because the text holds a zero byte, at which a plain C string would end:
    // 10 characters of text and 3 bytes make 13.
    std::ofstream(state / "retain_buffer_file", std::ios::binary) << std::string("not a save\0\x01\x02", 13);
    std::map<std::string, std::string> before = retain_files(state);
    program_result r = host_process(with_state(c.args, "kept_state")).wait(20);
    EXPECT_EQ(r.exit_code, c.exit_code);
    std::vector<std::string> lines = lines_of(r.err);
    ASSERT_EQ(lines.size(), 1u) << r.err;
    EXPECT_NE(lines[0].find(c.message_part), std::string::npos) << lines[0];
    // Compares names and bytes, so a rewritten main file and a newly made backup would both show.
    EXPECT_EQ(retain_files(state), before) << "the PLC was started";
  }
}

TEST(PlcHostTrace, NineSecondsHoldTheSequenceWithRealTiming) {
  program_result r = run_host(with_state({"trace", "--library", library, "--csv", "seq.csv", "--for", "9s", "--watch",
                                          "OUT_T", "--watch", "OUT_GAP", "--watch", "OUT_F"}));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  csv_table t = read_csv("seq.csv");
  // The watched columns follow tick and time_s in the order of the --watch options.
  ASSERT_EQ(t.header, (std::vector<std::string>{"tick", "time_s", "OUT_T", "OUT_GAP", "OUT_F"}));
  ASSERT_GT(t.rows.size(), 400u);
  // A few missed rows are tolerated because the run lengths below are measured in ticks and not in
  // rows.
  EXPECT_LT(missing_ticks(t), 20u);
  // The CSV holds a WORD in decimal, so 65535 is the value that the printed lines show as 16#FFFF.
  auto t_runs = runs_of(t, "OUT_T", "65535"), gap_runs = runs_of(t, "OUT_GAP", "65535"),
       f_runs = runs_of(t, "OUT_F", "65535");
  ASSERT_GE(t_runs.size(), 1u);
  ASSERT_GE(gap_runs.size(), 1u);
  EXPECT_LE(t_runs[0].first, 3u);
  EXPECT_NEAR(static_cast<double>(t_runs[0].ticks), 151, 3);
  EXPECT_NEAR(static_cast<double>(gap_runs[0].ticks), 51, 3);
  // The gap begins on the tick after the hold ends: a hold with first 1 and ticks 151 covers 1 to
  // 151, so the gap is due at 152, give or take one.
  EXPECT_NEAR(static_cast<double>(gap_runs[0].first), static_cast<double>(t_runs[0].first + t_runs[0].ticks), 1);
  // The next hold phase takes one branch or the other (the parity of the
  // cycle in which the gap ends decides), for about 151 ticks again.
  unsigned long next_start = gap_runs[0].first + gap_runs[0].ticks;
  // Gives the length of a run that begins within 3 ticks of the expected start, or 0 if this
  // output has none. The upper limit keeps a later hold from being taken for the next one. Both
  // return statements need the same type, hence 0ul.
  auto next = [&](const std::vector<tick_run>& runs) {
    for (const tick_run& run : runs)
      if (run.first >= next_start && run.first <= next_start + 3) return run.ticks;
    return 0ul;
  };
  // The branch that was not taken gives 0, so the larger value is the length of the one that was.
  unsigned long next_hold = std::max(next(t_runs), next(f_runs));
  EXPECT_NEAR(static_cast<double>(next_hold), 151, 3);
  EXPECT_TRUE(fs::exists("seq.csv.json"));
}

TEST(PlcHostTrace, ForcedGapStaysForcedAndTheSequenceWaitsForIt) {
  program_result r = run_host(with_state({"trace", "--library", library, "--csv", "forced.csv", "--for", "4.5s",
                                          "--force", "OUT_GAP=16#FFFF", "--watch", "OUT_*"}));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  csv_table t = read_csv("forced.csv");
  ASSERT_GT(t.rows.size(), 150u);
  // The columns are found by name because the watch option is a glob, and the order of its matches
  // is not what this test is about.
  size_t gap = t.column("OUT_GAP"), out_t = t.column("OUT_T"), out_f = t.column("OUT_F");
  // Includes the first row: the force has to be in effect from the first traced cycle, not from
  // some later one.
  for (const auto& row : t.rows) ASSERT_EQ(row[gap], "65535");
  // With the gap held high its falling edge never comes, so no hold phase
  // starts: once the one running at the start has ended, both stay 0.
  for (size_t i = 160; i < t.rows.size(); ++i) {
    EXPECT_EQ(t.rows[i][out_t], "0") << "row " << i;
    EXPECT_EQ(t.rows[i][out_f], "0") << "row " << i;
  }
  std::ifstream sidecar("forced.csv.json");
  std::stringstream json;
  json << sidecar.rdbuf();
  // The sidecar records the forced value in IEC notation, while the CSV column above holds the
  // same value as 65535.
  EXPECT_NE(json.str().find("\"value\": \"16#FFFF\""), std::string::npos) << json.str();
}

TEST(PlcHostTrace, TriggerWritesTheWindowAroundTheFirstRisingEdge) {
  program_result r =
      run_host(with_state({"trace", "--library", library, "--csv", "edge.csv", "--watch", "OUT_GAP", "--trigger",
                           "OUT_GAP rising", "--pre", "10", "--post", "20", "--for", "8s"}));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  csv_table t = read_csv("edge.csv");
  // 10 rows before the trigger, the trigger row itself and 20 after it make 31. The trigger row
  // therefore has index 10.
  ASSERT_EQ(t.rows.size(), 31u);
  EXPECT_LT(missing_ticks(t), 3u);
  EXPECT_EQ(t.rows[9][2], "0");
  EXPECT_EQ(t.rows[10][2], "65535");  // row 11: the edge
  // The remark about missing pre-trigger rows must not appear when the full number was there.
  EXPECT_EQ(r.out.find("pre-trigger"), std::string::npos) << r.out;

  // The first edge comes after about 150 cycles: fewer than asked for.
  r = run_host(with_state({"trace", "--library", library, "--csv", "short.csv", "--watch", "OUT_GAP", "--trigger",
                           "OUT_GAP rising", "--pre", "400", "--post", "0", "--for", "8s"}));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // With --post 0 the trigger row is the last one, so all rows but one come before it. A file of
  // 150 rows must be reported as "149 of 400".
  size_t pre_rows = read_csv("short.csv").rows.size() - 1;
  EXPECT_NE(r.out.find("\nthe trigger came after "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("; " + std::to_string(pre_rows) + " of 400 pre-trigger rows\n"), std::string::npos) << r.out;
}

TEST(PlcHostTrace, ComparisonTriggerAndATriggerThatNeverHolds) {
  program_result r = run_host(with_state({"trace", "--library", library, "--csv", "et.csv", "--watch", "TOF0.ET",
                                          "--trigger", "TOF0.ET > T#0.5s", "--post", "0", "--for", "5s"}));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  csv_table t = read_csv("et.csv");
  // With no rows after the trigger and no --pre given, the trigger row is all that is written.
  ASSERT_EQ(t.rows.size(), 1u);
  // A TIME is written to the CSV as a decimal number of seconds. The upper limit shows that the
  // trigger fired soon after the comparison became true and not at some later cycle.
  EXPECT_GT(std::stod(t.rows[0][2]), 0.5);
  EXPECT_LT(std::stod(t.rows[0][2]), 0.6);
  // SELECT is forced to TRUE, so the condition cannot become true and the run ends by its time
  // limit, with exit code 1.
  r = run_host(with_state({"trace", "--library", library, "--csv", "never.csv", "--trigger", "SELECT = FALSE",
                           "--force", "SELECT=TRUE", "--for", "0.5s"}));
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(r.err.starts_with("waiting for the trigger SELECT = FALSE ...\n")) << r.err;
  EXPECT_NE(r.err.find("never held"), std::string::npos) << r.err;
  EXPECT_EQ(read_csv("never.csv").rows.size(), 0u);
}

TEST(PlcHostRun, PipedLinesShowTheSequence) {
  // Watches two outputs that take turns, so the printed lines can be reduced to a sequence of
  // states.
  program_result r = run_host(with_state(
      {"run", "--library", library, "--for", "4.5s", "--watch", "OUT_T", "--watch", "OUT_GAP"}, "piped_state"));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::vector<std::string> lines = lines_of(r.out);
  std::vector<std::string> states;  // the distinct successive (OUT_T, OUT_GAP) pairs
  bool warned = false;
  for (const std::string& l : lines) {
    if (l.starts_with("warning tick ")) {
      warned = warned || l.find(retain_warning) != std::string::npos;
      continue;
    }
    if (!l.starts_with("tick=")) continue;
    // Cuts off the tick, which differs from line to line, so that lines with the same watched
    // values compare equal and are folded into one state.
    std::string values = l.substr(l.find(' ') + 1);
    if (states.empty() || states.back() != values) states.push_back(values);
  }
  EXPECT_TRUE(warned);
  // An ASSERT, since states[1] is read below.
  ASSERT_GE(states.size(), 2u) << r.out;
  EXPECT_EQ(states[0], "OUT_T=16#FFFF OUT_GAP=16#0");
  EXPECT_EQ(states[1], "OUT_T=16#0 OUT_GAP=16#FFFF");
  // 4.5 seconds at that rate would be about 45 lines; the lower limit leaves room for a loaded
  // machine.
  EXPECT_GE(lines.size(), 35u);  // about ten lines a second
  EXPECT_NE(lines.back().find("stopped after 4.5 s: "), std::string::npos) << lines.back();
  for (const char* part : {" cycles, lateness mean ", " overruns, ", " message logged, forced: nothing"})
    EXPECT_NE(lines.back().find(part), std::string::npos) << lines.back();
}

TEST(PlcHostRun, SigtermStopsThePlcAndTheRetainFileIsRestoredNextTime) {
  // The child runs beside the test from here on. No --for is given, so the signal below is what
  // ends it.
  host_process run(with_state({"run", "--library", library, "--watch", "OUT_T"}, "sigterm_state"));
  std::this_thread::sleep_for(1500ms);
  run.signal(SIGTERM);
  program_result r = run.wait();
  // A stop by SIGTERM counts as a normal end: the exit code is 0, and the summary line and the
  // retain file must be there.
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find(retain_warning), std::string::npos);
  EXPECT_NE(r.out.find("stopped after"), std::string::npos) << r.out;
  EXPECT_TRUE(fs::exists("sigterm_state/retain_buffer_file"));
  // Uses the same state folder again. The missing warning is the evidence that the file saved by
  // the first run was accepted.
  r = run_host(with_state({"run", "--library", library, "--for", "0.3s"}, "sigterm_state"));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out.find(retain_warning), std::string::npos) << "the retain file was not restored:\n" << r.out;
}

// Gives an empty string when the file cannot be opened. The lock test relies on this while it
// waits for files to appear, and the token check further down to tell whether a token was made.
std::string file_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Every file of a folder: its bytes and when it was last written.
std::map<std::string, std::pair<std::string, int64_t>> folder_contents(const fs::path& folder) {
  // The write time reveals a rewrite with identical bytes, and the keys reveal added or removed
  // files, so equal maps mean that the folder was left alone.
  std::map<std::string, std::pair<std::string, int64_t>> files;
  for (const fs::directory_entry& e : fs::directory_iterator(folder))
    files[e.path().filename().string()] = {file_text(e.path()), e.last_write_time().time_since_epoch().count()};
  return files;
}

// While a host runs on a state folder, a second one that would run the PLC
// there refuses before it changes anything; the listing is read as ever.
// A host killed outright leaves its lock file, not its lock.
TEST(PlcHostStateLock, ASecondHostOnAFolderInUseRefusesAndChangesNothing) {
  const fs::path state = fs::current_path() / "state";
  const fs::path lock_file = state / "plc-host.lock";
  // A backup or lock file from an earlier run could end the wait below too early.
  fs::remove_all(state);
  host_process first(with_state({"run", "--library", library, "--watch", "OUT_T"}));
  const std::string pid = std::to_string(first.pid());
  // Polls for up to 10 seconds until the backup exists, which means that a save has moved an
  // earlier file aside, and until the lock file holds the PID and a newline. A timeout just leaves
  // the loop; the check after it then fails.
  for (auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end;
       std::this_thread::sleep_for(20ms))
    if (fs::exists(state / "retain_buffer_file.bak") && file_text(lock_file) == pid + "\n") break;
  EXPECT_EQ(file_text(lock_file), pid + "\n") << "the lock file names the holder";
  // The suspension has to come before the snapshot: a running host would go on saving, and the
  // comparison at the end could not tell its writes from those of a second host.
  first.suspend();  // it keeps the lock and saves nothing meanwhile
  const auto before = folder_contents(state);
  ASSERT_TRUE(before.count("retain_buffer_file")) << "no save to keep";

  // The message shows the folder as an absolute path because with_state passes it that way.
  const std::string refusal =
      "plc-host: the state folder " + state.string() + " is in use by another plc-host (PID " + pid + ")\n";
  const std::string lib = "--library=" + library;
  // Commands that would run the PLC are expected to fail with 1. The two that just read the
  // variable listing have to succeed although the folder is locked.
  struct {
    std::vector<std::string> args;
    int exit_code;
  } cases[] = {
      {{"run", lib, "--for", "1s"}, 1},
      {{"run", lib, "--for", "1s", "--http", "127.0.0.1:0", "--modbus", "127.0.0.1:0"}, 1},
      {{"serve", lib, "--for", "1s", "--http", "127.0.0.1:0"}, 1},
      {{"trace", lib, "--for", "1s", "--csv", "locked.csv", "--watch", "OUT_T"}, 1},
      {{"vars", lib, "OUT_T"}, 0},
      {{"modbus-map", lib}, 0},
  };
  for (auto& c : cases) {
    if (!services_tested(c.args)) continue;
    program_result r = run_host(with_state(c.args));
    EXPECT_EQ(r.exit_code, c.exit_code) << c.args[0] << ": " << r.err;
    if (c.exit_code != 0) {
      // The complete text is compared, so a refusal that also prints a warning or a service
      // message fails.
      EXPECT_EQ(r.err, refusal) << c.args[0];
    }
  }
  EXPECT_EQ(folder_contents(state), before);

  // Ends the suspended host with no chance to clean up. The next run must get the lock although
  // the old lock file may still name the dead process.
  first.kill();
  program_result next = run_host(with_state({"run", lib, "--for", "0.3s"}));
  EXPECT_EQ(next.exit_code, 0) << next.err;
}

// Every value label of a diagram ends inside it: a label too near the right
// edge is anchored at its end instead.
void expect_labels_inside(const std::string& svg) {
  // The width the drawing is taken to have. With 6.5 units for a character, a label of 14
  // characters needs 91, so it may start at 1129 at most.
  const double width = 1220;
  for (size_t at = svg.find(R"(<text x=")"); at != std::string::npos; at = svg.find(R"(<text x=")", at + 1)) {
    std::string element = svg.substr(at, svg.find("</text>", at) - at);
    // Other texts are passed over, and so are labels that state an anchor of their own, because
    // for those x is not the left edge of the text.
    if (element.find(R"(class="value")") == std::string::npos || element.find("text-anchor") != std::string::npos)
      continue;
    // The opening up to the quote has 9 characters, so the number starts at index 9; the
    // conversion stops at the closing quote.
    double x = std::stod(element.substr(9));
    // Counts what follows the end of the opening tag. The closing tag was already cut off when the
    // element was taken out.
    size_t label = element.size() - element.find('>') - 1;
    EXPECT_LE(x + static_cast<double>(label) * 6.5, width) << element;
  }
}

TEST(PlcHostPlot, DrawsTheTraceAsSvgAndPng) {
  // Makes the trace that is drawn below. The force on OUT_GAP is there for the "forced" label
  // expected in the picture.
  ASSERT_EQ(run_host(with_state({"trace", "--library", library, "--csv", "p.csv", "--for", "1s", "--watch", "SELECT",
                                 "--watch", "OUT_T", "--watch", "TOF0.ET", "--force", "OUT_GAP=16#FFFF", "--watch",
                                 "OUT_GAP"}))
                .exit_code,
            0);
  program_result r = run_host({"plot", "--csv", "p.csv", "-o", "p.svg"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::ifstream in("p.svg");
  std::stringstream svg;
  svg << in.rdbuf();
  for (const char* part : {"<svg", ">SELECT<", ">OUT_T<", ">TOF0.ET<", ">forced 16#FFFF<", "time / s", "16#FFFF<"})
    EXPECT_NE(svg.str().find(part), std::string::npos) << part;
  r = run_host({"plot", "--csv", "p.csv", "-o", "p.png"});
  // PNG output depends on an external converter. Where the conversion fails, the test accepts
  // that, provided the error names rsvg-convert.
  if (r.exit_code == 0) {
    std::ifstream png("p.png", std::ios::binary);
    char magic[4] = {};
    png.read(magic, 4);
    // The PNG signature has one byte before its three letters, so the comparison starts at the
    // second.
    EXPECT_EQ(std::string(magic + 1, 3), "PNG");
  } else {
    EXPECT_NE(r.err.find("rsvg-convert"), std::string::npos) << r.err;
  }
  // SELECT is not forced in this trace, so it may start at either level; the test just asks that a
  // level is labelled.
  EXPECT_TRUE(svg.str().find(R"(class="level">FALSE<)") != std::string::npos ||
              svg.str().find(R"(class="level">TRUE<)") != std::string::npos)
      << "SELECT's level at its start";
  expect_labels_inside(svg.str());
  r = run_host({"plot", "--csv", "p.csv", "-o", "p.pdf"});
  if (r.exit_code == 0) {
    std::ifstream pdf("p.pdf", std::ios::binary);
    // One byte more than is read: the fifth stays 0 and ends the string that is built from the
    // array below.
    char magic[5] = {};
    pdf.read(magic, 4);
    EXPECT_EQ(std::string(magic), "%PDF");
  } else {
    EXPECT_NE(r.err.find("rsvg-convert"), std::string::npos) << r.err;
  }
  r = run_host({"plot", "--csv", "missing.csv", "-o", "m.svg"});
  // A missing input is an ordinary error with exit code 1 and one line, not a usage error.
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(lines_of(r.err).size(), 1u);
}

TEST(PlcHostPlot, MarksTheTriggerAndRefusesATraceWithoutRows) {
  program_result r =
      run_host(with_state({"trace", "--library", library, "--csv", "t.csv", "--watch", "OUT_GAP", "--trigger",
                           "OUT_GAP rising", "--pre", "10", "--post", "20", "--for", "8s"}));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  r = run_host({"plot", "--csv", "t.csv", "-o", "t.svg"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // One watched variable gives one lane, and 10 rows before the trigger, the trigger row and 20
  // after it give 31 rows.
  EXPECT_EQ(r.out, "wrote t.svg (1 lane, 31 rows)\n");
  std::ifstream in("t.svg");
  std::stringstream svg;
  svg << in.rdbuf();
  EXPECT_NE(svg.str().find(R"(class="trigger")"), std::string::npos);
  EXPECT_NE(svg.str().find(">trigger OUT_GAP rising<"), std::string::npos) << svg.str();

  // A header with no rows under it, as a trace whose trigger did not hold may leave behind.
  std::ofstream("empty.csv") << "tick,time_s,OUT_GAP\n";
  r = run_host({"plot", "--csv", "empty.csv", "-o", "e.svg"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "plc-host: empty.csv holds no rows to plot\n");
  // The refusal has to come before the output file is opened, or an empty picture would be left
  // behind.
  EXPECT_FALSE(fs::exists("e.svg"));

  // The long number is in the last row, where its label starts close to the right edge. It fits
  // only if it is anchored at its end, which the label check then accepts.
  std::ofstream("wide.csv") << "tick,time_s,N\n1,0.0,1\n2,1.0,2\n3,2.0,12345678901234\n";
  r = run_host({"plot", "--csv", "wide.csv", "-o", "wide.svg"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::ifstream wide("wide.svg");
  std::stringstream wide_svg;
  wide_svg << wide.rdbuf();
  expect_labels_inside(wide_svg.str());
  EXPECT_NE(wide_svg.str().find(">12345678901234<"), std::string::npos);
}

// The Python test library: its last plain line of a short run.
std::map<std::string, std::string> python_run(const std::vector<std::string>& watch, const std::string& duration,
                                              bool with_init, bool with_gear, std::string* summary = nullptr) {
  // Written on each call, but handed to the program just when with_init is set. The scripts of the
  // library's blocks call these functions: counter keeps its count in a global, and slow blocks
  // for 1.5 s before it answers.
  std::ofstream("init.py") << "import time\n"
                              "calls = 0\n"
                              "def counter():\n"
                              "    global calls\n"
                              "    calls += 1\n"
                              "    return calls\n"
                              "def slow():\n"
                              "    time.sleep(1.5)\n"
                              "    return 'slept'\n";
  std::vector<std::string> args{"run", "--library", PLC_PYTHON_APP_LIBRARY, "--for", duration};
  if (with_init) args.insert(args.end(), {"--python-init", "init.py"});
  // The gear's slow script holds the one request slot for 1.5 s at a time.
  if (!with_gear) args.insert(args.end(), {"--force", "GEAR.TRIGGER=FALSE"});
  for (const std::string& w : watch) args.insert(args.end(), {"--watch", w});
  program_result r = run_host(with_state(args, "python_state"));
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // Refilled for each printed line, so what is returned are the values of the last one. If no line
  // was printed the map is empty, and a lookup in a test then gives an empty string that fails its
  // comparison.
  std::map<std::string, std::string> values;
  for (const std::string& l : lines_of(r.out)) {
    // The summary is copied only for a caller that passed a place for it.
    if (l.starts_with("stopped after") && summary) *summary = l;
    if (!l.starts_with("tick=")) continue;
    // NAME=VALUE pairs; STRING values are quoted and may hold spaces.
    values.clear();
    // Walks through the pairs by position. In "tick=12 A='x y' B=1" the first '=' is at 4 and the
    // blank at 7, which gives tick the value 12; the next name starts at 8. Splitting at blanks
    // instead would cut 'x y' in two.
    for (size_t at = 0; at < l.size();) {
      size_t eq = l.find('=', at);
      if (eq == std::string::npos) break;
      size_t end = eq + 1;
      if (end < l.size() && l[end] == '\'') {
        // Steps over the character after a $, so an escaped quote does not end the value. Quotes
        // and escapes stay in the result, which is why the tests compare with texts such as
        // "'42'".
        for (++end; end < l.size() && l[end] != '\''; ++end)
          if (l[end] == '$') ++end;  // $' and $$ inside the quotes
        ++end;
      } else {
        end = std::min(l.find(' ', eq), l.size());
      }
      values[l.substr(at, eq - at)] = l.substr(eq + 1, end - eq - 1);
      // Skips the blank between two pairs. After the last pair this passes the end of the line and
      // stops the loop.
      at = end + 1;
    }
  }
  return values;
}

TEST(PlcHostPython, ExpressionAndException) {
  SKIP_UNLESS_TESTED("python");
  // The gear is forced off so that its slow script does not take up the time these two blocks need
  // for their answers.
  auto v = python_run({"EXPR.ANSWER", "FAIL.ANSWER"}, "1s", true, false);
  EXPECT_EQ(v["EXPR.ANSWER"], "'42'");
  // An exception in a script becomes the block's answer, with its type and message; python_run has
  // checked that the program itself still ended with 0.
  EXPECT_EQ(v["FAIL.ANSWER"], "'ZeroDivisionError: division by zero'");
}

TEST(PlcHostPython, StatementsAnswerEmptyAndTheNamespacePersists) {
  SKIP_UNLESS_TESTED("python");
  auto v = python_run({"STMT.ANSWER", "STMT.DONE", "POLL.ANSWER"}, "1.5s", true, false);
  EXPECT_EQ(v["STMT.DONE"], "TRUE");
  // A statement has no value to report, so success shows in DONE together with an empty answer.
  EXPECT_EQ(v["STMT.ANSWER"], "''");
  // counter() from the init file, called again and again by the poll: its
  // global count grows from answer to answer.
  std::string count = v["POLL.ANSWER"];
  // Two quotes and at least one digit. A shorter text would make the substring and the conversion
  // below fail in a less readable way.
  ASSERT_GE(count.size(), 3u) << count;
  // Removes the quotes: "'17'" has 4 characters, so 2 are taken from index 1. At least three
  // answers show that the namespace lasts from call to call.
  EXPECT_GE(std::stoi(count.substr(1, count.size() - 2)), 3);
  // A new process without the init file does not know counter. The quotes inside Python's message
  // appear as $' because the answer is printed as an IEC string.
  v = python_run({"POLL.ANSWER"}, "0.5s", false, false);
  EXPECT_EQ(v["POLL.ANSWER"], "'NameError: name $'counter$' is not defined'");
}

TEST(PlcHostPython, ASlowScriptDelaysOnlyItsOwnAnswer) {
  SKIP_UNLESS_TESTED("python");
  std::string summary;
  // The run is longer than the script's 1.5 s sleep, so its answer can arrive before the end.
  auto v = python_run({"GEAR.ANSWER", "CYCLES"}, "2.5s", true, true, &summary);
  EXPECT_EQ(v["GEAR.ANSWER"], "'slept'");
  // The cycle ran on at 10 ms while the script slept for 1.5 s: no cycle
  // waited for it (a machine under load may still make one late by a few ms).
  EXPECT_GE(std::stoul(v["CYCLES"]), 200u);
  // The number starts 5 characters on, after " max ", and the conversion stops at whatever follows
  // it.
  size_t max_at = summary.find(" max ");
  ASSERT_NE(max_at, std::string::npos) << summary;
  // A cycle that waited for the script would be about 1500 ms late, so 500 separates that from
  // ordinary load.
  EXPECT_LT(std::stod(summary.substr(max_at + 5)), 500.0) << summary;  // ms
}

// Python code that never ends, in the init file or in a block's script,
// does not keep a stop from ending plc-host: it is interrupted.
TEST(PlcHostPython, ASpinningScriptDoesNotHoldUpTheStop) {
  SKIP_UNLESS_TESTED("python");
  std::ofstream("spin.py") << "while True:\n    pass\n";
  fs::remove_all("spin_state");
  host_process init(with_state({"run", "--library", PLC_PYTHON_APP_LIBRARY, "--python-init", "spin.py"}, "spin_state"));
  // Gives the program time to load and enter the endless loop, so that the signal meets running
  // Python code.
  std::this_thread::sleep_for(1s);
  init.signal(SIGTERM);
  program_result r = init.wait();
  // The init file never finished, so the PLC was not started and the run counts as failed. In the
  // second half the PLC does run, and the same signal must give exit code 0.
  EXPECT_EQ(r.exit_code, 1) << "killed";
  EXPECT_EQ(r.err, "plc-host: stopped before the PLC started\n");
  EXPECT_EQ(r.out.find("tick="), std::string::npos) << "the PLC was started";

  // Here the loop sits in a block's script, put there by a force, so the PLC is already running
  // when the stop arrives.
  host_process script(with_state(
      {"run", "--library", PLC_PYTHON_APP_LIBRARY, "--force", "STMT.SCRIPT='while True: pass'"}, "spin_state"));
  std::this_thread::sleep_for(1500ms);
  script.signal(SIGTERM);
  r = script.wait();
  EXPECT_EQ(r.exit_code, 0) << "killed: " << r.err;
  EXPECT_NE(r.out.find("stopped after"), std::string::npos) << r.out;
}

// What a run says of the retain files: which one the start restored, and
// saves that do not reach the disk (the live status, a warning in the log,
// and exit status 3 when none of the run did).
TEST(PlcHostRetain, TheRunTellsWhatBecameOfTheRetainFiles) {
  // A first run produces a genuine save. The cases below are made from its bytes, so they fit the
  // format this build writes.
  const fs::path seed = fs::current_path() / "retain_seed";
  fs::remove_all(seed);
  ASSERT_EQ(run_host(with_state({"run", "--library", library, "--for", "1.5s"}, "retain_seed")).exit_code, 0);
  const std::string good = file_text(seed / "retain_buffer_file");
  ASSERT_FALSE(good.empty());
  std::string flipped = good;
  // One changed bit in the middle leaves the size as it was, so it takes the checksum to notice
  // it. The short file, with its first byte cut off, is caught by its size instead.
  flipped[flipped.size() / 2] ^= 1;
  struct {
    const char* name;
    // Maps a file name to its content. A directory under the backup's name makes the rename of the
    // main file fail, and with it each save of the run.
    std::map<std::string, std::string> files;  // "/" for a directory
    int exit_code;
    std::vector<std::string> lines;  // each begins a line of the output, in order
  } cases[] = {
      {"no file", {}, 0, {"retain: no valid file, defaults", "retain: saving", "stopped after"}},
      {"a valid main file", {{"retain_buffer_file", good}}, 0, {"retain restored from retain_buffer_file\n"}},
      {"a broken main file",
       {{"retain_buffer_file", flipped}, {"retain_buffer_file.bak", good}},
       0,
       {"retain restored from retain_buffer_file.bak (main file invalid: CRC mismatch)"}},
      {"a short main file",
       {{"retain_buffer_file", good.substr(1)}, {"retain_buffer_file.bak", good}},
       0,
       {"retain restored from retain_buffer_file.bak (main file invalid: wrong size)"}},
      {"the backup name is a directory",
       {{"retain_buffer_file", good}, {"retain_buffer_file.bak", "/"}},
       3,
       {"retain restored from retain_buffer_file",
        // with the system's error code: EISDIR on Linux, another on Windows
        "retain: not saving: Failed to rename retain file : retain_buffer_file to retain_buffer_file.bak (error ",
        "stopped after"}},
  };
  const fs::path state = fs::current_path() / "retain_state";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(state);
    // The folder is made here because the files are put in before the host runs.
    fs::create_directories(state);
    for (const auto& [name, bytes] : c.files) {
      if (bytes == "/")
        fs::create_directory(state / name);
      else
        std::ofstream(state / name, std::ios::binary) << bytes;
    }
    program_result r = run_host(with_state({"run", "--library", library, "--for", "2.5s"}, "retain_state"));
    EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
    size_t at = 0;
    for (const std::string& line : c.lines) {
      // Each search starts where the last match was found, so the expected lines must appear in
      // the given order.
      at = r.out.find(line, at);
      if (at == std::string::npos) {
        ADD_FAILURE() << line << " in\n" << r.out;
        // Further searches would start from "not found", so one failure ends this case and the
        // next case goes on.
        break;
      }
      // A match inside a line is not enough: it has to be at the start of the output or directly
      // after a newline.
      EXPECT_TRUE(at == 0 || r.out[at - 1] == '\n') << line;
    }
    bool warned = r.out.find("retained values are not being saved: Failed to rename") != std::string::npos;
    // Ties the logged warning to the exit code in both directions, so a good run that warns fails
    // as well as a failing one that stays silent.
    EXPECT_EQ(warned, c.exit_code == 3) << r.out;
    EXPECT_EQ(r.err.find("plc-host: no retain save of this run reached the disk") != std::string::npos,
              c.exit_code == 3)
        << r.err;
  }
}

// What a start lays open is said, and a secret never lands in kept output:
// a service on a non-loopback address warns once on standard error, a token
// file others may read is refused, and a token made at start is printed to
// a terminal only (here standard output is a file: it names the file).
TEST(PlcHostExposure, ExposedServicesWarnAndSecretsStayPrivate) {
  host_os::set_environment("PLC_HOST_TOKEN", "");
  std::ofstream("loose_token") << "loose-token-0123456789abcdef\n";
  // Owner read and write plus group read is mode 0640, which the expected message quotes. The
  // users file below gets read for others instead, which is 0604.
  fs::permissions("loose_token", fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  const fs::path state = fs::current_path() / "exposure_state";
  const std::string lib = "--library=" + library;
  const std::string users = (fs::current_path() / "opcua_users").string(), loose_users = users + "_loose";
  // The password goes in twice on standard input, the second time to confirm it.
  ASSERT_EQ(
      run_host({"opcua-user", "add", "operator", "--users", users}, "pass-0123456789\npass-0123456789\n").exit_code, 0);
  // The loose file is a copy, so the original can still serve the row in which the users file is
  // accepted.
  fs::copy_file(users, loose_users, fs::copy_options::overwrite_existing);
  fs::permissions(loose_users, fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);
  // Windows keeps files private by access lists, not mode bits: no file is
  // refused for its mode there.
  const bool mode_bits = host_os::readable_by_others(loose_users) != 0;
  // Finds the rows whose outcome depends on a file's mode, so they can be left out where modes
  // have no such effect.
  auto names_a_loose_file = [&](const std::vector<std::string>& args) {
    return std::find(args.begin(), args.end(), "loose_token") != args.end() ||
           std::find(args.begin(), args.end(), loose_users) != args.end();
  };
  const std::string web_warning = "plc-host: warning: the web view and its API on http://0.0.0.0:";
  const std::string modbus_warning = "plc-host: warning: Modbus TCP on 0.0.0.0:";
  struct {
    std::vector<std::string> args;
    int exit_code;
    // The number of lines is compared as well, so an empty list means that standard error has to
    // stay empty.
    std::vector<std::string> err_lines;  // the beginning of each line of standard error
    std::string out_part;
  } cases[] = {
      {{"serve", lib, "--for", "0.5s", "--http", "0.0.0.0:0", "--insecure-http"},
       0,
       {web_warning},
       "web view: http://0.0.0.0:"},
      {{"run", lib, "--for", "0.5s", "--modbus", "0.0.0.0:0", "--modbus-writable", "OUT_GAP"},
       0,
       {modbus_warning},
       "Modbus TCP on 0.0.0.0:"},
      {{"run", lib, "--for", "0.5s", "--http", "127.0.0.1:0", "--modbus", "127.0.0.1:0"}, 0, {}, "Modbus TCP on"},
      {{"serve", lib, "--for", "0.5s", "--http", "127.0.0.1:0", "--token-file", "loose_token"},
       2,
       {"plc-host: " + (fs::current_path() / "loose_token").string() +
        ": the token file is readable by group or others (mode 0640); chmod 600 it"},
       ""},
      {{"serve", lib, "--for", "0.5s", "--http", "127.0.0.1:0"}, 0, {}, " token in " + (state / "http-token").string()},
      {{"run", lib, "--for", "0.5s", "--opcua", "0.0.0.0:0", "--opcua-users", users},
       0,
       {"plc-host: warning: OPC UA on opc.tcp://0.0.0.0:"},
       "OPC UA on opc.tcp://0.0.0.0:"},
      {{"run", lib, "--for", "0.5s", "--opcua", "127.0.0.1:0", "--opcua-users", loose_users},
       2,
       {"plc-host: " + loose_users +
        ": the OPC UA users file is readable by group or others (mode 0604); chmod 600 it"},
       ""},
  };
  for (const auto& c : cases) {
    if (!services_tested(c.args) || (!mode_bits && names_a_loose_file(c.args))) continue;
    std::string shown;
    for (const std::string& a : c.args) shown += a + " ";
    SCOPED_TRACE(shown);
    // Removes a token made by an earlier row, so a token found after the run belongs to that run.
    fs::remove_all(state);
    program_result r = run_host(with_state(c.args, "exposure_state"));
    EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
    std::vector<std::string> lines = lines_of(r.err);
    EXPECT_EQ(lines.size(), c.err_lines.size()) << r.err;
    // The smaller count keeps the index valid in both lists when their sizes differ, a difference
    // already reported above.
    for (size_t i = 0; i < std::min(lines.size(), c.err_lines.size()); ++i)
      EXPECT_TRUE(lines[i].starts_with(c.err_lines[i])) << lines[i];
    EXPECT_NE(r.out.find(c.out_part), std::string::npos) << r.out;
    std::string token = file_text(state / "http-token");
    if (!token.empty()) {
      // Searching for the first 16 characters also finds a token that was printed in shortened
      // form.
      EXPECT_EQ(r.out.find(token.substr(0, 16)), std::string::npos) << "the token was printed";
    }
  }
}

// Waits until plc-host has shown a trace: the PLC runs.
bool shows_a_trace(const host_process& host) {
  // Looks at the output so far every 20 ms for up to 20 seconds. A false result means that no
  // trace line came in that time.
  for (auto end = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < end;
       std::this_thread::sleep_for(20ms))
    if (host.out_so_far().find("tick=") != std::string::npos) return true;
  return false;
}

// Whatever the init file leaves behind (Python threads, signal handlers), a
// stop signal ends plc-host within a bounded time after the PLC's stop.
TEST(PlcHostPython, WhatTheInitFileLeavesDoesNotHoldUpTheStop) {
  SKIP_UNLESS_TESTED("python");
  // The signal is the one to send, and err is the complete text expected on standard error. It is
  // empty where the stop should go through without remark.
  struct {
    const char* name;
    const char* init;
    int signal;
    const char* err;
  } cases[] = {
      {"a thread that never ends", "import threading, time\nthreading.Thread(target=lambda: time.sleep(1e9)).start()\n",
       SIGTERM, "plc-host: Python code still ran 2 s after the stop; ended without waiting for it\n"},
      {"SIGTERM ignored", "import signal\nsignal.signal(signal.SIGTERM, signal.SIG_IGN)\n", SIGTERM, ""},
      {"SIGINT ignored", "import signal\nsignal.signal(signal.SIGINT, signal.SIG_IGN)\n", SIGINT, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream("left_behind.py") << c.init;
    host_process run(
        with_state({"run", "--library", PLC_PYTHON_APP_LIBRARY, "--python-init", "left_behind.py", "--watch", "CYCLES"},
                   "left_behind_state"));
    // Waiting for a trace makes sure that the init file has run and left its thread or signal
    // handler in place before the signal is sent.
    ASSERT_TRUE(shows_a_trace(run)) << run.out_so_far();
    // Taken before the signal, so the measured time covers the whole stop.
    auto stop = std::chrono::steady_clock::now();
    run.signal(c.signal);
    program_result r = run.wait(15);
    EXPECT_EQ(r.exit_code, 0) << "killed: " << r.err;
    // The first case alone allows 2 s for the Python code to end; the rest of the 6 s is for the
    // PLC's stop and a slow machine.
    EXPECT_LT(std::chrono::steady_clock::now() - stop, 6s);
    EXPECT_NE(r.out.find("stopped after"), std::string::npos) << r.out;
    // For the ignored signals the text is empty: the stop worked although the init file had told
    // Python to ignore that very signal.
    EXPECT_EQ(r.err, c.err);
  }
}

}  // namespace
