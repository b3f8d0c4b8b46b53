// Shared values: every panel of a host builds the same controls and, watching the same
// machine, mostly shows the same values and reads the same preset records. Such values are
// kept immutable, once for all their holders; a change makes (or finds) the value with the
// change. A station then costs little more than a pointer where it shows what the others show.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <typeinfo>
#include <utility>

namespace tavrel {

class Variant;

// Combines one field into a value's hash.
inline void hashInto(std::size_t& h, std::size_t v) { h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2); }
inline void hashInto(std::size_t& h, const std::string& s) { hashInto(h, std::hash<std::string>{}(s)); }
inline void hashInto(std::size_t& h, float v) { hashInto(h, std::hash<float>{}(v)); }
inline void hashInto(std::size_t& h, double v) { hashInto(h, std::hash<double>{}(v)); }
inline void hashInto(std::size_t& h, const void* p) { hashInto(h, std::hash<const void*>{}(p)); }
template <class T>
inline void hashInto(std::size_t& h, const std::shared_ptr<T>& p) { hashInto(h, static_cast<const void*>(p.get())); }
void hashInto(std::size_t& h, const Variant& v);
template <class... T>
std::size_t hashAll(const T&... fields) {
  std::size_t h = 0;
  (hashInto(h, fields), ...);
  return h;
}

// The process-wide pool of shared values. It lives in the platform library, so that the host,
// the component module and the platform share one pool whichever of them made a value. A
// value is freed when its last holder lets go.
class StatePool {
 public:
  struct Node {
    virtual ~Node() = default;
    std::size_t hash = 0;
    // Holders. Raised from 0 never: the holder that takes it to 0 frees the node.
    mutable std::atomic<std::size_t> refs{0};
    const std::type_info* type = nullptr;
    // In the pool, to be found by equal values; false for a holder's own draft (see Shared::edit).
    bool pooled = true;
  };
  struct Ops {
    const std::type_info& type;
    bool (*equals)(const Node&, const void* value);
    Node* (*make)(void* value);  // moves the value into a new node
  };
  // The node holding a value equal to *value (of the type ops names), retained; made from it
  // (moved) when no such node exists yet.
  static const Node* intern(const Ops& ops, std::size_t hash, void* value);
  static void retain(const Node* n) { n->refs.fetch_add(1, std::memory_order_relaxed); }
  static void release(const Node* n) {
    if (n->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    if (n->pooled) free(n);
    else delete n;
  }
  // Values alive now, over all types (for tests and benchmarks).
  static std::size_t size();

 private:
  static void free(const Node* n);
};

// A shared value of type S. S needs operator== and a member hash().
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

  const S& operator*() const { return typed().value; }
  const S* operator->() const { return &typed().value; }
  // Holders of equal shared values hold one node: equal values are the same node (a draft
  // of edit() is its holder's own until share()).
  bool operator==(const Shared& o) const { return m_node == o.m_node; }
  const void* identity() const { return m_node; }
  const StatePool::Node* node() const { return m_node; }
  bool drafted() const { return !m_node->pooled; }

  // Applies change to a copy of the value and shares the result; false when nothing changed.
  template <class F>
  bool update(F&& change) {
    S next = typed().value;
    change(next);
    if (next == typed().value) return false;
    const StatePool::Node* n = intern(std::move(next));
    StatePool::release(m_node);
    m_node = n;
    return true;
  }

  // Changes the value in a draft of the holder's own, made from the shared value on the first
  // edit and changed in place after that: a value edited many times between two share()s
  // (a knob dragged, a tick's six zones) is copied once and looked up once, not per edit.
  template <class F>
  void edit(F&& change) {
    if (!m_node->pooled && m_node->refs.load(std::memory_order_acquire) == 1) {
      change(const_cast<Node*>(&typed())->value);
      return;
    }
    S next = typed().value;
    change(next);
    auto* draft = new Node(std::move(next));
    draft->pooled = false;
    draft->refs.store(1, std::memory_order_relaxed);
    draft->type = &typeid(S);
    StatePool::release(m_node);
    m_node = draft;
  }
  // Shares a draft: the holder takes the pooled node of an equal value (made when there is none).
  void share() {
    if (m_node->pooled) return;
    S value = m_node->refs.load(std::memory_order_acquire) == 1 ? std::move(const_cast<Node*>(&typed())->value)
                                                                : typed().value;
    const StatePool::Node* n = intern(std::move(value));
    StatePool::release(m_node);
    m_node = n;
  }

