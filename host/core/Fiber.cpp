#include "host/core/Fiber.h"
#include "host/log/Log.h"

#include <boost/context/fiber.hpp>
#include <boost/context/protected_fixedsize_stack.hpp>

#include <cstdio>
#include <exception>
#include <vector>

namespace tavrel::host {

namespace ctx = boost::context;

namespace {

// Panel procedures are shallow, but the regex and JSON code they reach is not: a generous
// stack with a guard page below it, of which only the touched pages cost memory.
constexpr std::size_t kStackSize = 1024 * 1024;

thread_local Fiber* t_current = nullptr;

// Stacks are kept for the next procedure: every tick of every panel runs on one, and mapping
// a fresh stack with its guard page each time costs more than the tick itself. Few are
// kept, since only the procedures waiting in a box hold one for longer.
class StackPool {
 public:
  static constexpr std::size_t kKeep = 8;
  ~StackPool() {
    for (auto& sc : m_free) m_stacks.deallocate(sc);
  }
  ctx::stack_context allocate() {
    if (m_free.empty()) return m_stacks.allocate();
    ctx::stack_context sc = m_free.back();
    m_free.pop_back();
    return sc;
  }
  void deallocate(ctx::stack_context& sc) noexcept {
    if (m_free.size() < kKeep) m_free.push_back(sc);
    else m_stacks.deallocate(sc);
  }

 private:
  ctx::protected_fixedsize_stack m_stacks{kStackSize};
  std::vector<ctx::stack_context> m_free;
};

thread_local StackPool t_stacks;

// The allocator a fiber keeps: a handle on its thread's pool (fibers live on one thread).
struct PooledStack {
  ctx::stack_context allocate() { return t_stacks.allocate(); }
  void deallocate(ctx::stack_context& sc) noexcept { t_stacks.deallocate(sc); }
};

}  // namespace

struct Fiber::Impl {
  std::function<void()> body;
  ctx::fiber fiber;  // the procedure, while it is not running
  ctx::fiber back;   // whoever resumed it, while it runs
  bool done = false;
  bool running = false;
};

Fiber::Fiber(std::function<void()> body) : m_impl(std::make_unique<Impl>()) {
  m_impl->body = std::move(body);
  Impl* impl = m_impl.get();
  m_impl->fiber = ctx::fiber(std::allocator_arg, PooledStack{},
                             [impl](ctx::fiber&& back) {
                               impl->back = std::move(back);
                               try {
                                 impl->body();
                               } catch (const std::exception& e) {
                                 log::line(std::string("a procedure ended with an error: ") + e.what());
                               } catch (...) {
                                 log::line("a procedure ended with an unknown error");
                               }
                               impl->done = true;
                               return std::move(impl->back);
                             });
}

Fiber::~Fiber() {
  // Unwinding a suspended procedure would throw through panel code whose guards catch
  // everything: a fiber that goes while suspended (the host shuts down inside a box) keeps
  // its stack instead.
  if (!m_impl->done) (void)m_impl.release();
}

bool Fiber::resume() {
  if (m_impl->done || m_impl->running) return m_impl->done;
  Fiber* saved = t_current;
  t_current = this;
  m_impl->running = true;
  m_impl->fiber = std::move(m_impl->fiber).resume();
  m_impl->running = false;
  t_current = saved;
  return m_impl->done;
}

bool Fiber::done() const { return m_impl->done; }
bool Fiber::running() const { return m_impl->running; }

void Fiber::suspend() {
  if (t_current != this || !m_impl->running) return;
  m_impl->back = std::move(m_impl->back).resume();
}

Fiber* Fiber::current() { return t_current; }

}  // namespace tavrel::host
