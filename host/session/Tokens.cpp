/*
 * Issues session tokens, checks them and builds the cookie that carries them. Making and checking
 * derive the same key from the secret, so a token verifies only against the secret it was made
 * with, and no list of issued tokens is kept here.
 */
#include "host/session/Tokens.h"

#include <sodium.h>

#include "host/auth/Users.h"

namespace tavrel::host {

namespace {

// Hashing brings a secret of whatever length to exactly the key size that crypto_auth needs.
void macKey(const std::string& secret, unsigned char (&key)[crypto_auth_KEYBYTES]) {
  crypto_generichash(key, sizeof key, reinterpret_cast<const unsigned char*>(secret.data()), secret.size(),
                     nullptr, 0);
}

}  // namespace

Tokens::Tokens(std::string secret) : m_secret(std::move(secret)) {}

std::string Tokens::make() const {
  std::string id = randomHex(16);
  unsigned char mac[crypto_auth_BYTES];
  unsigned char key[crypto_auth_KEYBYTES] = {};
  macKey(m_secret, key);
  crypto_auth(mac, reinterpret_cast<const unsigned char*>(id.data()), id.size(), key);
  char hex[crypto_auth_BYTES * 2 + 1];
  sodium_bin2hex(hex, sizeof hex, mac, sizeof mac);
  return id + "." + hex;
}

bool Tokens::valid(const std::string& token) const {
  auto dot = token.find('.');
  // With a 32-byte MAC a token has 32 + 1 + 64 = 97 characters, so the decoded hex fills mac
  // exactly.
  if (dot != 32 || token.size() != 32 + 1 + crypto_auth_BYTES * 2) return false;
  unsigned char mac[crypto_auth_BYTES];
  if (sodium_hex2bin(mac, sizeof mac, token.data() + dot + 1, token.size() - dot - 1, nullptr, nullptr, nullptr) != 0)
    return false;
  unsigned char key[crypto_auth_KEYBYTES] = {};
  macKey(m_secret, key);
  return crypto_auth_verify(mac, reinterpret_cast<const unsigned char*>(token.data()), dot, key) == 0;
}

std::string Tokens::cookieHeader(const std::string& token, bool secure) {
  return std::string(cookieName(secure)) + "=" + token + "; Path=/; HttpOnly; SameSite=Strict" +
         (secure ? "; Secure" : "");
}

}  // namespace tavrel::host
