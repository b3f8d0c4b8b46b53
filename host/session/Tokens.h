// Session tokens: a random id and its MAC under the installation's secret, so that a token
// this installation never made is refused before any table is consulted.
#pragma once

#include <string>

namespace tavrel::host {

class Tokens {
 public:
  static constexpr const char* kCookie = "tavrel_session";
  // Over TLS the cookie is bound to this host and to HTTPS: a page of another port or an
  // unencrypted connection can neither set nor read it.
  static constexpr const char* kSecureCookie = "__Host-tavrel_session";
  static const char* cookieName(bool secure) { return secure ? kSecureCookie : kCookie; }

  explicit Tokens(std::string secret);
  std::string make() const;
  bool valid(const std::string& token) const;
  // The Set-Cookie value that hands a token to the browser.
  static std::string cookieHeader(const std::string& token, bool secure = false);

 private:
  std::string m_secret;
};

}  // namespace tavrel::host
