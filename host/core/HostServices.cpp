/*
 * Installs the process-wide services the component works with and records what passes through
 * them. The constructor sets up the installation tree first, because the variables file, the log
 * and the texts are found through it. Messages, reports and writes come back through hooks that
 * point at this object and go on to the callbacks, so the destructor has to detach them.
 */
#include "host/core/HostServices.h"

#include <filesystem>

#include "host/sim/Variables.h"

namespace tavrel::host {

// The message box of a host without a screen: records the text and is acknowledged at once.
class HostServices::Box : public MessageBox {
 public:
  explicit Box(HostServices& owner) : m_owner(owner) {}
  void show(const std::string& text) override {
    m_owner.m_messages.push_back(text);
    if (m_owner.onMessage) m_owner.onMessage(text);
  }

 private:
  HostServices& m_owner;
};

// Records each report, then hands it to the installation's log reporter.
class HostServices::Reporter : public ErrorReporter {
 public:
  Reporter(HostServices& owner, std::shared_ptr<ErrorReporter> log) : m_owner(owner), m_log(std::move(log)) {}
  void ErrMessage(double number, const std::string& description, const std::string& source,
                  const std::string& procedure, bool firstReport) override {
    ReportRecord r{number, description, source, procedure, firstReport};
    m_owner.m_reports.push_back(r);
    if (m_owner.onReport) m_owner.onReport(r);
    // m_log is null when the log could not be opened; the record above is made regardless.
    if (m_log) m_log->ErrMessage(number, description, source, procedure, firstReport);
  }
  void CloseMe() override {
    if (m_log) m_log->CloseMe();
  }

 private:
  HostServices& m_owner;
  std::shared_ptr<ErrorReporter> m_log;
};

HostServices::HostServices(const HostOptions& options) : m_root(options.install) {
  std::error_code ec;
  if (m_root.empty() || !std::filesystem::is_directory(m_root, ec))
    throw SetupError("installation tree '" + m_root + "' is not a folder");
  resetServices();

  m_tree = std::make_shared<InstallTree>(m_root);
  setPathService(m_tree);

  m_image = std::make_shared<ProcessImage>();
  // The callback sees the write even when no history is kept; m_keepWrites governs only the copy.
  m_image->onWrite = [this](const std::string& name, const Variant& value) {
    if (onWrite) onWrite(name, value);
    if (m_keepWrites) m_writes.push_back({name, value});
  };
  setVariables(m_image);
  std::string variablesFile = m_tree->resolve("Tavrel\\variables.json");
  // The file is optional, but one that is there and cannot be used stops the start.
  if (std::filesystem::exists(variablesFile, ec)) {
    try {
      declareInstallationVariables(*m_image, variablesFile);
    } catch (const std::exception& e) {
      throw SetupError(e.what());
    }
  }

  setMessageBox(std::make_shared<Box>(*this));

  // Runs for each reporter asked for, so the log is tried anew every time.
  setErrorReporterFactory([this]() -> std::shared_ptr<ErrorReporter> {
    std::shared_ptr<ErrorReporter> log;
    try {
      log = std::make_shared<LogReporter>(logPath());
    } catch (...) {
      // No log beside the installation: the reports are still recorded and shown.
    }
    return std::make_shared<Reporter>(*this, std::move(log));
  });

  std::string texts = m_tree->resolve("Texts");
  if (std::filesystem::is_directory(texts, ec)) {
    TextStore& store = textStore();
    store.loadFolder(texts);
    auto langs = store.languages();
    if (!langs.empty()) {
      bool hasGerman = false;
      for (const auto& l : langs) hasGerman |= l == "de";
      // German wins when present, otherwise the first language listed: with "en" and "fr" that is
      // "en".
      store.setLanguage(hasGerman ? "de" : langs.front());
    }
  }
}

HostServices::~HostServices() {
  // The image is shared and may outlive this object, while its hook captures this.
  if (m_image) m_image->onWrite = nullptr;
  resetServices();
}

std::string HostServices::logPath() const { return m_tree->resolve("Tavrel\\Tavrel.log"); }

// Goes to the record and the callback only, not through Reporter, so it adds nothing to the log
// file.
void HostServices::report(const ReportRecord& r) {
  m_reports.push_back(r);
  if (onReport) onReport(r);
}

}  // namespace tavrel::host
