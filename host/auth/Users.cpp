/*
 * Keeps a list of users in a JSON file and in memory, and supplies the random text and private
 * file writing this needs. The changing methods pass through locked(), which takes the lock,
 * reloads the file, lets a callback edit a copy, and saves that copy before it becomes the list in
 * memory. load() and refresh() take no lock: the file is replaced by a rename, so a reader gets
 * the old content or the new, not a mixture. A stamp of the file tells refresh() whether to read
 * again, and the generation counter tells callers that the list moved.
 */
#include "host/auth/Users.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

namespace tavrel::host {

namespace {

void initSodium() {
  // Runs once per process. sodium_init() answers 1 when the library was already set up, so only a
  // negative value is a failure, and that failure is remembered for later calls.
  static const bool ok = sodium_init() >= 0;
  if (!ok) throw UserError("libsodium cannot be initialised");
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw UserError("cannot read " + path + ": " + std::strerror(errno));
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

bool validUserName(const std::string& name) {
  if (name.empty() || name.size() > 32) return false;
  for (unsigned char c : name)
    if (!(std::isalnum(c) || c == '.' || c == '_' || c == '-')) return false;
  return true;
}

}  // namespace

UserStore::UserStore(std::string file) : m_file(std::move(file)) {}

bool UserStore::exists() const {
  std::error_code ec;
  return std::filesystem::exists(m_file, ec);
}

UserStore::Stamp UserStore::stamp() const {
  struct stat st {};
  Stamp s;
  if (::stat(m_file.c_str(), &st) != 0) return s;
  s.present = true;
  // A file put in place by rename normally has another inode, so it is noticed even when size and
  // time happen to agree.
  s.dev = st.st_dev;
  s.ino = st.st_ino;
  s.size = static_cast<unsigned long long>(st.st_size);
  s.mtimeNs = static_cast<unsigned long long>(st.st_mtim.tv_sec) * 1000000000ull + st.st_mtim.tv_nsec;
  return s;
}

namespace {

// Where a parse error stands, as line and column, without quoting what stands there.
std::string position(const std::string& text, size_t byte) {
  size_t line = 1, column = 1;
  for (size_t i = 0; i + 1 < byte && i < text.size(); ++i) {
    if (text[i] == '\n') ++line, column = 1;
    else ++column;
  }
  return "line " + std::to_string(line) + ", column " + std::to_string(column);
}

// One bad entry refuses the whole text: the list is built locally and handed out only when
// complete.
std::vector<User> parseUsers(const std::string& text) {
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(text);
  } catch (const nlohmann::json::parse_error& e) {
    // The library's own message quotes the text it last read, which could be part of a hash, so
    // only the position is passed on.
    throw UserError("not valid JSON at " + position(text, e.byte));
  }
  if (!j.is_object() || !j.contains("users")) throw UserError("no \"users\" list");
  const auto& list = j["users"];
  // An empty object or null is no list of users: taking it for "nobody yet" would make a
  // new service user over a damaged file.
  if (!list.is_array()) throw UserError("\"users\" is not a list");
  initSodium();
  std::vector<User> users;
  for (size_t i = 0; i < list.size(); ++i) {
    const auto& u = list[i];
    const std::string at = "user " + std::to_string(i + 1);
    // The order of the tests matters: operator[] on a const JSON object is undefined for a missing
    // key, so contains() has to come first.
    if (!u.is_object() || !u.contains("name") || !u["name"].is_string() || !validUserName(u["name"].get<std::string>()))
      throw UserError(at + ": the name is not 1 to 32 letters, digits, '.', '_' or '-'");
    User user;
    user.name = u["name"].get<std::string>();
    const std::string who = "user '" + user.name + "'";
    // Compared as long long before narrowing: 4294967296 read straight into a 32-bit int would
    // become 0 and pass as a valid level.
    if (!u.contains("level") || !u["level"].is_number_integer() || u["level"].get<long long>() < 0 ||
        u["level"].get<long long>() > 5)
      throw UserError(who + ": the access level is not a whole number 0 to 5");
    user.level = u["level"].get<int>();
    // Only -1 means an unreadable hash. A readable one made with other work factors answers 1 and
    // is accepted, so old hashes survive a change of the limits.
    if (!u.contains("hash") || !u["hash"].is_string() ||
        crypto_pwhash_str_needs_rehash(u["hash"].get<std::string>().c_str(), crypto_pwhash_OPSLIMIT_INTERACTIVE,
                                       crypto_pwhash_MEMLIMIT_INTERACTIVE) == -1)
      throw UserError(who + ": the password hash cannot be read");
    user.hash = u["hash"].get<std::string>();
    for (const auto& other : users)
      if (other.name == user.name) throw UserError(who + " is listed twice");
    users.push_back(std::move(user));
  }
  return users;
}

}  // namespace

void UserStore::load() {
  // Taken before reading: if the file is replaced meanwhile, the older stamp no longer matches and
  // the next refresh() loads again. A stamp taken afterwards would hide that change.
  Stamp before = stamp();
  if (!before.present) {
    if (!m_users.empty()) ++m_generation;
    m_users.clear();
    m_loaded = before;
    return;
  }
  try {
    // A throw from either call comes before the assignment, so the list stays. m_loaded stays too,
    // so refresh() tries again, and raises again, until the file can be read.
    m_users = parseUsers(readFile(m_file));
    ++m_generation;
  } catch (const std::exception& e) {
    throw UserError(m_file + ": " + e.what());
  }
  m_loaded = before;
}

bool UserStore::refresh() {
  // A store that never loaded holds an absent stamp, so with no file there is nothing to do. A
  // file that vanished after a load does differ, and load() then empties the list.
  if (stamp() == m_loaded) return false;
  load();
  return true;
}

// The callback must not call another changing method: flock() belongs to the opened file, so a
// second open in the same process would wait for the first forever.
bool UserStore::locked(const std::function<bool(std::vector<User>&)>& change) {
  std::filesystem::path p(m_file);
  std::error_code ec;
  if (p.has_parent_path()) std::filesystem::create_directories(p.parent_path(), ec);
  // The lock cannot sit on the user file itself: after a rename, waiters would hold the replaced
  // file while newcomers lock the new one.
  const std::string lockFile = m_file + ".lock";
  int fd = ::open(lockFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) throw UserError("cannot lock " + m_file + ": " + lockFile + ": " + std::strerror(errno));
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    int e = errno;
    ::close(fd);
    throw UserError("cannot lock " + m_file + ": " + std::strerror(e));
  }
  try {
    load();  // the file as the last writer left it
    // A copy, so that a throw from the callback or from saving leaves m_users matching the file
    // just loaded.
    std::vector<User> users = m_users;
    bool save = change(users);
    if (save) {
      this->save(users);
      m_users = std::move(users);
      // Stamped while the lock is still held, so the stamp belongs to our own file and refresh()
      // does not load it again. The generation has then moved twice, in load() and here, so only a
      // difference means anything, not its size.
      m_loaded = stamp();
      ++m_generation;
    }
    ::close(fd);  // releases the lock
    return save;
  } catch (...) {
    ::close(fd);
    throw;
  }
}

