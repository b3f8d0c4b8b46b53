// What controls show a browser, as JSON text made once per distinct state and language:
// the stations watching the same page hold the same shared states, so their snapshots and
// deltas are made of the same texts, formatted by the first panel that shows them.
#pragma once

#include <cstddef>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/controls/Properties.h"

namespace tavrel::host {

class ControlTexts {
 public:
  // The control's properties as an object text ("{...}"), all of them or, with `from`, those
  // whose text differs from what the state `from` showed (the marked ones when that state is
  // not known). The control is made to share its state first. `lang` names the language its
  // texts are in (an interned string).
  std::string object(vb::Control& c, const std::string* lang);
  // `own` (when given) is set when the delta is this control's alone: made from its marks,
  // since `from` is no state whose texts are known, or from a control without a shared state.
  std::string delta(vb::Control& c, const StatePool::Node* from, const std::string* lang, bool* own = nullptr);

  // The end of a flush: the deltas made during it are forgotten; texts of states that no
  // control holds any more go now and then.
  void endFlush();
  size_t size() const { return m_texts.size(); }

 private:
  struct Key {
    const StatePool::Node* node;
    const std::string* lang;
    bool operator==(const Key&) const = default;
  };
  struct Pair {
    const StatePool::Node* from;
    const StatePool::Node* to;
    const std::string* lang;
    bool operator==(const Pair&) const = default;
  };
  struct Hash {
    size_t operator()(const Key& k) const { return std::hash<const void*>{}(k.node) * 31 + std::hash<const void*>{}(k.lang); }
    size_t operator()(const Pair& k) const {
      return (std::hash<const void*>{}(k.from) * 31 + std::hash<const void*>{}(k.to)) * 31 + std::hash<const void*>{}(k.lang);
    }
  };
  struct Texts {
    StateRef state;                  // keeps the node, so that no other value takes its identity
    std::vector<std::string> props;  // `"name":value` of each property of the class's table
  };
  const Texts& texts(const vb::Control& c, const StatePool::Node* node, const std::string* lang);

  std::unordered_map<Key, Texts, Hash> m_texts;
  std::unordered_map<Pair, std::string, Hash> m_deltas;  // this flush's
  size_t m_swept = 0;  // entries after the last sweep
};

}  // namespace tavrel::host
