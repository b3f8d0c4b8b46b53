// A procedure on a stack of its own, run on the UI thread: it may suspend itself (a message
// box, a wait for the database) and is resumed later by the UI loop, while other procedures
// and the loop itself go on in between. Never two at once: the panel's state stays
// single-threaded.
#pragma once

#include <functional>
#include <memory>

namespace tavrel::host {

class Fiber {
 public:
  explicit Fiber(std::function<void()> body);
  // A fiber that goes while suspended is not unwound (see Fiber.cpp).
  ~Fiber();
  Fiber(const Fiber&) = delete;
  Fiber& operator=(const Fiber&) = delete;

  // Runs the procedure until it ends or suspends; true when it has ended. An exception that
  // leaves the procedure is reported on stderr and ends it.
  bool resume();
  bool done() const;
  bool running() const;

  // From inside the running procedure: back to whoever resumed it.
  void suspend();

  // The fiber whose procedure runs now; nothing on the loop's own stack.
  static Fiber* current();

 private:
  struct Impl;
  std::unique_ptr<Impl> m_impl;
};

}  // namespace tavrel::host
