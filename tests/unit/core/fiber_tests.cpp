// Procedures on stacks of their own: suspended and resumed in any order, on one thread.
#include "host/core/Fiber.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

using tavrel::host::Fiber;

TEST(Fiber, ProceduresWaitAndGoOnEachWhenResumedInAnyOrder) {
  std::vector<std::string> log;
  Fiber* a = nullptr;
  Fiber* b = nullptr;
  Fiber fa([&] {
    log.push_back("a1");
    EXPECT_EQ(Fiber::current(), a);
    a->suspend();
    log.push_back("a2");
  });
  Fiber fb([&] {
    log.push_back("b1");
    b->suspend();
    log.push_back("b2");
    b->suspend();
    log.push_back("b3");
  });
  // Both procedures use these pointers, yet they may be set this late: a procedure does not start
  // when its Fiber is constructed but at the first resume. That call returns false while the
  // procedure is suspended and true once it has ended.
  a = &fa;
  b = &fb;
  EXPECT_FALSE(fa.resume());
  EXPECT_FALSE(fb.resume());
  EXPECT_EQ(Fiber::current(), nullptr);
  EXPECT_FALSE(fb.resume());  // b goes on first, although a waited longer
  EXPECT_TRUE(fa.resume());
  EXPECT_TRUE(fb.resume());
  EXPECT_EQ(log, (std::vector<std::string>{"a1", "b1", "b2", "a2", "b3"}));
  EXPECT_TRUE(fa.done());
  EXPECT_TRUE(fa.resume()) << "an ended procedure stays ended";
}

TEST(Fiber, AnErrorEndsOnlyItsProcedureAndAResumeFromInsideStartsAnother) {
  bool innerRan = false;
  Fiber failing([] { throw std::runtime_error("broken"); });
  // The exception does not come out of resume; the caller just sees an ended procedure.
  EXPECT_TRUE(failing.resume());
  Fiber outer([&] {
    // A fiber may be made and resumed while another one runs, and control returns to outer when
    // inner ends.
    Fiber inner([&] { innerRan = true; });
    EXPECT_TRUE(inner.resume());
    EXPECT_NE(Fiber::current(), &inner);
  });
  EXPECT_TRUE(outer.resume());
  EXPECT_TRUE(innerRan);
}
