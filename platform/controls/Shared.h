// Shared control state: every panel of a host builds the same controls and, watching the same
// machine, mostly shows the same values. A control therefore keeps its values in an immutable
// state that all controls with equal values share; a change makes (or finds) the state with
// the new values. A station then costs little more than a pointer per control.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <utility>

namespace tavrel {
class Variant;
}

namespace tavrel::vb {

// A text kept once for the whole process and copied, compared and hashed as a pointer: for
// the names, references, fonts and limit texts of controls, which come from the installation
// and its database (a bounded set; such texts are never freed).
class Text {
 public:
  Text() : m_text(&intern({})) {}
  Text(std::string_view text) : m_text(&intern(text)) {}
  Text(const std::string& text) : Text(std::string_view(text)) {}
  Text(const char* text) : Text(std::string_view(text)) {}
  const std::string& str() const { return *m_text; }
  operator const std::string&() const { return *m_text; }
  bool empty() const { return m_text->empty(); }
  bool operator==(const Text& o) const { return m_text == o.m_text; }
  friend bool operator==(const Text& a, const std::string& b) { return *a.m_text == b; }
  friend bool operator==(const Text& a, const char* b) { return *a.m_text == b; }

  // The one copy of a text.
  static const std::string& intern(std::string_view text);

 private:
  const std::string* m_text;
};

// Combines one field into a state's hash.
inline void hashInto(std::size_t& h, std::size_t v) { h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2); }
inline void hashInto(std::size_t& h, const std::string& s) { hashInto(h, std::hash<std::string>{}(s)); }
inline void hashInto(std::size_t& h, float v) { hashInto(h, std::hash<float>{}(v)); }
inline void hashInto(std::size_t& h, const void* p) { hashInto(h, std::hash<const void*>{}(p)); }
template <class T>
inline void hashInto(std::size_t& h, const std::shared_ptr<T>& p) { hashInto(h, static_cast<const void*>(p.get())); }
inline void hashInto(std::size_t& h, const Text& t) { hashInto(h, static_cast<const void*>(&t.str())); }
void hashInto(std::size_t& h, const Variant& v);
template <class... T>
std::size_t hashAll(const T&... fields) {
  std::size_t h = 0;
  (hashInto(h, fields), ...);
  return h;
}

// The process-wide pool of shared states. It lives in the platform library, so that the host,
// the component module and the platform share one pool whichever of them made a state.
class StatePool {
 public:
  struct Node {
    virtual ~Node() = default;
    std::size_t hash = 0;
    std::size_t refs = 0;  // guarded by the pool's lock
    const std::type_info* type = nullptr;
  };
  struct Ops {
    const std::type_info& type;
    bool (*equals)(const Node&, const void* value);
    Node* (*make)(void* value);  // moves the value into a new node
  };
  // The node holding a value equal to *value (of the type ops names), retained; made from it
  // (moved) when no such node exists yet.
  static const Node* intern(const Ops& ops, std::size_t hash, void* value);
  static void retain(const Node* n);
  static void release(const Node* n);
  // States alive now, over all types (for tests and benchmarks).
  static std::size_t size();
};

// A handle to a shared state S. S needs operator== and a member hash().
template <class S>
class Shared {
 public:
  Shared() : Shared(S{}) {}
  explicit Shared(S value) : m_node(intern(std::move(value))) {}
  Shared(const Shared& o) : m_node(o.m_node) { StatePool::retain(m_node); }
  Shared& operator=(const Shared& o) {
    if (m_node != o.m_node) {
      StatePool::retain(o.m_node);
      StatePool::release(m_node);
      m_node = o.m_node;
    }
    return *this;
  }
  ~Shared() { StatePool::release(m_node); }

  const S& operator*() const { return node().value; }
  const S* operator->() const { return &node().value; }

  // Applies change to a copy of the state and shares the result; false when nothing changed.
  template <class F>
  bool update(F&& change) {
    S next = node().value;
    change(next);
    if (next == node().value) return false;
    const StatePool::Node* n = intern(std::move(next));
    StatePool::release(m_node);
    m_node = n;
    return true;
  }

 private:
  struct Node : StatePool::Node {
    explicit Node(S&& v) : value(std::move(v)) {}
    S value;
  };
  const Node& node() const { return *static_cast<const Node*>(m_node); }
  static const StatePool::Node* intern(S&& value) {
    static const StatePool::Ops ops{
        typeid(S),
        [](const StatePool::Node& n, const void* v) { return static_cast<const Node&>(n).value == *static_cast<const S*>(v); },
        [](void* v) -> StatePool::Node* { return new Node(std::move(*static_cast<S*>(v))); }};
    std::size_t h = value.hash();
    return StatePool::intern(ops, h, &value);
  }
  const StatePool::Node* m_node;
};

// An event handler. Copies share one handler, so that the elements of a control array cost a
// pointer each for an event wired once for all of them.
template <class Sig>
class Event;
template <class R, class... A>
class Event<R(A...)> {
 public:
  Event() = default;
  Event(std::nullptr_t) {}
  template <class F, class = std::enable_if_t<!std::is_same_v<std::decay_t<F>, Event> &&
                                              std::is_invocable_r_v<R, F&, A...>>>
  Event(F f) {
    std::function<R(A...)> fn(std::move(f));
    if (fn) m_handler = new Handler{std::move(fn)};
  }
  Event(const Event& o) : m_handler(o.m_handler) {
    if (m_handler) m_handler->refs.fetch_add(1, std::memory_order_relaxed);
  }
  Event& operator=(Event o) {
    std::swap(m_handler, o.m_handler);
    return *this;
  }
  ~Event() {
    if (m_handler && m_handler->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete m_handler;
  }
  explicit operator bool() const { return m_handler != nullptr; }
  R operator()(A... args) const { return m_handler->fn(std::forward<A>(args)...); }

 private:
  struct Handler {
    std::function<R(A...)> fn;
    std::atomic<int> refs{1};
  };
  Handler* m_handler = nullptr;
};

}  // namespace tavrel::vb
