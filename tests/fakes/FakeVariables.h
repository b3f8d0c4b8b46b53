// A recording variable service: every read and write in order, failures on demand for a
// name or for the n-th call, once or for good (fault injection in the manner of SQLite's).
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "fakes/Journal.h"
#include "platform/basic/RuntimeError.h"
#include "platform/runtime/VariableService.h"

namespace tavrel::fakes {

enum class Times { Once, Always };

struct VarCall {
  enum Kind { Read, Write } kind;
  std::string name;
  Variant value;  // the value read (Empty when the read failed) or written
  bool failed = false;
};

class FakeVariables : public VariableService {
 public:
  // The number, description and source of an injected failure.
  static constexpr int32_t kFailNumber = -2147220991;  // 0x80040201, the runtime's "access failed"
  static constexpr int32_t kUnknownNumber = -2147220990;

  explicit FakeVariables(Journal* journal = nullptr) : m_journal(journal) {}

  // --- the process image ---------------------------------------------------------------
  void set(const std::string& name, Variant value) { m_vars[name] = std::move(value); }
  void unset(const std::string& name) { m_vars.erase(name); }
  bool has(const std::string& name) const { return m_vars.count(name) != 0; }
  Variant value(const std::string& name) const {
    auto it = m_vars.find(name);
    return it == m_vars.end() ? Variant() : it->second;
  }
  const std::map<std::string, Variant>& all() const { return m_vars; }
  // A write to an undeclared variable declares it (default) or fails like a read does.
  bool strictWrites = false;

  // --- failures ----------------------------------------------------------------------------
  void failRead(const std::string& name, Times t = Times::Always) { m_rules.push_back({name, 0, true, false, t}); }
  void failWrite(const std::string& name, Times t = Times::Always) { m_rules.push_back({name, 0, false, true, t}); }
  void failAccess(const std::string& name, Times t = Times::Always) { m_rules.push_back({name, 0, true, true, t}); }
  // The n-th call from now on (1 = the next one), reads and writes counted together; with
  // Times::Always every call from the n-th on fails.
  void failCall(int n, Times t = Times::Once) { m_rules.push_back({"", m_count + n, true, true, t}); }
  void clearFailures() { m_rules.clear(); }

  // Called before each read (name), e.g. to look at the panel at that moment.
  std::function<void(const std::string&)> onRead;

  // --- the record ----------------------------------------------------------------------------
  const std::vector<VarCall>& calls() const { return m_calls; }
  std::vector<VarCall> writes() const { return only(VarCall::Write); }
  std::vector<VarCall> reads() const { return only(VarCall::Read); }
  std::vector<std::string> writtenNames() const { return names(VarCall::Write); }
  std::vector<std::string> readNames() const { return names(VarCall::Read); }
  int callCount() const { return m_count; }
  void clearLog() { m_calls.clear(); }

  // --- VariableService -------------------------------------------------------------------------
  Variant read(const std::string& name) override {
    if (onRead) onRead(name);
    ++m_count;
    if (m_journal) m_journal->add("read " + name);
    if (shouldFail(name, true)) {
      m_calls.push_back({VarCall::Read, name, Variant(), true});
      raise(kFailNumber, "Variable '" + name + "' can not be read", "FakeVariables");
    }
    auto it = m_vars.find(name);
    if (it == m_vars.end()) {
      m_calls.push_back({VarCall::Read, name, Variant(), true});
      raise(kUnknownNumber, "Variable '" + name + "' is not declared", "FakeVariables");
    }
    m_calls.push_back({VarCall::Read, name, it->second, false});
    return it->second;
  }

  int16_t write(const std::string& name, const Variant& value) override {
    ++m_count;
    if (m_journal) m_journal->add("write " + name);
    if (shouldFail(name, false) || (strictWrites && !has(name))) {
      m_calls.push_back({VarCall::Write, name, value, true});
      raise(kFailNumber, "Variable '" + name + "' can not be written", "FakeVariables");
    }
    m_calls.push_back({VarCall::Write, name, value, false});
    m_vars[name] = value;
    return 0;
  }

 private:
  struct Rule {
    std::string name;  // empty: by call number
    int call;          // 0: by name
    bool reads, writes;
    Times times;
  };

  bool shouldFail(const std::string& name, bool isRead) {
    for (auto it = m_rules.begin(); it != m_rules.end(); ++it) {
      if (!(isRead ? it->reads : it->writes)) continue;
      bool hit = it->call ? (it->times == Times::Once ? m_count == it->call : m_count >= it->call) : it->name == name;
      if (!hit) continue;
      if (it->times == Times::Once) m_rules.erase(it);
      return true;
    }
    return false;
  }
  std::vector<VarCall> only(VarCall::Kind k) const {
    std::vector<VarCall> out;
    for (const auto& c : m_calls)
      if (c.kind == k) out.push_back(c);
    return out;
  }
  std::vector<std::string> names(VarCall::Kind k) const {
    std::vector<std::string> out;
    for (const auto& c : m_calls)
      if (c.kind == k) out.push_back(c.name);
    return out;
  }

  Journal* m_journal;
  std::map<std::string, Variant> m_vars;
  std::vector<Rule> m_rules;
  std::vector<VarCall> m_calls;
  int m_count = 0;
};

}  // namespace tavrel::fakes
