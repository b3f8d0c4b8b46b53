// tavrel-presets: the preset database of the panel for the people who set machines up.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "AccessImport.h"
#include "Csv.h"
#include "PresetStore.h"

namespace presets {
namespace {

// Runs one command per call: run picks it from the first argument, parse sorts the remaining
// arguments, and the command moves rows between a PresetStore and its other end, such as CSV text,
// a legacy file, built-in defaults or the terminal. Input is parsed and checked before the
// database is opened, so wrong arguments or a bad source file do not create one. Errors travel as
// exceptions up to main, which turns Usage into exit code 2 and other standard exceptions into 1.
constexpr const char* kHelp = R"(Usage: tavrel-presets COMMAND ...

The preset database (Tavrel/Tavrel.mdb in the installation tree) is an SQLite database
with the table PRESET_DEFS: per set-point of a machine its limits Min and Max, the absolute
bounds abs_min and abs_max within which the limits may be set, and the access level Pass
needed to change the set-point.

Commands:
  init DB --machine BEZ [--zones N] [--force]
      Creates DB (and its folder) when missing, and adds a row for each set-point of the
      machine BEZ's zones 1 to N (default 24, at most 24) that the database does not hold
      yet. Rows already present are kept as they are, so init can be run again, and once
      per machine on the same database. With --force the machine's existing rows are
      reset to the defaults too. Defaults per zone (variable
      Ch1.BEZ_T_heizung<.mBEZ_heiz_s_ZONE>, set-point numbers 0 to 5):
        0 set-point          abs 0..400  limits 0..300   level 1
        1 lower tolerance    abs 0..100  limits 0..50    level 3  (a positive deviation)
        2 upper tolerance    abs 0..100  limits 0..50    level 3
        3 P                  abs 0..100  limits 0..100   level 5
        4 I                  abs 0..3600 limits 0..3600  level 5
        5 D                  abs 0..3600 limits 0..3600  level 5
      BEZ is letters, digits and underscores.
  list DB [--machine BEZ]
      Prints the rows, of all machines or of one, in the order the panel reads them.
  export DB FILE.csv
      Writes all rows as CSV (UTF-8; header machine_type,var_name,offset_or_bitno,abs_min,
      abs_max,Min,Max,Pass; an empty field is an empty column).
  import DB FILE.csv
      Checks every row first: both names given, and names the panel can match (no line
      break, no NUL, valid UTF-8, no blank at the start or end), offset_or_bitno a whole
      number 0..5, Pass a whole number 0..32767, numbers plain decimals, abs_min <= Min <=
      Max <= abs_max, no preset twice. Any bad row is reported with its line number (values
      shortened to 40 characters) and nothing is written. Then, in one transaction that
      holds the write lock only while it writes, a row whose machine, variable (letter case
      aside) and set-point number exist replaces their values; any other row is added.
      Creates DB when missing.
  import-access DB LEGACY.mdb [--replace]
      Converts the table PRESET_DEFS of a legacy Access file (read only) into DB, row by
      row and in the file's order; empty columns stay empty. DB must be new or hold no
      rows, unless --replace is given: then all its rows are replaced.
  help
      This text.

Exit status: 0 done, 1 failed (nothing written), 2 wrong usage.
)";

// Marks a mistake in the command line, as opposed to a Failure while working. It shares the base
// runtime_error with Failure but not the type, so main can tell them apart.
struct Usage : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// hasMachine tells a missing --machine from one given an empty value, which list needs: the first
// shows all machines, the second filters by an empty name.
struct Args {
  std::vector<std::string> positional;
  std::string machine;
  bool hasMachine = false;
  int zones = 24;
  bool force = false, replace = false;
};

// Starts at 2, after the program name and the command. The flags say which options the command
// takes; one it does not take falls through to the unknown option error. Options and positional
// arguments may be mixed, and a repeated option keeps its last value.
Args parse(int argc, char** argv, bool allowMachine, bool allowZones, bool allowForce, bool allowReplace) {
  Args a;
  for (int i = 2; i < argc; ++i) {
    std::string s = argv[i];
    // Consumes the following argument by advancing the loop's own i, so the loop does not see it
    // again. It is taken even when it starts with a dash: "--machine --force" gives the machine
    // name "--force", which init then refuses in checkMachine.
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) throw Usage(s + " needs a value");
      return argv[++i];
    };
    if (s == "--machine" && allowMachine) {
      a.machine = value();
      a.hasMachine = true;
    } else if (s == "--zones" && allowZones) {
      std::string v = value();
      size_t used = 0;
      int z = 0;
      try {
        z = std::stoi(v, &used);
      } catch (...) {
        used = 0;
      }
      // used is the number of characters stoi read, so "12x" fails because 2 is not 3. For an
      // empty value used and the size are both 0, and z, still 0, fails the range test instead.
      if (used != v.size() || z < 1 || z > 24) throw Usage("--zones wants a number 1 to 24, not '" + v + "'");
      a.zones = z;
    } else if (s == "--force" && allowForce) {
      a.force = true;
    } else if (s == "--replace" && allowReplace) {
      a.replace = true;
    } else if (s.size() > 1 && s[0] == '-') {
      // A lone "-" has size 1 and counts as a positional argument.
      throw Usage("unknown option " + s);
    } else {
      a.positional.push_back(s);
    }
  }
  return a;
}

