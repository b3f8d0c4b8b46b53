// The installation's users: name, access level 0..5 and a libsodium password hash, kept in
// one JSON file that is replaced atomically on every change.
#pragma once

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

  // Loads the file; a missing file is an empty store. A damaged file raises UserError.
  void load();
  bool exists() const;
  const std::vector<User>& users() const { return m_users; }
  std::optional<User> find(const std::string& name) const;

  // Adds or replaces a user (the password is hashed here) and saves. Raises UserError for
  // a bad name, level or password.
  void add(const std::string& name, int level, const std::string& password);
  // Gives a user another level (the password stays) and saves; false when there is no such
  // user. Raises UserError for a level outside 0..5.
  bool setLevel(const std::string& name, int level);
  // Removes and saves; false when there is no such user.
  bool remove(const std::string& name);

  // Slow on purpose (the hash's work factor): call it off the UI thread.
  static bool verify(const User& user, const std::string& password);
  static std::string hash(const std::string& password);
  static bool validName(const std::string& name);

 private:
  void save() const;
  std::string m_file;
  std::vector<User> m_users;
};

// Random text from an unambiguous alphabet (no 0/O, 1/l/I).
std::string randomPassword(int length = 16);
// A hex string of n random bytes.
std::string randomHex(int bytes);

// Writes a file atomically (temporary file, fsync, rename), readable by the owner only.
void writePrivateFile(const std::string& path, const std::string& content);

// The installation's secret: made once with random bytes and kept in the file.
std::string installationSecret(const std::string& file);

}  // namespace tavrel::host
