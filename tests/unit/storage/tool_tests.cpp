// tavrel-presets, run as the people who set machines up run it.
#include <gmock/gmock.h>
#include <sys/wait.h>

#include <cstdio>

#include "StorageFixture.h"

namespace tavrel::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// Runs the tavrel-presets binary through a shell and judges it from outside, by its exit status,
// the text it prints and what it leaves in database and CSV files. A typical test has the tool
// build a database, may alter it through an SQL connection of its own, runs a further command and
// reads the rows back. Expected row numbers rest on init writing six rows per zone, set-points 0
// to 5, zone after zone, so zone 2 begins at rowid 7. Status 2 goes with a wrong command line,
// status 1 with a command that failed on its files.
struct ToolRun {
  int status;
  std::string out;  // standard output and error together
};

class ToolTest : public StorageFixture {
 protected:
  // The argument text reaches the shell as it stands, so a caller must quote whatever the shell
  // would split or interpret. A status of -1 means there was no exit status: the pipe could not be
  // opened, or the tool was ended by a signal.
  ToolRun tool(const std::string& args) {
    std::string cmd = std::string(TAVREL_PRESETS_TOOL) + " " + args + " 2>&1";
    ToolRun r{-1, {}};
    FILE* f = ::popen(cmd.c_str(), "r");
    if (!f) return r;
    char buf[4096];
    // The pipe is read to its end before pclose waits for the child; waiting first could block
    // both sides once the output filled the pipe. Appending by length keeps NUL bytes, which one
    // of the tests looks for.
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) r.out.append(buf, n);
    int st = ::pclose(f);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
  }
  // Single quotes keep blanks and characters such as < from the shell. The path itself must hold
  // no single quote, which would end the quoting early.
  std::string q(const std::string& path) const { return "'" + path + "'"; }
  std::string db() const { return root + "/inst/Tavrel/Tavrel.mdb"; }
  std::string csv(const std::string& name) const { return root + "/" + name; }
};

TEST_F(ToolTest, InitCreatesTheMachinesRowsWithDefaults) {
  ToolRun r = tool("init " + q(db()) + " --machine BEZ");
  ASSERT_EQ(r.status, 0) << r.out;
  Sql sql(db());
  // Without --zones all 24 zones are filled, six set-points each: 24 * 6 = 144.
  EXPECT_EQ(sql.one("SELECT count(*) FROM PRESET_DEFS WHERE machine_type = 'BEZ'"), "144");
  EXPECT_THAT(sql.rows("SELECT name FROM pragma_table_info('PRESET_DEFS')"),
              ElementsAre("id", "machine_type", "var_name", "offset_or_bitno", "abs_min", "abs_max", "Min", "Max",
                          "Pass"));
  // LIKE takes a bare underscore for any character, so '%_7>' would also match zone 17, whose name
  // ends in s_17>. Escaped, it leaves the six set-points of zone 7.
  EXPECT_THAT(sql.rows("SELECT var_name, offset_or_bitno, abs_min, abs_max, Min, Max, Pass FROM PRESET_DEFS "
                       "WHERE var_name LIKE '%\\_7>' ESCAPE '\\' ORDER BY rowid"),
              ElementsAre("Ch1.BEZ_T_heizung<.mBEZ_heiz_s_7>|0|0.0|400.0|0.0|300.0|1",
                          "Ch1.BEZ_T_heizung<.mBEZ_heiz_s_7>|1|0.0|100.0|0.0|50.0|3",
                          "Ch1.BEZ_T_heizung<.mBEZ_heiz_s_7>|2|0.0|100.0|0.0|50.0|3",
                          "Ch1.BEZ_T_heizung<.mBEZ_heiz_s_7>|3|0.0|100.0|0.0|100.0|5",
                          "Ch1.BEZ_T_heizung<.mBEZ_heiz_s_7>|4|0.0|3600.0|0.0|3600.0|5",
                          "Ch1.BEZ_T_heizung<.mBEZ_heiz_s_7>|5|0.0|3600.0|0.0|3600.0|5"));
}

