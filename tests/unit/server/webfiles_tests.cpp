// Request checks: decoding, static files, picture names, cookies and origins.
#include "host/server/WebFiles.h"

#include <gtest/gtest.h>

using namespace tavrel::host;

TEST(WebFiles, UrlDecode) {
  EXPECT_EQ(urlDecode("a%20b%2Fc"), "a b/c");
  // The two escapes are the UTF-8 bytes of a single character, so decoding works byte by byte and
  // leaves the bytes joined.
  EXPECT_EQ(urlDecode("%C3%9F"), "ß");
  EXPECT_EQ(urlDecode("plain"), "plain");
  // A percent sign needs two hex digits after it: here none follow, then one, then two that are
  // not hex. Each gives no value rather than a partial text.
  EXPECT_FALSE(urlDecode("%"));
  EXPECT_FALSE(urlDecode("%4"));
  EXPECT_FALSE(urlDecode("%zz"));
  // An escape that is well formed but decodes to a NUL byte is refused as well.
  EXPECT_FALSE(urlDecode("a%00b"));
}

TEST(WebFiles, StaticFilesStayInTheClientFolder) {
  struct Case {
    const char* request;
    const char* file;  // nullptr: refused
  };
  // The query is cut before the path is mapped, so "/css/panel.css?v=2" gives panel.css. Dot
  // segments and backslashes are refused in plain and escaped form alike: "/%2e%2e/etc/passwd"
  // fares as "/../etc/passwd" does.
  const Case cases[] = {
      {"/", "/web/index.html"},
      {"/app.js", "/web/app.js"},
      {"/css/panel.css?v=2", "/web/css/panel.css"},
      {"/../etc/passwd", nullptr},
      {"/%2e%2e/etc/passwd", nullptr},
      {"/a/%2E%2E/%2E%2E/x", nullptr},
      {"/..%2fx", nullptr},
      {"/a\\..\\x", nullptr},
      {"/a%5c..%5cx", nullptr},
      {"/.git/config", nullptr},
      {"/a//b", nullptr},
      {"/app.js%00.html", nullptr},
      {"relative", nullptr},
      {"/%", nullptr},
      {"/a b", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    auto file = staticFile("/web", c.request);
    if (c.file) {
      // ASSERT rather than EXPECT, since the next line dereferences the result; a failure here
      // ends the test and skips the remaining rows.
      ASSERT_TRUE(file);
      EXPECT_EQ(*file, c.file);
    } else {
      EXPECT_FALSE(file);
    }
  }
}

TEST(WebFiles, PictureNames) {
  struct Case {
    const char* name;
    bool ok;
  };
  // Either slash separates folders and the extension may be in capitals. The last row shows that
  // the whole name has to match: a newline after ".gif" is enough to refuse it.
  const Case cases[] = {
      {"Standard\\F_Exit_1280.gif", true}, {"standard/empty_800.gif", true}, {"Tavrel\\Tavrel_knob_1024.GIF", true},
      {"Standard\\OK.wmf", true},          {"Standard\\service_800.bmp", true},
      {"Host\\users.json", false},         {"Host\\secret", false},          {"Tavrel\\Tavrel.mdb", false},
      {"..\\..\\etc\\x.gif", false},       {"a\\.\\b.gif", false},            {"C:\\x.gif", false},
      {"a\\\\b.gif", false},               {"", false},                      {"x.gif\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(pictureName(c.name), c.ok);
  }
}

TEST(WebFiles, CookieValue) {
  EXPECT_EQ(cookieValue("a=1; tavrel_session=abc.def; b=2", "tavrel_session"), "abc.def");
  EXPECT_EQ(cookieValue("tavrel_session=x", "tavrel_session"), "x");
  // The cookie's name must match from its start, not as the tail of a longer name; no match gives
  // an empty string.
  EXPECT_EQ(cookieValue("xtavrel_session=x", "tavrel_session"), "");
  EXPECT_EQ(cookieValue("", "tavrel_session"), "");
}

TEST(WebFiles, OriginsComparedExactly) {
  struct Case {
    const char* origin;
    const char* host;
    const char* bind;
    bool ok;
  };
  // Scheme, host and port all count: row three differs from its host only in the port, 8081
  // against 8080. In the last row origin and host agree, yet localhost is refused because the bind
  // is another specific address.
  const Case cases[] = {
      {"http://127.0.0.1:8080", "127.0.0.1:8080", "127.0.0.1", true},
      {"http://localhost:8080", "localhost:8080", "127.0.0.1", true},
      {"http://localhost:8081", "localhost:8080", "127.0.0.1", false},
      {"https://127.0.0.1:8080", "127.0.0.1:8080", "127.0.0.1", false},
      {"http://127.0.0.1:8080.evil.example", "127.0.0.1:8080", "127.0.0.1", false},
      {"http://evil.example", "127.0.0.1:8080", "127.0.0.1", false},
      {"null", "127.0.0.1:8080", "127.0.0.1", false},
      {"", "127.0.0.1:8080", "127.0.0.1", false},
      // A wildcard bind accepts the address the browser used, never a name (DNS rebinding).
      {"http://192.168.1.5:8080", "192.168.1.5:8080", "0.0.0.0", true},
      {"http://evil.example:8080", "evil.example:8080", "0.0.0.0", false},
      {"http://192.168.1.6:8080", "192.168.1.5:8080", "0.0.0.0", false},
      {"http://localhost:8080", "localhost:8080", "192.168.1.5", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.origin) + " via " + c.host + " bound to " + c.bind);
    EXPECT_EQ(originAllowed(c.origin, c.host, c.bind, 8080), c.ok);
  }
}
