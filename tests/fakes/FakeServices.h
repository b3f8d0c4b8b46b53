// Recording stand-ins for the error reporter, the message box, the picture loader and the
// path service.
#pragma once

#include <algorithm>
#include <cctype>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "fakes/Journal.h"
#include "platform/basic/RuntimeError.h"
#include "platform/system/Services.h"

namespace tavrel::fakes {

// One report as the reporter received it.
struct Report {
  double number = 0;
  std::string description, source, procedure;
  bool first = false;
};

class FakeReporter : public ErrorReporter {
 public:
  explicit FakeReporter(Journal* journal = nullptr) : m_journal(journal) {}
  void ErrMessage(double number, const std::string& description, const std::string& source,
                  const std::string& procedure, bool firstReport) override {
    if (failCalls) throw RuntimeError(-2147418113, "reporter gone", "FakeReporter");  // RPC_E_UNEXPECTED
    if (m_journal) m_journal->add("report " + procedure);
    reports.push_back({number, description, source, procedure, firstReport});
  }
  void CloseMe() override {
    if (m_journal) m_journal->add("CloseMe");
    ++closeCalls;
  }
  std::vector<std::string> procedures() const {
    std::vector<std::string> out;
    for (const auto& r : reports) out.push_back(r.procedure);
    return out;
  }
  std::vector<Report> reports;
  int closeCalls = 0;
  bool failCalls = false;  // every report fails, as with a reporter process that is gone

 private:
  Journal* m_journal;
};

class FakeMessageBox : public MessageBox {
 public:
  explicit FakeMessageBox(Journal* journal = nullptr) : m_journal(journal) {}
  void show(const std::string& text) override {
    if (m_journal) m_journal->add("message " + text);
    texts.push_back(text);
  }
  std::vector<std::string> texts;

 private:
  Journal* m_journal;
};

namespace detail {
// Slashes for backslashes and lower case, so that "Standard\X.gif" matches ".../standard/x.gif".
inline std::string normalised(std::string s) {
  for (char& c : s) c = c == '\\' ? '/' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}
inline bool endsWith(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}
}  // namespace detail

// Succeeds for every name but those it is told to fail; a name matches the end of the full
// path, letter case and slash direction ignored ("Standard\F_Exit_1280.gif", "_knob_1280.gif").
class FakePictures : public PictureLoader {
 public:
  explicit FakePictures(Journal* journal = nullptr) : m_journal(journal) {}
  void fail(const std::string& name) { m_failing.push_back(detail::normalised(name)); }
  void failAll() { m_failAll = true; }

  PicturePtr load(const std::string& fullPath) override {
    if (m_journal) m_journal->add("picture " + fullPath);
    loads.push_back(fullPath);
    std::string n = detail::normalised(fullPath);
    bool bad = m_failAll || std::any_of(m_failing.begin(), m_failing.end(),
                                        [&](const std::string& f) { return detail::endsWith(n, f); });
    if (bad) raise(Err::FileNotFound, "File not found: " + fullPath, "FakePictures");
    auto p = std::make_shared<Picture>();
    p->path = fullPath;
    auto dot = fullPath.find_last_of('.');
    p->format = dot == std::string::npos ? "" : detail::normalised(fullPath.substr(dot + 1));
    p->width = p->height = 16;
    return p;
  }
  std::vector<std::string> loads;

 private:
  Journal* m_journal;
  std::vector<std::string> m_failing;
  bool m_failAll = false;
};

// Resolves "A\B.x" to root + "/A/B.x" (no case folding: tests write the files they need
// under the names the panel asks for); the permission is a plain setting.
class FakePathService : public PathService {
 public:
  explicit FakePathService(std::string root = "/fake", Journal* journal = nullptr)
      : root(std::move(root)), m_journal(journal) {}

  std::string resolve(const std::string& relative) override {
    if (m_journal) m_journal->add("resolve " + relative);
    resolved.push_back(relative);
    if (failing.count(relative)) raise(Err::FileNotFound, "Path '" + relative + "' can not be resolved", "FakePathService");
    std::string rel = relative;
    std::replace(rel.begin(), rel.end(), '\\', '/');
    return root + "/" + rel;
  }
  int16_t operatingPermission() override {
    if (failPermission) raise(Err::ObjectNotSet, "FakePathService");
    return permission;
  }

  std::string root;
  int16_t permission = -1;
  bool failPermission = false;
  std::set<std::string> failing;  // relative names whose resolution fails
  std::vector<std::string> resolved;

 private:
  Journal* m_journal;
};

}  // namespace tavrel::fakes