TEST_F(ToolTest, InitAgainKeepsRowsAddsMissingOnesAndResetsOnlyWithForce) {
  ASSERT_EQ(tool("init " + q(db()) + " --machine E1 --zones 2").status, 0);
  {
    Sql sql(db());
    // Moves row 1 off its default of 300, so that a kept row can be told from a reset one.
    sql.exec("UPDATE PRESET_DEFS SET Max = 250 WHERE rowid = 1");
  }
  ToolRun again = tool("init " + q(db()) + " --machine E1 --zones 3");
  EXPECT_EQ(again.status, 0);
  // Two zones had given 12 rows; asking for three finds those 12 and adds the 6 of zone 3.
  EXPECT_THAT(again.out, HasSubstr("6 rows added, 0 reset to defaults, 12 kept"));
  ASSERT_EQ(tool("init " + q(db()) + " --machine E2 --zones 1").status, 0);
  {
    Sql sql(db());
    EXPECT_EQ(sql.one("SELECT Max FROM PRESET_DEFS WHERE rowid = 1"), "250.0");
    EXPECT_EQ(sql.one("SELECT count(*) FROM PRESET_DEFS"), "24");
  }
  // Forcing with one zone resets that zone's rows and deletes nothing: the total stays at 18 rows
  // of E1 plus 6 of E2, although zones 2 and 3 of E1 are outside the request.
  ToolRun force = tool("init " + q(db()) + " --machine E1 --zones 1 --force");
  EXPECT_EQ(force.status, 0);
  Sql sql(db());
  EXPECT_EQ(sql.one("SELECT Max FROM PRESET_DEFS WHERE rowid = 1"), "300.0");
  EXPECT_EQ(sql.one("SELECT count(*) FROM PRESET_DEFS"), "24");
}

