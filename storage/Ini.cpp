// MService, the ini reader: the whole file is loaded into IniTab once, and lookups search
// that table.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>

#include "common/Guard.h"
#include "platform/system/Services.h"
#include "storage/IniText.h"
#include "storage/MService.h"

namespace tavrel::MService {

namespace {

// An open ini file, closed on every way out (also when the line reading raises).
class IniFile {
 public:
  // Opens a regular file for reading; anything else (missing, a folder) counts as not found.
  explicit IniFile(const std::string& path) : m_fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
    struct stat st {};
    if (m_fd >= 0 && (::fstat(m_fd, &st) != 0 || !S_ISREG(st.st_mode))) close();
  }
  ~IniFile() { close(); }
  IniFile(const IniFile&) = delete;
  IniFile& operator=(const IniFile&) = delete;
  bool isOpen() const { return m_fd >= 0; }
  void close() {
    if (m_fd >= 0) ::close(m_fd);
    m_fd = -1;
  }

  // The whole file as bytes; a read failure raises Device I/O error.
  std::string readAll() {
    std::string bytes;
    char buf[65536];
    for (;;) {
      ssize_t n = ::read(m_fd, buf, sizeof buf);
      if (n == 0) return bytes;
      if (n < 0) {
        if (errno == EINTR) continue;
        raise(57, "Device I/O error", "Tavrel");
      }
      bytes.append(buf, static_cast<size_t>(n));
    }
  }

 private:
  int m_fd;
};

}  // namespace

bool OpenIni(const std::string& fileName, bool resolve, bool showMessage) {
  Guard g{"OpenIni"};
  bool result = false;
  g([&] { IniZeilen = 0; });
  // A name the path service refuses leaves no stale path behind to be opened instead.
  g([&] {
    IniDatei.clear();
    IniDatei = resolve ? pathService().resolve(fileName) : fileName;
  });
  if (!IniOffen) {
    std::unique_ptr<IniFile> file;
    g([&] { file = std::make_unique<IniFile>(IniDatei); });
    if (!file || !file->isOpen()) {
      if (showMessage) g([&] { messageBox().show("File '" + IniDatei + "' not found"); });
      IniOffen = true;
      return false;
    }
    // Not guarded: a read failure, or the 5001st line with Subscript out of range, goes to
    // the caller's guard, before the count is set and before the ini counts as open.
    const std::vector<std::string> lines = initext::splitLines(initext::decode(file->readAll()));
    int n = 0;
    for (const std::string& line : lines) IniTab(++n) = line;
    IniZeilen = static_cast<int16_t>(n);
    result = true;
  }
  g([&] { IniOffen = true; });
  return result;
}

void CloseIni() {
  Guard g{"CloseIni"};
  g([&] {
    if (IniOffen) IniOffen = false;
  });
}

std::string FindeIniEintrag(const std::string& section, const std::string& entry, bool showMessage) {
  Guard g{"FindeIniEintrag"};
  std::string value;
  bool found = false;
  g([&] {
    found = initext::findEntry([](int i) -> const std::string& { return IniTab(i); }, IniZeilen, section, entry, value);
  });
  if (!found) {
    value.clear();
    if (showMessage)
      g([&] {
        messageBox().show("Section [" + section + "] or Entry '" + entry + "' in file '" + IniDatei + "' not found");
      });
  }
  return value;
}

std::string InputIniString(const std::string& section, const std::string& entry, bool showMessage) {
  Guard g{"InputIniString"};
  std::string value;
  g([&] { value = FindeIniEintrag(section, entry, showMessage); });
  return value;
}

bool InputIniBoolean(const std::string& section, const std::string& entry, bool showMessage) {
  Guard g{"InputIniBoolean"};
  bool value = false;
  g([&] { value = initext::upperCase(FindeIniEintrag(section, entry, showMessage)) == "TRUE"; });
  return value;
}

}  // namespace tavrel::MService