std::optional<User> UserStore::find(const std::string& name) const {
  for (const auto& u : m_users)
    if (u.name == name) return u;
  return std::nullopt;
}

bool UserStore::validName(const std::string& name) { return validUserName(name); }

bool UserStore::add(const std::string& name, int level, const std::string& password) {
  initSodium();
  if (!validName(name)) throw UserError("a user name is 1 to 32 letters, digits, '.', '_' or '-'");
  if (level < 0 || level > 5) throw UserError("the access level is 0 to 5");
  if (auto problem = passwordProblem(password); !problem.empty()) throw UserError(problem);
  User user{name, level, hash(password)};
  bool replaced = false;
  locked([&](std::vector<User>& users) {
    for (auto& u : users)
      if (u.name == name) u = user, replaced = true;
    if (!replaced) users.push_back(user);
    return true;
  });
  return replaced;
}

bool UserStore::setLevel(const std::string& name, int level) {
  if (level < 0 || level > 5) throw UserError("the access level is 0 to 5");
  // An unknown name answers false, so the file is not rewritten, though the list in memory was
  // reloaded.
  return locked([&](std::vector<User>& users) {
    for (User& u : users)
      if (u.name == name) return u.level = level, true;
    return false;
  });
}

std::string UserStore::passwordProblem(const std::string& password) {
  if (password.size() < 8) return "the password needs at least 8 characters";
  // verify() refuses above the same limit, so the two must change together, or an accepted
  // password could never log in.
  if (password.size() > 256) return "the password is longer than 256 characters";
  return {};
}

// The text must come from hash(). It is not checked here, and parseUsers() refuses the whole file
// over one unreadable hash.
bool UserStore::setHash(const std::string& name, const std::string& hash) {
  return locked([&](std::vector<User>& users) {
    for (User& u : users)
      if (u.name == name) return u.hash = hash, true;
    return false;
  });
}

