// Report and resume: every procedure of the component runs its steps under a Guard.
// A failing step is reported through ErrMessage with the procedure's fixed name, cleared,
// and the procedure goes on with its next step.
//
//   Guard g{"SeiteWechseln"};
//   g([&] { Timer.Enabled(false); });
//   if (g.test([&] { return Seite < 2; })) { ... }   // a failing test enters the branch
//
// A guarded callee reports and returns normally, so its caller reports nothing for it.
#pragma once

#include <exception>
#include <utility>

#include "platform/basic/RuntimeError.h"

namespace tavrel {

class Guard {
 public:
  explicit Guard(const char* procedure) : m_procedure(procedure) {}
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;

  // Runs one step; a run-time error (or any other exception) is reported and cleared.
  template <class Step>
  void operator()(Step&& step) noexcept {
    try {
      std::forward<Step>(step)();
    } catch (const RuntimeError& e) {
      report(e);
    } catch (const std::exception& e) {
      report(RuntimeError(51, e.what(), "Tavrel"));
    }
  }

  // Evaluates a condition; when evaluating it fails, the failure is reported and the
  // answer is true, so that execution continues in the condition's then-branch.
  template <class Test>
  bool test(Test&& condition) noexcept {
    try {
      return static_cast<bool>(std::forward<Test>(condition)());
    } catch (const RuntimeError& e) {
      report(e);
    } catch (const std::exception& e) {
      report(RuntimeError(51, e.what(), "Tavrel"));
    }
    return true;
  }

  const char* procedure() const { return m_procedure; }
  int failures() const { return m_failures; }

 private:
  void report(const RuntimeError& e) noexcept;
  const char* m_procedure;
  int m_failures = 0;
};

}  // namespace tavrel