TEST_F(ToolTest, WrongUsageIsRefused) {
  struct Case {
    const char* args;
    int status;
    const char* says;
  };
  // The first seven cases fail on the command line itself and give 2. The last one is well-formed
  // and fails on the file, so it gives 1. The quotes around E1;DROP are for the shell, which would
  // otherwise end the command at the semicolon.
  for (const auto& c : {Case{"", 2, "no command"},
                        Case{"frobnicate x", 2, "unknown command"},
                        Case{"init DB", 2, "--machine"},
                        Case{"init DB --machine 'E1;DROP'", 2, "letters, digits"},
                        Case{"init DB --machine E1 --zones 25", 2, "1 to 24"},
                        Case{"init DB --machine E1 --zones x", 2, "1 to 24"},
                        Case{"list", 2, "one database"},
                        Case{"list /nonexistent/x.mdb", 1, "does not exist"}}) {
    SCOPED_TRACE(c.args);
    ToolRun r = tool(c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_THAT(r.out, HasSubstr(c.says));
  }
  // DB is a relative path and the tool inherits the working directory, so a database made by a
  // refused init would turn up here.
  EXPECT_FALSE(std::filesystem::exists("DB"));
}

TEST_F(ToolTest, HelpTellsWhatInitDoesWithAnExistingDatabase) {
  ToolRun r = tool("--help");
  EXPECT_EQ(r.status, 0);
  EXPECT_THAT(r.out, HasSubstr("init DB --machine BEZ [--zones N] [--force]"));
  EXPECT_THAT(r.out, HasSubstr("Rows already present are kept"));
}

TEST_F(ToolTest, ANonSqliteFileIsNeverOverwritten) {
  // The length of 20 is given because the text holds NUL bytes: 4 leading bytes, 15 letters and
  // blanks, and the closing NUL. Built from the bare literal, the string would be empty.
  std::string legacy = std::string("\x00\x01\x00\x00Standard Jet DB\x00", 20) + std::string(3000, 'Q');
  std::string path = writeFile("old.mdb", legacy);
  for (const std::string& args : {"init " + q(path) + " --machine E1", "list " + q(path),
                                  "import " + q(path) + " " + q(csv("none.csv"))}) {
    SCOPED_TRACE(args);
    ToolRun r = tool(args);
    EXPECT_EQ(r.status, 1);
  }
  ToolRun r = tool("init " + q(path) + " --machine E1");
  EXPECT_THAT(r.out, HasSubstr("tavrel-presets import-access"));
  // Compared after all the runs above, so a change by any one of the commands would show.
  EXPECT_EQ(readFile(path), legacy);
}

TEST_F(ToolTest, CsvRoundTrip) {
  ASSERT_EQ(tool("init " + q(db()) + " --machine E1 --zones 2").status, 0);
  {
    Sql sql(db());
    // Rowid 3 is zone 1, set-point 2. 12.25 is exact in binary and 40.1 is not, so the export has
    // to choose digits that read back as the same number.
    sql.exec("UPDATE PRESET_DEFS SET Min = 12.25, Max = 40.1 WHERE rowid = 3");
    // A row that strains the format: a comma and quotes in the name, which must be quoted and
    // doubled, a blank inside the machine name, and limits that need an exponent.
    sql.exec("INSERT INTO PRESET_DEFS (machine_type, var_name, offset_or_bitno, abs_min, abs_max, Min, Max, Pass) "
             "VALUES ('E 2', 'a,\"b\"', 0, -1e300, 1e300, -0.5, 7, 0)");
  }
  ASSERT_EQ(tool("export " + q(db()) + " " + q(csv("a.csv"))).status, 0);
  std::string first = readFile(csv("a.csv"));
  EXPECT_THAT(first, HasSubstr("machine_type,var_name,offset_or_bitno,abs_min,abs_max,Min,Max,Pass\r\n"));
  EXPECT_THAT(first, HasSubstr("E1,Ch1.E1_T_heizung<.mE1_heiz_s_1>,2,0,100,12.25,40.1,3\r\n"));
  EXPECT_THAT(first, HasSubstr("E 2,\"a,\"\"b\"\"\",0,-1e+300,1e+300,-0.5,7,0\r\n"));

  std::string copy = root + "/copy.db";
  // The target does not exist yet, so import creates it. The 13 rows are the 12 from init and the
  // one inserted by hand.
  ToolRun imp = tool("import " + q(copy) + " " + q(csv("a.csv")));
  ASSERT_EQ(imp.status, 0) << imp.out;
  EXPECT_THAT(imp.out, HasSubstr("13 rows added, 0 updated"));
  ASSERT_EQ(tool("export " + q(copy) + " " + q(csv("b.csv"))).status, 0);
  EXPECT_EQ(readFile(csv("b.csv")), first);

  // A second import updates the rows it names, in any column order and letter case of name.
  writeFile("c.csv", "Pass,Max,Min,abs_max,abs_min,offset_or_bitno,var_name,machine_type\n"
                     "4,90,10,100,0,1,CH1.E1_T_HEIZUNG<.ME1_HEIZ_S_2>,E1\n");
  ToolRun upd = tool("import " + q(copy) + " " + q(csv("c.csv")));
  ASSERT_EQ(upd.status, 0) << upd.out;
  EXPECT_THAT(upd.out, HasSubstr("0 rows added, 1 updated"));
  Sql sql(copy);
  // Rowid 8 is six rows of zone 1, then set-point 1 of zone 2. The file spelled the name in
  // capitals; the match ignores case and the stored spelling stays.
  EXPECT_EQ(sql.one("SELECT Min, Max, Pass, var_name FROM PRESET_DEFS WHERE rowid = 8"),
            "10.0|90.0|4|Ch1.E1_T_heizung<.mE1_heiz_s_2>");
}

TEST_F(ToolTest, BadRowsAreRefusedWithTheirLineNumbersAndNothingIsWritten) {
  ASSERT_EQ(tool("init " + q(db()) + " --machine E1 --zones 1").status, 0);
  ASSERT_EQ(tool("export " + q(db()) + " " + q(csv("before.csv"))).status, 0);
  writeFile("bad.csv",
            "machine_type,var_name,offset_or_bitno,abs_min,abs_max,Min,Max,Pass\r\n"  // 1
            "E1,v1,0,0,400,10,300,1\r\n"                                              // 2 good
            "E1,v1,6,0,400,10,300,1\r\n"                                              // 3 offset
            "E1,v1,1,0,400,310,300,1\r\n"                                             // 4 Min > Max
            "E1,v1,2,0,hot,10,300,1\r\n"                                              // 5 not a number
            "E1,v1,3,0,400,10,300\r\n"                                                // 6 field count
            "\r\n"                                                                    // 7 blank, skipped
            "E1,V1,0,0,400,10,300,1\r\n"                                              // 8 same as 2
            ",v2,0,0,400,10,300,1.5\r\n"                                              // 9 two faults
            "E1,\"multi\r\nline\",0,0,1,0,1,99999\r\n");                              // 10-11 Pass
  ToolRun r = tool("import " + q(db()) + " " + q(csv("bad.csv")));
  EXPECT_EQ(r.status, 1);
  const std::string f = csv("bad.csv");
  for (const std::string& line :
       {f + ":3: offset_or_bitno 6 is outside 0 to 5", f + ":4: limits out of order",
        f + ":5: abs_max 'hot' is not a number", f + ":6: 7 fields, the header has 8",
        f + ":8: the same preset as line 2", f + ":9: machine_type is empty", f + ":9: Pass '1.5' is not a whole number",
        f + ":10: Pass 99999 is outside 0 to 32767"}) {
    EXPECT_THAT(r.out, HasSubstr(line));
  }
  EXPECT_THAT(r.out, Not(HasSubstr(f + ":2:")));
  EXPECT_THAT(r.out, HasSubstr("nothing was written"));
  ASSERT_EQ(tool("export " + q(db()) + " " + q(csv("after.csv"))).status, 0);
  // Row 2 was good and is still absent: one bad row holds back the whole import.
  EXPECT_EQ(readFile(csv("after.csv")), readFile(csv("before.csv")));
}

// Names the panel can never look up are refused before anything is written; what is echoed
// of a value is escaped and short.
TEST_F(ToolTest, NamesThatCanNeverMatchAreRefusedWithTheirLinesAndShortValues) {
  const std::string header = "machine_type,var_name,offset_or_bitno,abs_min,abs_max,Min,Max,Pass\r\n";
  const std::string tail = ",0,0,400,10,300,1\r\n";
  const std::string text = header +
                           "E1,v1" + tail +                                   // 2 good
                           "\"E1\r\",v2" + tail +                            // 3 CR in the machine
                           "E1,\"v\n3\"" + tail +                            // 4-5 LF in the variable
                           "E1,v" + std::string(1, '\0') + "6" + tail +       // 6 NUL
                           "E1,v\xFF\xFE" + tail +                            // 7 not UTF-8
                           "E1,v\xC0\xAF" + tail +                            // 8 overlong
                           " E1,v9" + tail +                                  // 9 leading blank
                           "\"E1 \",v10" + tail +                             // 10 trailing blank
                           "E1,v11,0,0," + std::string(300, '9') + "x,10,300,1\r\n";  // 11 long junk
  writeFile("names.csv", text);
  ToolRun r = tool("import " + q(db()) + " " + q(csv("names.csv")));
  EXPECT_EQ(r.status, 1);
  const std::string f = csv("names.csv");
  for (const std::string& line :
       {f + ":3: machine_type 'E1\\x0D' holds a line break, so it can never match",
        f + ":4: var_name 'v\\x0A3' holds a line break", f + ":6: var_name 'v\\x006' holds a NUL character",
        f + ":7: var_name 'v\\xFF\\xFE' is not valid UTF-8", f + ":8: var_name 'v\\xC0\\xAF' is not valid UTF-8",
        f + ":9: machine_type ' E1' has blanks at its start or end",
        f + ":10: machine_type 'E1 ' has blanks at its start or end",
        f + ":11: abs_max '" + std::string(40, '9') + "...' is not a number"}) {
    EXPECT_THAT(r.out, HasSubstr(line));
  }
  EXPECT_THAT(r.out, Not(HasSubstr(f + ":2:")));
  // The echo stops after 40 characters, so 41 nines in a row would mean the long value was printed
  // further than that.
  EXPECT_THAT(r.out, Not(HasSubstr(std::string(41, '9'))));
  EXPECT_EQ(r.out.find('\0'), std::string::npos);
  // The database did not exist before the run, so a refused import must not even create an empty
  // one.
  EXPECT_FALSE(std::filesystem::exists(db()));
}

// Updating goes by key: each row of the file reaches its own row, also among many machines.
TEST_F(ToolTest, ImportUpdatesByKeyAndAddsTheRest) {
  ASSERT_EQ(tool("init " + q(db()) + " --machine E1 --zones 2").status, 0);
  ASSERT_EQ(tool("init " + q(db()) + " --machine E2 --zones 1").status, 0);
  writeFile("u.csv", "machine_type,var_name,offset_or_bitno,abs_min,abs_max,Min,Max,Pass\r\n"
                     "E2,CH1.E2_T_HEIZUNG<.ME2_HEIZ_S_1>,3,0,100,7,70,2\r\n"
                     "E1,Ch1.E1_T_heizung<.mE1_heiz_s_2>,0,0,400,11,111,4\r\n"
                     "E3,Ch1.E3_T_heizung<.mE3_heiz_s_1>,0,0,400,1,2,0\r\n");
  ToolRun r = tool("import " + q(db()) + " " + q(csv("u.csv")));
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_THAT(r.out, HasSubstr("1 rows added, 2 updated"));
  Sql sql(db());
  // 12 rows of E1, 6 of E2 and the new one of E3, which therefore gets rowid 19.
  EXPECT_EQ(sql.one("SELECT count(*) FROM PRESET_DEFS"), "19");
  EXPECT_EQ(sql.one("SELECT Min, Max, Pass FROM PRESET_DEFS WHERE machine_type = 'E2' AND offset_or_bitno = 3"),
            "7.0|70.0|2");
  // Rowid 7 is zone 2, set-point 0 of E1, the key named in the file's second data row. The count
  // that follows shows that no other row took its values.
  EXPECT_EQ(sql.one("SELECT Min, Max, Pass FROM PRESET_DEFS WHERE rowid = 7"), "11.0|111.0|4");
  EXPECT_EQ(sql.one("SELECT count(*) FROM PRESET_DEFS WHERE Min = 11"), "1");
  EXPECT_EQ(sql.one("SELECT var_name FROM PRESET_DEFS WHERE rowid = 19"), "Ch1.E3_T_heizung<.mE3_heiz_s_1>");
}

TEST_F(ToolTest, BadHeaderIsRefused) {
  // One header with three faults: offset is unknown, Pass comes twice, and because of the wrong
  // name offset_or_bitno is missing. All are told in one run.
  writeFile("h.csv", "machine_type,var_name,offset,abs_min,abs_max,Min,Max,Pass,Pass\r\n");
  ToolRun r = tool("import " + q(db()) + " " + q(csv("h.csv")));
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.out, HasSubstr(":1: unknown column 'offset'"));
  EXPECT_THAT(r.out, HasSubstr(":1: column 'Pass' twice"));
  EXPECT_THAT(r.out, HasSubstr(":1: column 'offset_or_bitno' missing"));
  EXPECT_FALSE(std::filesystem::exists(db()));
}