void checkMachine(const std::string& m) {
  bool ok = !m.empty() && m.size() <= 64;
  // The name becomes part of the variable name, where characters such as "<", "." and ">" are
  // structure. The cast matters because isalnum is undefined for negative char values, which bytes
  // beyond ASCII can have.
  for (char c : m) ok &= std::isalnum(static_cast<unsigned char>(c)) || c == '_';
  if (!ok) throw Usage("--machine wants letters, digits and underscores, not '" + m + "'");
}

// Gives six rows per zone, zone by zone, so 24 zones make 144 rows. The index k is both the
// position in defs and the set-point number stored in the row, so the entries of defs must stay in
// that order. For machine "m1", zone 2, the variable is "Ch1.m1_T_heizung<.mm1_heiz_s_2>".
std::vector<Row> defaults(const std::string& machine, int zones) {
  struct Def {
    double absMin, absMax, min, max, pass;
  };
  static const Def defs[6] = {{0, 400, 0, 300, 1},  {0, 100, 0, 50, 3},     {0, 100, 0, 50, 3},
                              {0, 100, 0, 100, 5},  {0, 3600, 0, 3600, 5},  {0, 3600, 0, 3600, 5}};
  std::vector<Row> rows;
  for (int z = 1; z <= zones; ++z)
    for (int k = 0; k < 6; ++k)
      rows.push_back(Row{machine, setPointVariable(machine, z), k, defs[k].absMin, defs[k].absMax, defs[k].min,
                         defs[k].max, defs[k].pass});
  return rows;
}

std::string readText(const std::string& path) {
  // Binary mode hands line endings to fromCsv unchanged.
  std::ifstream in(path, std::ios::binary);
  if (!in) throw Failure("cannot read '" + path + "'");
  std::ostringstream s;
  // For an empty file this sets the fail state of s, not of in, so the result is an empty string
  // and no error.
  s << in.rdbuf();
  if (in.bad()) throw Failure("cannot read '" + path + "'");
  return s.str();
}

// Writes beside the target and renames, so a failed export leaves no half file.
void writeText(const std::string& path, const std::string& text) {
  // The temporary file sits in the target's folder because a rename cannot cross file systems. The
  // process number keeps two exports running at once from writing to the same one.
  std::string tmp = path + ".tmp" + std::to_string(::getpid());
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << text;
    // Pushes buffered text out now, so that a full disk shows in the test below. The inner block
    // then closes the stream before the rename.
    out.flush();
    if (!out) {
      std::remove(tmp.c_str());
      throw Failure("cannot write '" + path + "'");
    }
  }
  std::error_code ec;
  std::filesystem::rename(tmp, path, ec);
  if (ec) {
    std::remove(tmp.c_str());
    throw Failure("cannot write '" + path + "': " + ec.message());
  }
}

// An empty column prints as "-", so the columns of list stay visible and differ from a stored 0.
std::string cell(const std::optional<double>& v) { return v ? numberText(*v) : std::string("-"); }

