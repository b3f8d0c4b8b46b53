// The process-wide services of the platform: one instance each, created on first use with
// its default implementation and shared by every panel of the process. A host (or a test)
// may install its own before first use or replace it; resetServices() returns to defaults.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/basic/Variant.h"
#include "platform/runtime/TextStore.h"
#include "platform/runtime/VariableService.h"
#include "platform/system/Picture.h"

namespace tavrel {

// Maps the installation-relative names of the panel ("Standard\F_Exit_1280.gif",
// "standard\empty_800.gif", "Tavrel\Tavrel.ini") onto files below the installation root.
class PathService {
 public:
  virtual ~PathService() = default;
  // The full path of a relative name; raises for an absolute name or one that leaves the root.
  virtual std::string resolve(const std::string& relative) = 0;
  // Non-zero permits editing set-points by click.
  virtual int16_t operatingPermission() = 0;
};

// The default path service over a folder: backslashes and slashes both separate, letter case
// is ignored per path component (as on the original's file system), "." and ".." components,
// absolute names and drive letters are refused with a run-time error. A name that does not
// exist resolves to the path it would have (so that a later open fails cleanly).
class InstallTree : public PathService {
 public:
  explicit InstallTree(std::string root, bool permission = true);
  std::string resolve(const std::string& relative) override;
  int16_t operatingPermission() override { return m_permission ? -1 : 0; }
  void setPermission(bool permitted) { m_permission = permitted; }
  const std::string& root() const { return m_root; }

 private:
  std::string m_root;
  bool m_permission;
};

// Decodes picture files: GIF and BMP by a real decoder, WMF by its header.
class PictureLoader {
 public:
  virtual ~PictureLoader() = default;
  // The picture in the file; a missing file or one that does not decode raises.
  virtual PicturePtr load(const std::string& fullPath) = 0;
};

// Decoded pictures are kept and handed to every panel that asks for the same file, as long
// as the file is unchanged (same inode, size, modification and change times; a file written
// in the last seconds also the same content); a file changed or replaced on disk is decoded
// again. A failure is never kept: the next load tries again.
class FilePictureLoader : public PictureLoader {
 public:
  // `settle`: how long ago a file must have been written for its stamp alone to suffice.
  explicit FilePictureLoader(std::chrono::nanoseconds settle = std::chrono::seconds(2)) : m_settle(settle) {}
  PicturePtr load(const std::string& fullPath) override;
  // How many files are kept decoded now.
  size_t cached() const;

 private:
  struct Stamp {
    uint64_t device = 0, inode = 0, size = 0;
    int64_t modified = 0, changed = 0;  // nanoseconds
    bool operator==(const Stamp&) const = default;
  };
  struct Kept {
    Stamp stamp;
    size_t hash = 0;       // of the content
    bool settled = false;  // the file was old enough when last looked at: the stamp suffices
    PicturePtr picture;
  };
  static std::vector<unsigned char> readFile(const std::string& fullPath);
  static PicturePtr decodeBytes(const std::vector<unsigned char>& bytes, const std::string& fullPath);
  std::chrono::nanoseconds m_settle;
  mutable std::mutex m_lock;
  std::unordered_map<std::string, Kept> m_kept;
};

// Modal message box with an OK button only and no title of its own.
class MessageBox {
 public:
  virtual ~MessageBox() = default;
  virtual void show(const std::string& text) = 0;
};

// The default message box records each text (and writes it to standard error).
class RecordingMessageBox : public MessageBox {
 public:
  void show(const std::string& text) override;
  std::vector<std::string> texts;
};

// The outside error reporter with its two operations.
class ErrorReporter {
 public:
  virtual ~ErrorReporter() = default;
  virtual void ErrMessage(double number, const std::string& description, const std::string& source,
                          const std::string& procedure, bool firstReport) = 0;
  virtual void CloseMe() = 0;
};

struct ErrorReport {
  std::string time;  // ISO 8601, UTC
  double number = 0;
  std::string description, source, procedure;
  bool first = false;
};

// The default reporter: appends each report as one line to a log file and keeps the most
// recent reports for a host to show; CloseMe closes that view (the log stays).
class LogReporter : public ErrorReporter {
 public:
  explicit LogReporter(std::string logPath);
  void ErrMessage(double number, const std::string& description, const std::string& source,
                  const std::string& procedure, bool firstReport) override;
  void CloseMe() override;
  bool closed() const { return m_closed; }
  static const std::vector<ErrorReport>& recent();  // the last 100 reports of the process
  static void clearRecent();

 private:
  std::string m_path;
  bool m_closed = false;
};

// Creates a reporter; may throw when none can be created.
using ErrorReporterFactory = std::function<std::shared_ptr<ErrorReporter>()>;

VariableService& variables();
void setVariables(std::shared_ptr<VariableService> service);
// The default process image, when it is the installed variable service; else null.
ProcessImage* processImage();

PathService& pathService();
void setPathService(std::shared_ptr<PathService> service);

PictureLoader& pictureLoader();
void setPictureLoader(std::shared_ptr<PictureLoader> loader);

MessageBox& messageBox();
void setMessageBox(std::shared_ptr<MessageBox> box);

TextStore& textStore();

// The default factory makes a LogReporter on pathService().resolve("Tavrel\Tavrel.log").
std::shared_ptr<ErrorReporter> createErrorReporter();
void setErrorReporterFactory(ErrorReporterFactory factory);

// The full file name of the module (executable or shared object) that holds `address`.
// A test may override the answer, so that a test program can stand in for Tavrel.so.
std::string moduleFileName(const void* address);
void setModuleFileNameOverride(std::string name);  // empty: ask the system

// Drops every installed service; the next use creates the defaults again.
void resetServices();

}  // namespace tavrel
