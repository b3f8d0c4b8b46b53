// The installation's users: name, access level 0..5 and a libsodium password hash, kept in
// one JSON file. Every change is made under an exclusive lock on the file's companion
// "<file>.lock", on the file as it is then, and lands by renaming a temporary file of its own,
// so that commands run at the same time never lose each other's users.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace tavrel::host {

struct User {
  std::string name;
  int level = 0;
  std::string hash;  // crypto_pwhash_str
};

class UserError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class UserStore {
 public:
  explicit UserStore(std::string file);

  // Loads the file; a missing file is an empty store. A damaged file raises UserError naming
  // the file and the place (never the raw bytes) and leaves the list as it was.
  void load();
  // Loads the file again when it was replaced or changed since the last load, so that a
  // running host sees the users commands' changes. True when it loaded; a damaged file
  // raises as load() does.
  bool refresh();
  bool exists() const;
  // Counts every change of the list in memory (a load, a change made here), so that a host
  // can tell when its sessions must be brought in line.
  uint64_t generation() const { return m_generation; }
  const std::vector<User>& users() const { return m_users; }
  std::optional<User> find(const std::string& name) const;

  // Adds or replaces a user (the password is hashed here, before the lock is taken) in the
  // file as it is now, and saves. Answers whether the user existed before. Raises UserError
  // for a bad name, level or password, or a file that cannot be read or written.
  bool add(const std::string& name, int level, const std::string& password);
  // Gives a user another level (the password stays) and saves; false when there is no such
  // user. Raises UserError for a level outside 0..5.
  bool setLevel(const std::string& name, int level);
  // Removes and saves; false when there is no such user.
  bool remove(const std::string& name);
  // Gives an existing user a password hashed elsewhere (off the UI thread) and saves; false
  // when there is no such user.
  bool setHash(const std::string& name, const std::string& hash);
  // Why add() would refuse this password; empty when it may be used.
  static std::string passwordProblem(const std::string& password);

  // Slow on purpose (the hash's work factor): call it off the UI thread.
  static bool verify(const User& user, const std::string& password);
  static std::string hash(const std::string& password);
  static bool validName(const std::string& name);

 private:
  struct Stamp {
    unsigned long long dev = 0, ino = 0, size = 0, mtimeNs = 0;
    bool present = false;
    bool operator==(const Stamp&) const = default;
  };
  Stamp stamp() const;
  // Runs `change` on the file's current users under the lock and saves them when it answers true.
  bool locked(const std::function<bool(std::vector<User>&)>& change);
  void save(const std::vector<User>& users) const;
  std::string m_file;
  std::vector<User> m_users;
  Stamp m_loaded;
  uint64_t m_generation = 0;
};

// Random text from an unambiguous alphabet (no 0/O, 1/l/I).
std::string randomPassword(int length = 16);
// A hex string of n random bytes.
std::string randomHex(int bytes);

// Writes a file atomically (a temporary file of its own beside it, fsync, rename), readable
// by the owner only. A failure leaves the old file and no temporary file behind.
void writePrivateFile(const std::string& path, const std::string& content);

// The installation's secret: made once with random bytes and kept in the file.
std::string installationSecret(const std::string& file);

}  // namespace tavrel::host
