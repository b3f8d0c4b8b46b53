#include "host/auth/Users.h"

#include <fcntl.h>
#include <sodium.h>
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
  static const bool ok = sodium_init() >= 0;
  if (!ok) throw UserError("libsodium cannot be initialised");
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw UserError("cannot read " + path);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

UserStore::UserStore(std::string file) : m_file(std::move(file)) {}

bool UserStore::exists() const {
  std::error_code ec;
  return std::filesystem::exists(m_file, ec);
}

void UserStore::load() {
  m_users.clear();
  if (!exists()) return;
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(readFile(m_file));
    for (const auto& u : j.at("users")) {
      User user{u.at("name").get<std::string>(), u.at("level").get<int>(), u.at("hash").get<std::string>()};
      if (!validName(user.name) || user.level < 0 || user.level > 5 || user.hash.empty())
        throw UserError("bad entry for '" + user.name + "'");
      m_users.push_back(std::move(user));
    }
  } catch (const UserError& e) {
    throw UserError(m_file + ": " + e.what());
  } catch (const std::exception& e) {
    throw UserError(m_file + ": not a user file: " + e.what());
  }
}

std::optional<User> UserStore::find(const std::string& name) const {
  for (const auto& u : m_users)
    if (u.name == name) return u;
  return std::nullopt;
}

bool UserStore::validName(const std::string& name) {
  if (name.empty() || name.size() > 32) return false;
  for (unsigned char c : name)
    if (!(std::isalnum(c) || c == '.' || c == '_' || c == '-')) return false;
  return true;
}

void UserStore::add(const std::string& name, int level, const std::string& password) {
  initSodium();
  if (!validName(name)) throw UserError("a user name is 1 to 32 letters, digits, '.', '_' or '-'");
  if (level < 0 || level > 5) throw UserError("the access level is 0 to 5");
  if (password.size() < 8) throw UserError("the password needs at least 8 characters");
  if (password.size() > 256) throw UserError("the password is longer than 256 characters");
  User user{name, level, hash(password)};
  bool replaced = false;
  for (auto& u : m_users)
    if (u.name == name) u = user, replaced = true;
  if (!replaced) m_users.push_back(user);
  save();
}

bool UserStore::setLevel(const std::string& name, int level) {
  if (level < 0 || level > 5) throw UserError("the access level is 0 to 5");
  for (User& u : m_users) {
    if (u.name != name) continue;
    u.level = level;
    save();
    return true;
  }
  return false;
}

bool UserStore::remove(const std::string& name) {
  auto before = m_users.size();
  std::erase_if(m_users, [&](const User& u) { return u.name == name; });
  if (m_users.size() == before) return false;
  save();
  return true;
}

std::string UserStore::hash(const std::string& password) {
  initSodium();
  char out[crypto_pwhash_STRBYTES];
  if (crypto_pwhash_str(out, password.data(), password.size(), crypto_pwhash_OPSLIMIT_INTERACTIVE,
                        crypto_pwhash_MEMLIMIT_INTERACTIVE) != 0)
    throw UserError("out of memory while hashing the password");
  return out;
}

bool UserStore::verify(const User& user, const std::string& password) {
  initSodium();
  if (password.size() > 256) return false;
  return crypto_pwhash_str_verify(user.hash.c_str(), password.data(), password.size()) == 0;
}

void UserStore::save() const {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& u : m_users) list.push_back({{"name", u.name}, {"level", u.level}, {"hash", u.hash}});
  writePrivateFile(m_file, nlohmann::json{{"users", list}}.dump(2) + "\n");
}

std::string randomPassword(int length) {
  initSodium();
  static const char alphabet[] = "abcdefghijkmnopqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789";
  std::string out;
  for (int i = 0; i < length; ++i) out += alphabet[randombytes_uniform(sizeof alphabet - 1)];
  return out;
}

std::string randomHex(int bytes) {
  initSodium();
  std::string raw(static_cast<size_t>(bytes), '\0');
  randombytes_buf(raw.data(), raw.size());
  std::string hex(raw.size() * 2 + 1, '\0');
  sodium_bin2hex(hex.data(), hex.size(), reinterpret_cast<const unsigned char*>(raw.data()), raw.size());
  hex.pop_back();
  return hex;
}

void writePrivateFile(const std::string& path, const std::string& content) {
  std::filesystem::path p(path);
  std::error_code ec;
  if (p.has_parent_path()) std::filesystem::create_directories(p.parent_path(), ec);
  std::string tmp = path + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) throw UserError("cannot write " + tmp + ": " + std::strerror(errno));
  const char* data = content.data();
  size_t left = content.size();
  while (left > 0) {
    ssize_t n = ::write(fd, data, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      throw UserError("cannot write " + tmp + ": " + std::strerror(e));
    }
    data += n, left -= static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) throw UserError("cannot write " + tmp + ": " + std::strerror(errno));
  if (std::rename(tmp.c_str(), path.c_str()) != 0)
    throw UserError("cannot replace " + path + ": " + std::strerror(errno));
}

std::string installationSecret(const std::string& file) {
  std::error_code ec;
  if (std::filesystem::exists(file, ec)) {
    std::string s = readFile(file);
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    if (s.size() >= 64) return s;
  }
  std::string secret = randomHex(32);
  writePrivateFile(file, secret + "\n");
  return secret;
}

}  // namespace tavrel::host