bool UserStore::remove(const std::string& name) {
  return locked([&](std::vector<User>& users) { return std::erase_if(users, [&](const User& u) { return u.name == name; }) > 0; });
}

std::string UserStore::hash(const std::string& password) {
  initSodium();
  char out[crypto_pwhash_STRBYTES];
  if (crypto_pwhash_str(out, password.data(), password.size(), crypto_pwhash_OPSLIMIT_INTERACTIVE,
                        crypto_pwhash_MEMLIMIT_INTERACTIVE) != 0)
    throw UserError("out of memory while hashing the password");
  // The zero-terminated text carries its salt and work factors, so verify() needs nothing else,
  // and hashing the same password twice gives different texts.
  return out;
}

bool UserStore::verify(const User& user, const std::string& password) {
  initSodium();
  if (password.size() > 256) return false;
  return crypto_pwhash_str_verify(user.hash.c_str(), password.data(), password.size()) == 0;
}

// Called by locked() with the lock held. A new field of User must be added here and in
// parseUsers(), or the next save drops it.
void UserStore::save(const std::vector<User>& users) const {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& u : users) list.push_back({{"name", u.name}, {"level", u.level}, {"hash", u.hash}});
  writePrivateFile(m_file, nlohmann::json{{"users", list}}.dump(2) + "\n");
}

std::string randomPassword(int length) {
  initSodium();
  static const char alphabet[] = "abcdefghijkmnopqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789";
  std::string out;
  // sizeof counts the terminating zero, hence the - 1. randombytes_uniform() avoids the bias a
  // plain remainder would give.
  for (int i = 0; i < length; ++i) out += alphabet[randombytes_uniform(sizeof alphabet - 1)];
  return out;
}

std::string randomHex(int bytes) {
  initSodium();
  std::string raw(static_cast<size_t>(bytes), '\0');
  randombytes_buf(raw.data(), raw.size());
  // sodium_bin2hex() also writes a terminating zero: 32 bytes need 65 characters, and pop_back()
  // leaves 64.
  std::string hex(raw.size() * 2 + 1, '\0');
  sodium_bin2hex(hex.data(), hex.size(), reinterpret_cast<const unsigned char*>(raw.data()), raw.size());
  hex.pop_back();
  return hex;
}

void writePrivateFile(const std::string& path, const std::string& content) {
  std::filesystem::path p(path);
  std::error_code ec;
  if (p.has_parent_path()) std::filesystem::create_directories(p.parent_path(), ec);
  // A name of its own per writer: two writers never write into each other's temporary file.
  std::string tmp = path + ".XXXXXX";
  // Fills in the X's within tmp, which then holds the real name for the rename or the unlink.
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) throw UserError("cannot write " + path + ": " + std::strerror(errno));
  // Does not return. The error number comes in as an argument because close() and unlink() may
  // overwrite errno.
  auto fail = [&](const std::string& what, int e) {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    throw UserError(what + " " + path + ": " + std::strerror(e));
  };
  if (::fchmod(fd, 0600) != 0) fail("cannot write", errno);
  const char* data = content.data();
  size_t left = content.size();
  while (left > 0) {
    ssize_t n = ::write(fd, data, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("cannot write", errno);
    }
    data += n, left -= static_cast<size_t>(n);
  }
  // Content must reach the disk before the rename, or a power loss could leave the new name on an
  // incomplete file.
  if (::fsync(fd) != 0) fail("cannot write", errno);
  int closed = ::close(fd);
  // Keeps fail() from closing the number again, which another thread may have been given by then.
  fd = -1;
  if (closed != 0) fail("cannot write", errno);
  if (std::rename(tmp.c_str(), path.c_str()) != 0) fail("cannot replace", errno);
  // The rename itself survives a power loss only once the folder is on disk.
  std::string dir = p.has_parent_path() ? p.parent_path().string() : ".";
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
}

std::string installationSecret(const std::string& file) {
  std::error_code ec;
  if (std::filesystem::exists(file, ec)) {
    std::string s = readFile(file);
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    // randomHex(32) gives 64 digits, so anything shorter is taken as incomplete and replaced.
    if (s.size() >= 64) return s;
  }
  std::string secret = randomHex(32);
  writePrivateFile(file, secret + "\n");
  return secret;
}

}  // namespace tavrel::host