 private:
  struct Node : StatePool::Node {
    explicit Node(S&& v) : value(std::move(v)) {}
    S value;
  };
  const Node& typed() const { return *static_cast<const Node*>(m_node); }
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
template <class S>
inline void hashInto(std::size_t& h, const Shared<S>& s) { hashInto(h, s.identity()); }

// A hold on a shared value of any type, kept to know it again: while held, no other value
// can get its node (and with it its identity).
class StateRef {
 public:
  StateRef() = default;
  explicit StateRef(const StatePool::Node* n) : m_node(n) {
    if (m_node) StatePool::retain(m_node);
  }
  StateRef(const StateRef& o) : StateRef(o.m_node) {}
  StateRef& operator=(const StateRef& o) {
    if (o.m_node) StatePool::retain(o.m_node);
    if (m_node) StatePool::release(m_node);
    m_node = o.m_node;
    return *this;
  }
  ~StateRef() {
    if (m_node) StatePool::release(m_node);
  }
  const StatePool::Node* get() const { return m_node; }
  // True when nothing but this hold keeps the value.
  bool last() const { return m_node && m_node->refs.load(std::memory_order_acquire) == 1; }

 private:
  const StatePool::Node* m_node = nullptr;
};

// A text held once for all its holders (names, references, limit texts, remarks repeated in
// many controls and records); copied, compared and hashed as a pointer, read as a std::string.
class SharedText {
 public:
  SharedText() = default;
  SharedText(std::string_view text) : m_text(Value{std::string(text)}) {}
  SharedText(const std::string& text) : m_text(Value{text}) {}
  SharedText(const char* text) : SharedText(std::string_view(text)) {}
  SharedText& operator=(std::string_view text) { return *this = SharedText(text); }
  SharedText& operator=(const std::string& text) { return *this = SharedText(text); }
  SharedText& operator=(const char* text) { return *this = SharedText(text); }

  const std::string& str() const { return m_text->text; }
  operator const std::string&() const { return str(); }
  operator std::string_view() const { return str(); }
  const char* c_str() const { return str().c_str(); }
  bool empty() const { return str().empty(); }
  size_t size() const { return str().size(); }
  void clear() { *this = SharedText(); }
  size_t find(std::string_view part, size_t from = 0) const { return str().find(part, from); }
  SharedText& operator+=(std::string_view more) { return *this = SharedText(str() + std::string(more)); }

  friend bool operator==(const SharedText& a, const SharedText& b) { return a.m_text == b.m_text; }
  friend bool operator==(const SharedText& a, const std::string& b) { return a.str() == b; }
  friend bool operator==(const SharedText& a, std::string_view b) { return a.str() == b; }
  friend bool operator==(const SharedText& a, const char* b) { return a.str() == b; }
  friend std::string operator+(const SharedText& a, const std::string& b) { return a.str() + b; }
  friend std::string operator+(const std::string& a, const SharedText& b) { return a + b.str(); }
  friend std::string operator+(const SharedText& a, const char* b) { return a.str() + b; }
  friend std::string operator+(const char* a, const SharedText& b) { return a + b.str(); }
  friend std::ostream& operator<<(std::ostream& out, const SharedText& t) { return out << t.str(); }
  friend void hashInto(std::size_t& h, const SharedText& t) { hashInto(h, t.m_text); }

 private:
  struct Value {
    std::string text;
    bool operator==(const Value&) const = default;
    std::size_t hash() const { return std::hash<std::string>{}(text); }
  };
  Shared<Value> m_text;
};

}  // namespace tavrel
