// The host's process-wide services for the component: the installation tree as path service,
// the process image with the installation's variables, the texts, the message box and the
// error reporter, each recording what passed through it for dumps and browser clients.
#pragma once

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "host/core/HostOptions.h"
#include "platform/system/Services.h"

namespace tavrel::host {

struct WriteRecord {
  std::string var;
  Variant value;
};

struct ReportRecord {
  double number = 0;
  std::string description, source, procedure;
  bool first = false;
};

// The installation tree is missing or unusable.
class SetupError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class HostServices {
 public:
  // Installs the services over options.install (throws SetupError when it is no folder).
  // Only one instance may live at a time; its destructor returns the platform to defaults.
  explicit HostServices(const HostOptions& options);
  ~HostServices();
  HostServices(const HostServices&) = delete;
  HostServices& operator=(const HostServices&) = delete;

  InstallTree& tree() { return *m_tree; }
  ProcessImage& image() { return *m_image; }
  const ProcessImage& image() const { return *m_image; }
  const std::string& root() const { return m_root; }

  // Every successful runtime write, every message box text and every error report, in order.
  const std::vector<WriteRecord>& writes() const { return m_writes; }
  const std::vector<std::string>& messages() const { return m_messages; }
  const std::vector<ReportRecord>& reports() const { return m_reports; }
  // A fault of the host's own (not of the component), recorded and forwarded as reports are.
  void report(const ReportRecord& r);

  // A long-running host keeps no write history (onWrite still sees every write); the
  // headless driver keeps all of it for its dumps.
  void keepWrites(bool keep) {
    m_keepWrites = keep;
    if (!keep) m_writes.clear();
  }

  // Called after recording, for a host that forwards them (a browser server).
  // A write's name and value, as the image holds them (no copy per write).
  std::function<void(const std::string& var, const Variant& value)> onWrite;
  std::function<void(const std::string&)> onMessage;
  std::function<void(const ReportRecord&)> onReport;

  // Where the installation's reporter appends its log.
  std::string logPath() const;

 private:
  class Box;
  class Reporter;
  std::string m_root;
  std::shared_ptr<InstallTree> m_tree;
  std::shared_ptr<ProcessImage> m_image;
  bool m_keepWrites = true;
  std::vector<WriteRecord> m_writes;
  std::vector<std::string> m_messages;
  std::vector<ReportRecord> m_reports;
};

}  // namespace tavrel::host
