// Two operators on one set-point: who set each set-point last, an edit's set-points that
// someone else changed meanwhile (told to its station at once), the question before an accept
// would overwrite such a change, and the names of the edits a logout throws away.
#include <algorithm>

#include "host/core/PanelView.h"
#include "host/core/ValueJson.h"
#include "host/io/ProcessIo.h"
#include "host/log/Log.h"
#include "host/session/Sessions.h"
#include "platform/basic/Convert.h"
#include "platform/runtime/VisiWin.h"
#include "platform/system/Services.h"

namespace tavrel::host {

namespace {

using json = nlohmann::json;

bool sameNumber(const Variant& a, const Variant& b) {
  try {
    return CDbl(a) == CDbl(b);
  } catch (...) {
    return a == b;
  }
}

std::string valueText(const Variant& v, int setPoint) {
  std::string t;
  try {
    t = numberText(CDbl(v));
  } catch (...) {
    t = "?";
  }
  return setPoint <= 3 ? t + " °C" : t;
}

// "{name}" in a text replaced by its value.
std::string filled(std::string text, const std::vector<std::pair<std::string, std::string>>& values) {
  for (const auto& [name, value] : values) {
    const std::string key = "{" + name + "}";
    for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + value.size()))
      text.replace(at, key.size(), value);
  }
  return text;
}

std::string words(const char* key, const char* fallback) { return textStore().lookup(key).value_or(fallback); }

}  // namespace

void Sessions::noteWriter(const std::string& name, const Variant& old, const Variant& value) {
  Session* s = m_current.get();
  // A write outside any station's procedure is the machine's own (its read-back, the
  // simulator, a script).
  std::string by = s ? (s->user().empty() ? std::string("?") : s->user()) : std::string(kByMachine);
  auto& writers = m_setBy[name];
  for (int k = 0; k < 6; ++k) {
    bool changed = true;
    try {
      changed = !old.isArray() || !sameNumber(old.at(k), value.at(k));
    } catch (...) {
    }
    if (changed) writers[static_cast<size_t>(k)] = by;
  }
}

std::string Sessions::setBy(const std::string& variable, int setPoint) const {
  auto it = m_setBy.find(variable);
  if (it == m_setBy.end() || setPoint < 1 || setPoint > 6 || it->second[static_cast<size_t>(setPoint - 1)].empty())
    return kByMachine;
  return it->second[static_cast<size_t>(setPoint - 1)];
}

std::string Sessions::setPointName(Session& s, int slot) const {
  std::string zone, caption;
  if (s.panel) {
    int z = (slot - 1) / 6 + 1;
    if (auto* t = findControl<VWSLanguageLib::VWSIndex>(*s.panel, "Beschreibung", z)) zone = t->Text();
    if (auto* c = findControl<VWSLanguageLib::VWSIndex>(*s.panel, "BeschreibungSoll", slot)) caption = c->Text();
  }
  if (zone.empty()) zone = std::to_string((slot - 1) / 6 + 1);
  return caption.empty() ? zone : zone + ", " + caption;
}

json Sessions::overtakenItems(Session& s) const {
  json items = json::array();
  if (!s.panel) return items;
  for (const SetPointEdit& e : s.panel->edits()) {
    if (!e.overtaken) continue;
    items.push_back({{"slot", e.slot},
                     {"zone", e.zone},
                     {"setPoint", e.setPoint},
                     {"value", toJson(e.machine)},
                     {"base", toJson(e.base)},
                     {"mine", toJson(e.mine)},
                     {"pending", e.pending},
                     {"by", setBy(e.variable, e.setPoint)}});
  }
  return items;
}

void Sessions::tellOvertaken(Session& s, std::optional<uint64_t> connection) {
  // Most stations edit nothing most of the time: nothing to build or compare then.
  bool none = !s.panel || s.panel->edits().empty();
  if (none && (connection || s.overtakenShown.empty() || s.overtakenShown == "[]")) return;
  json items = overtakenItems(s);
  // A new connection is told what there is; the others are told at the next change.
  if (connection) {
    if (!items.empty()) m_out.send(*connection, Publisher::dump({{"t", "overtaken"}, {"items", items}}));
    return;
  }
  std::string text = items.dump();
  if (text == s.overtakenShown || (s.overtakenShown.empty() && items.empty())) return;
  s.overtakenShown = std::move(text);
  m_publisher.sendTo(s, {{"t", "overtaken"}, {"items", items}});
}

