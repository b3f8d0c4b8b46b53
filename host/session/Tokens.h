// Session tokens: a random id and its MAC under the installation's secret, so that a token
// this installation never made is refused before any table is consulted.
#pragma once

#include <string>

namespace tavrel::host {

class Tokens {
 public:
  static constexpr const char* kCookie = "tavrel_session";

  explicit Tokens(std::string secret);
  std::string make() const;
  bool valid(const std::string& token) const;
  // The Set-Cookie value that hands a token to the browser.
  static std::string cookieHeader(const std::string& token);

 private:
  std::string m_secret;
};

}  // namespace tavrel::host