TEST_F(ToolTest, ImportAccessRefusesAFileThatIsNoAccessDatabase) {
  std::string path = writeFile("notaccess.mdb", "just some text, no database at all\n");
  // The database to fill comes first, the Access file to read second. The target stays absent when
  // the source is refused.
  ToolRun r = tool("import-access " + q(db()) + " " + q(path));
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.out, HasSubstr("cannot be read as an Access database"));
  EXPECT_FALSE(std::filesystem::exists(db()));
  ToolRun missing = tool("import-access " + q(db()) + " " + q(root + "/none.mdb"));
  EXPECT_EQ(missing.status, 1);
  EXPECT_THAT(missing.out, HasSubstr("does not exist"));
}

TEST_F(ToolTest, ListShowsTheRowsOfOneMachine) {
  ASSERT_EQ(tool("init " + q(db()) + " --machine E1 --zones 1").status, 0);
  ASSERT_EQ(tool("init " + q(db()) + " --machine E2 --zones 2").status, 0);
  ToolRun r = tool("list " + q(db()) + " --machine E2");
  EXPECT_EQ(r.status, 0);
  // Two zones of E2 make 12 rows; with E1's six counted in, it would be 18.
  EXPECT_THAT(r.out, HasSubstr("12 rows"));
  EXPECT_THAT(r.out, HasSubstr("Ch1.E2_T_heizung<.mE2_heiz_s_2>"));
  EXPECT_THAT(r.out, Not(HasSubstr("mE1_")));
}

}  // namespace
}  // namespace tavrel::testing
