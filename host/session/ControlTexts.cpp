/*
 * Formats a control's properties once per state node and language, then joins those cached pieces
 * into full objects or deltas. Both entry points make the control share its state first, because
 * its node is the cache key; a control without a node is formatted directly and never cached.
 * Deltas are remembered until endFlush, which also sweeps the texts once enough have gathered.
 */
#include "host/session/ControlTexts.h"

namespace tavrel::host {

namespace {

std::string join(const std::vector<const std::string*>& parts) {
  std::string text = "{";
  for (const std::string* p : parts) {
    if (text.size() > 1) text += ',';
    text += *p;
  }
  text += '}';
  return text;
}

}  // namespace

const ControlTexts::Texts& ControlTexts::texts(const vb::Control& c, const StatePool::Node* node, const std::string* lang) {
  auto [it, made] = m_texts.try_emplace(Key{node, lang});
  if (made) {
    it->second.state = StateRef(node);
    for (const vb::Property& p : c.properties()) {
      std::string text;
      JsonText out(text);
      vb::writeProperty(c, p, out);
      it->second.props.push_back(std::move(text));
    }
  }
  return it->second;
}

std::string ControlTexts::object(vb::Control& c, const std::string* lang) {
  c.share();
  const StatePool::Node* node = c.identity();
  if (!node) return vb::propertiesJson(c);
  std::vector<const std::string*> parts;
  for (const std::string& p : texts(c, node, lang).props) parts.push_back(&p);
  return join(parts);
}

std::string ControlTexts::delta(vb::Control& c, const StatePool::Node* from, const std::string* lang, bool* own) {
  c.share();
  const StatePool::Node* node = c.identity();
  if (!node) {
    if (own) *own = true;
    return vb::propertiesJson(c, true);
  }
  if (node == from) return "{}";
  auto [memo, made] = m_deltas.try_emplace(Pair{from, node, lang});
  if (!made) return memo->second;
  const Texts& now = texts(c, node, lang);
  // Searched only after texts(), whose insertion may rehash the map and invalidate iterators; the
  // reference held in now survives that.
  auto before = from ? m_texts.find(Key{from, lang}) : m_texts.end();
  // A state of another class (a panel rebuilt with other controls) is no base to compare with.
  if (before != m_texts.end() && before->second.props.size() != now.props.size()) before = m_texts.end();
  const vb::PropertyTable& table = c.properties();
  std::vector<const std::string*> parts;
  // props follows the order of c.properties(), so index i picks the same property in the texts and
  // in the table.
  for (size_t i = 0; i < now.props.size(); ++i) {
    bool differs = before != m_texts.end() ? before->second.props[i] != now.props[i] : table[i].changed(c);
    if (differs) parts.push_back(&now.props[i]);
  }
  // Only a delta between two known states is the same for every panel; one from the marks
  // is this panel's own.
  std::string text = join(parts);
  if (before != m_texts.end()) {
    memo->second = text;
  } else {
    // The empty placeholder must go, or the next call for this pair would return it as the delta.
    m_deltas.erase(memo);
    if (own) *own = true;
  }
  return text;
}

void ControlTexts::endFlush() {
  m_deltas.clear();
  // With 500 entries left by the last sweep, the next one waits until there are 2024.
  if (m_texts.size() < 2 * m_swept + 1024) return;
  for (auto it = m_texts.begin(); it != m_texts.end();)
    it = it->second.state.last() ? m_texts.erase(it) : std::next(it);
  m_swept = m_texts.size();
}

}  // namespace tavrel::host
