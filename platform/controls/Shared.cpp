/*
 * Keeps one copy of each distinct text and control state for the whole process. Texts go into a
 * set that is never emptied, while states sit in a multimap keyed by hash and carry a reference
 * count. One mutex guards the state map and all its counts, and a second one guards the texts.
 */
#include "platform/controls/Shared.h"

#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include "platform/basic/Variant.h"

namespace tavrel::vb {

namespace {
struct Pool {
  std::mutex mutex;
  std::unordered_multimap<std::size_t, StatePool::Node*> nodes;
};
// Never destroyed: controls of static objects may release their states after main returns.
Pool& pool() {
  static Pool* p = new Pool;
  return *p;
}
}  // namespace

const std::string& Text::intern(std::string_view text) {
  // Nodes never move, so the references stay valid.
  static std::mutex* mutex = new std::mutex;
  static auto* texts = new std::unordered_set<std::string, std::hash<std::string>, std::equal_to<>>;
  std::lock_guard lock(*mutex);
  auto it = texts->find(std::string(text));
  if (it == texts->end()) it = texts->emplace(text).first;
  return *it;
}

// The type goes in first, so an Integer 1 and a Long 1 feed different input to the hash.
void hashInto(std::size_t& h, const Variant& v) {
  hashInto(h, static_cast<std::size_t>(v.type()));
  switch (v.type()) {
    case VarType::Empty:
    case VarType::Null: break;
    case VarType::Boolean: hashInto(h, static_cast<std::size_t>(v.rawBool())); break;
    case VarType::Integer: hashInto(h, static_cast<std::size_t>(v.rawInteger())); break;
    case VarType::Long: hashInto(h, static_cast<std::size_t>(v.rawLong())); break;
    case VarType::Single: hashInto(h, v.rawSingle()); break;
    case VarType::Double: hashInto(h, std::hash<double>{}(v.rawDouble())); break;
    case VarType::String: hashInto(h, v.rawString()); break;
    case VarType::Array:
      for (const Variant& item : v.items()) hashInto(h, item);
      break;
  }
}

const StatePool::Node* StatePool::intern(const Ops& ops, std::size_t hash, void* value) {
  Pool& p = pool();
  std::lock_guard lock(p.mutex);
  auto [from, to] = p.nodes.equal_range(hash);
  for (auto it = from; it != to; ++it) {
    Node* n = it->second;
    // Equal hashes do not prove equal values. The type must be compared first, because equals
    // casts the node to its own state type.
    if (*n->type == ops.type && ops.equals(*n, value)) {
      ++n->refs;
      return n;
    }
  }
  // Made while the lock is still held, so two threads cannot both add a node for the same value.
  Node* n = ops.make(value);
  n->hash = hash;
  n->refs = 1;
  n->type = &ops.type;
  p.nodes.emplace(hash, n);
  return n;
}

void StatePool::retain(const Node* n) {
  Pool& p = pool();
  std::lock_guard lock(p.mutex);
  ++const_cast<Node*>(n)->refs;
}

void StatePool::release(const Node* n) {
  Pool& p = pool();
  {
    std::lock_guard lock(p.mutex);
    // Count and map change under one lock, so intern cannot hand out a node that has reached zero.
    if (--const_cast<Node*>(n)->refs > 0) return;
    auto [from, to] = p.nodes.equal_range(n->hash);
    for (auto it = from; it != to; ++it)
      if (it->second == n) {
        p.nodes.erase(it);
        break;
      }
  }
  // Deleted after unlocking: a state that itself holds a shared state would lock the same mutex
  // again.
  delete n;
}

std::size_t StatePool::size() {
  Pool& p = pool();
  std::lock_guard lock(p.mutex);
  return p.nodes.size();
}

}  // namespace tavrel::vb