int run(int argc, char** argv) {
  if (argc < 2) throw Usage("no command");
  std::string cmd = argv[1];
  if (cmd == "help" || cmd == "--help" || cmd == "-h") {
    std::cout << kHelp;
    return 0;
  }
  if (cmd == "init") {
    Args a = parse(argc, argv, true, true, true, false);
    if (a.positional.size() != 1) throw Usage("init wants one database");
    if (!a.hasMachine) throw Usage("init wants --machine BEZ");
    // Comes before the store is opened, since opening with create set would already make the file.
    checkMachine(a.machine);
    PresetStore store(a.positional[0], true);
    // Without --force nothing is reset, and with it nothing is kept. On a new database, --zones 2
    // adds 12 rows; a second run with --zones 3 adds 6 and keeps 12.
    auto c = store.merge(defaults(a.machine, a.zones), a.force);
    std::cout << a.positional[0] << ": machine " << a.machine << ": " << c.inserted << " rows added, " << c.updated
              << " reset to defaults, " << c.kept << " kept\n";
    return 0;
  }
  if (cmd == "list") {
    Args a = parse(argc, argv, true, false, false, false);
    if (a.positional.size() != 1) throw Usage("list wants one database");
    // Opened without create, so a mistyped path is reported instead of leaving an empty database
    // behind.
    PresetStore store(a.positional[0], false);
    // A null pointer asks for the rows of all machines.
    auto rows = store.rows(a.hasMachine ? &a.machine : nullptr);
    std::printf("%-12s %-40s %6s %9s %9s %9s %9s %4s\n", "machine_type", "var_name", "offset", "abs_min", "abs_max",
                "Min", "Max", "Pass");
    for (const Row& r : rows)
      std::printf("%-12s %-40s %6s %9s %9s %9s %9s %4s\n", r.machine_type.c_str(), r.var_name.c_str(),
                  cell(r.offset_or_bitno).c_str(), cell(r.abs_min).c_str(), cell(r.abs_max).c_str(),
                  cell(r.Min).c_str(), cell(r.Max).c_str(), cell(r.Pass).c_str());
    std::printf("%zu rows\n", rows.size());
    return 0;
  }
  if (cmd == "export") {
    Args a = parse(argc, argv, false, false, false, false);
    if (a.positional.size() != 2) throw Usage("export wants a database and a CSV file");
    PresetStore store(a.positional[0], false);
    auto rows = store.rows(nullptr);
    writeText(a.positional[1], toCsv(rows));
    std::cout << a.positional[1] << ": " << rows.size() << " rows\n";
    return 0;
  }
  if (cmd == "import") {
    Args a = parse(argc, argv, false, false, false, false);
    if (a.positional.size() != 2) throw Usage("import wants a database and a CSV file");
    std::vector<std::string> errors;
    // The whole CSV is checked before the database is opened, so a bad row neither creates a
    // database nor takes a lock.
    auto rows = fromCsv(readText(a.positional[1]), a.positional[1], errors);
    if (!errors.empty()) {
      for (const auto& e : errors) std::cerr << e << "\n";
      throw Failure(std::to_string(errors.size()) + " problems in '" + a.positional[1] + "'; nothing was written");
    }
    PresetStore store(a.positional[0], true);
    // Overwriting is always on here, so kept stays 0 and is not printed.
    auto c = store.merge(rows, true);
    std::cout << a.positional[0] << ": " << c.inserted << " rows added, " << c.updated << " updated\n";
    return 0;
  }
  if (cmd == "import-access") {
    Args a = parse(argc, argv, false, false, false, true);
    if (a.positional.size() != 2) throw Usage("import-access wants a database and a legacy .mdb file");
    std::vector<std::string> warnings;
    // The legacy file is read completely first; if that throws, the target has not been opened or
    // created.
    auto rows = readAccess(a.positional[1], warnings);
    for (const auto& w : warnings) std::cerr << a.positional[1] << ": warning: " << w << "\n";
    PresetStore store(a.positional[0], true);
    // A new database has no table yet and counts as 0 rows, so it needs no --replace.
    long long have = store.rowCount();
    if (have > 0 && !a.replace)
      throw Failure("'" + a.positional[0] + "' already holds " + std::to_string(have) +
                    " rows; pass --replace to replace them");
    store.replaceAll(rows);
    std::cout << a.positional[0] << ": " << rows.size() << " rows converted from " << a.positional[1] << "\n";
    return 0;
  }
  throw Usage("unknown command '" + cmd + "'");
}

}  // namespace
}  // namespace presets

int main(int argc, char** argv) {
  try {
    return presets::run(argc, argv);
  } catch (const presets::Usage& e) {
    std::cerr << "tavrel-presets: " << e.what() << "\n(see: tavrel-presets help)\n";
    return 2;
  } catch (const std::exception& e) {
    std::cerr << "tavrel-presets: " << e.what() << "\n";
    return 1;
  }
}
