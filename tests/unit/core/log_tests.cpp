// The host's log: whatever a line carries from outside stays one line, and no terminal
// escape reaches the operator's console.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "host/log/Log.h"

namespace tavrel::host {
namespace {

TEST(Log, ControlCharactersAreWrittenEscaped) {
  struct Case {
    std::string in, out;
  };
  for (const Case& c : std::vector<Case>{
           {"anna", "anna"},
           {"anna\ntavrel-host: login of 'admin' accepted", "anna\\ntavrel-host: login of 'admin' accepted"},
           {"a\rb\tc", "a\\rb\\tc"},
           {"\x1b[2J\x1b[31mred", "\\x1b[2J\\x1b[31mred"},
           {std::string("nul\0end", 7), "nul\\x00end"},
           {"del\x7f", "del\\x7f"},
           {"back\\nslash", "back\\\\nslash"},  // an escape written by hand is no escape
           {"Größe ٣", "Größe ٣"},              // text in any language passes as it is
       })
    EXPECT_EQ(log::escaped(c.in), c.out) << c.out;
}

TEST(Log, ALoggedNameIsExactlyOneLine) {
  std::string file = ::testing::TempDir() + "tavrel-log-" + std::to_string(::getpid());
  std::fflush(stderr);
  int saved = ::dup(2);
  std::FILE* f = std::fopen(file.c_str(), "w");
  ASSERT_NE(f, nullptr);
  ::dup2(::fileno(f), 2);
  log::session(7, "dropped input: login of 'x\ntavrel-host: session 1: forged'");
  std::fflush(stderr);
  ::dup2(saved, 2);
  ::close(saved);
  std::fclose(f);
  std::ifstream in(file);
  std::stringstream all;
  all << in.rdbuf();
  std::remove(file.c_str());
  EXPECT_EQ(all.str(), "tavrel-host: session 7: dropped input: login of 'x\\ntavrel-host: session 1: forged'\n");
}

}  // namespace
}  // namespace tavrel::host