// Only the stations that ran a procedure or got input since the last look, and those with
// edits or a shown change: a host of watching stations looks at none of them after a message.
void Sessions::tellOvertaken() {
  if (m_mayTell.empty()) return;
  std::vector<uint64_t> ids;
  ids.swap(m_mayTell);
  for (uint64_t id : ids)
    if (Session* s = byId(id)) s->mayTell = false;
  for (uint64_t id : ids) {
    Session* s = byId(id);
    if (!s || (!s->panel && s->overtakenShown.empty())) continue;
    tellOvertaken(*s);
    bool shown = !s->overtakenShown.empty() && s->overtakenShown != "[]";
    if (shown || (s->panel && !s->panel->edits().empty())) mayTell(*s);
  }
}

bool Sessions::askBeforeOverwrite(Session& s) {
  const uint64_t id = s.id;
  HostedControl* panel = s.panel.get();
  auto same = [&] {
    Session* x = byId(id);
    return x && x->panel.get() == panel && panel;
  };
  // A value may change again while the question is open: then it is asked anew.
  for (int round = 0; round < 8; ++round) {
    if (!same()) return false;
    // The machine's values now, merged under the operator's edits.
    if (panel->facts().changePending) panel->invoke("WerteLesen");
    std::vector<SetPointEdit> asked;
    for (SetPointEdit& e : panel->edits())
      if (e.pending && e.overtaken) asked.push_back(std::move(e));
    if (asked.empty()) return true;

    std::string text = words("Standard.15030", "Someone else changed set-points while you were editing:");
    for (const SetPointEdit& e : asked) {
      std::string by = setBy(e.variable, e.setPoint);
      text += "\n" + filled(words("Standard.15031", "{zone}: {by} set {theirs} (your edit began at {base}). Yours: {mine}."),
                            {{"zone", setPointName(s, e.slot)},
                             {"by", by == kByMachine ? words("Standard.15034", "the machine") : by},
                             {"theirs", valueText(e.machine, e.setPoint)},
                             {"base", valueText(e.base, e.setPoint)},
                             {"mine", valueText(e.mine, e.setPoint)}});
    }
    // Answer 0 changes nothing of theirs: an OK alone, or a box answered by no one, overwrites nothing.
    int answer = m_procedures.ask(text, {words("Standard.15032", "Take theirs"), words("Standard.15033", "Overwrite with mine")});
    if (!same() || answer < 0) return false;
    if (panel->facts().changePending) panel->invoke("WerteLesen");
    std::vector<SetPointEdit> now = panel->edits();
    for (const SetPointEdit& a : asked) {
      auto it = std::find_if(now.begin(), now.end(), [&](const SetPointEdit& e) { return e.slot == a.slot; });
      // Changed again while the question was open, or no longer edited: asked anew, if at all.
      if (it == now.end() || !sameNumber(it->machine, a.machine)) continue;
      if (answer == 1) {
        auto ref = io::SetPointRef::parse(a.variable);
        s.overrides.push_back({{"machine", ref ? ref->machine : ""},
                               {"zone", a.zone},
                               {"setPoint", a.setPoint},
                               {"theirs", toJson(a.machine)},
                               {"by", setBy(a.variable, a.setPoint)},
                               {"base", toJson(a.base)},
                               {"mine", toJson(a.mine)}});
        panel->overrule(a.slot);
      } else {
        panel->takeMachineValue(a.slot);
      }
    }
  }
  return false;
}

json Sessions::takeOverrides(Session* s, const std::string& machine, int zone) {
  json out = json::array();
  if (!s) return out;
  for (auto it = s->overrides.begin(); it != s->overrides.end();) {
    if ((*it)["machine"] == machine && (*it)["zone"] == zone) {
      json o = *it;
      o.erase("machine");
      o.erase("zone");
      out.push_back(std::move(o));
      it = s->overrides.erase(it);
    } else {
      ++it;
    }
  }
  return out;
}

std::vector<std::string> Sessions::pendingNames(Session& s) const {
  std::vector<std::string> names;
  if (!s.panel || !s.panel->facts().changePending) return names;
  for (const SetPointEdit& e : s.panel->edits())
    if (e.pending) names.push_back(setPointName(s, e.slot) + ": " + valueText(e.mine, e.setPoint));
  return names;
}

}  // namespace tavrel::host
