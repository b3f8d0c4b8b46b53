/*
 * Lets equal values share one counted node across the whole process. Under the pool's mutex,
 * intern looks among the nodes of the same hash and either adds a holder to an equal one or
 * inserts a new one; free takes a node out of the pool and deletes it.
 */
#include "platform/basic/Shared.h"

#include <mutex>
#include <unordered_map>

#include "platform/basic/Variant.h"

namespace tavrel {

namespace {
struct Pool {
  std::mutex mutex;
  std::unordered_multimap<std::size_t, StatePool::Node*> nodes;
};
// Never destroyed: holders in static objects may let go of their values after main returns.
Pool& pool() {
  static Pool* p = new Pool;
  return *p;
}
}  // namespace

// The type goes in first, so Integer 1 and Long 1 feed the hash differently.
void hashInto(std::size_t& h, const Variant& v) {
  hashInto(h, static_cast<std::size_t>(v.type()));
  switch (v.type()) {
    case VarType::Empty:
    case VarType::Null: break;
    case VarType::Boolean: hashInto(h, static_cast<std::size_t>(v.rawBool())); break;
    case VarType::Integer: hashInto(h, static_cast<std::size_t>(v.rawInteger())); break;
    case VarType::Long: hashInto(h, static_cast<std::size_t>(v.rawLong())); break;
    case VarType::Single: hashInto(h, v.rawSingle()); break;
    case VarType::Double: hashInto(h, v.rawDouble()); break;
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
    // An equal hash only makes a candidate; type and value decide.
    if (*n->type != ops.type || !ops.equals(*n, value)) continue;
    // A node whose last holder is letting go is left to it: taken only while still held.
    std::size_t refs = n->refs.load(std::memory_order_relaxed);
    // A failed exchange reloads refs, so the loop ends with a holder added or at zero. At zero a
    // new node is made beside the dying one, and two equal nodes can exist until free removes the
    // old one.
    while (refs > 0 && !n->refs.compare_exchange_weak(refs, refs + 1, std::memory_order_acq_rel)) {
    }
    if (refs > 0) return n;
  }
  Node* n = ops.make(value);
  n->hash = hash;
  n->refs.store(1, std::memory_order_relaxed);
  n->type = &ops.type;
  p.nodes.emplace(hash, n);
  return n;
}

void StatePool::free(const Node* n) {
  Pool& p = pool();
  {
    std::lock_guard lock(p.mutex);
    auto [from, to] = p.nodes.equal_range(n->hash);
    // Several nodes can share a hash, so the entry is picked by its address.
    for (auto it = from; it != to; ++it)
      if (it->second == n) {
        p.nodes.erase(it);
        break;
      }
  }
  delete n;
}

std::size_t StatePool::size() {
  Pool& p = pool();
  std::lock_guard lock(p.mutex);
  return p.nodes.size();
}

}  // namespace tavrel
