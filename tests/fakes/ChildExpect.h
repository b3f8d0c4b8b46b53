// A check inside a forked child of a test: gtest's own macros cannot report from there, so a
// failed check names itself on standard error and the child exits 1 for the parent to see.
#pragma once

#include <cstdio>

#define CHILD_EXPECT(cond)                                                    \
  do {                                                                        \
    if (!(cond)) {                                                            \
      std::fprintf(stderr, "%s:%d: failed: %s\n", __FILE__, __LINE__, #cond); \
      return 1;                                                               \
    }                                                                         \
  } while (0)
