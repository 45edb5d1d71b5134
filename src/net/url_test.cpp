#include "net/url.h"

#include <gtest/gtest.h>

namespace kolta::net {
namespace {

TEST(Url, PathEscape) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"kolta-slot_1.x~", "kolta-slot_1.x~"},
      {"$&+:=@", "$&+:=@"},
      {"a/b", "a%2Fb"},
      {"what?", "what%3F"},
      {"a;b,c", "a%3Bb%2Cc"},
      {"!'()*", "%21%27%28%29%2A"},
      {"one two", "one%20two"},
      {"100%#", "100%25%23"},
      {"é\x01", "%C3%A9%01"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(pathEscape(in), want) << in;
}

TEST(Url, QueryEscape) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"AZaz09-_.~", "AZaz09-_.~"},
      {"one two", "one+two"},
      {"a+b=c&d", "a%2Bb%3Dc%26d"},
      {"/?#:@$!", "%2F%3F%23%3A%40%24%21"},
      {"é", "%C3%A9"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(queryEscape(in), want) << in;
}

TEST(Url, EncodeQuerySortsKeys) {
  EXPECT_EQ(encodeQuery({}), "");
  EXPECT_EQ(encodeQuery({{"q", "flaky test"}, {"limit", "50"}, {"Page", "1&2"}}), "Page=1%262&limit=50&q=flaky+test");
}

TEST(Url, ParsesParts) {
  struct Case {
    std::string in, scheme, host, port, path, query;
  };
  const Case cases[] = {
      {"https://forgejo.example:8443/api/v1/repos?limit=1#top", "https", "forgejo.example", "8443", "/api/v1/repos",
       "limit=1"},
      {"HTTP://Host", "http", "Host", "", "", ""},
      {"http://[::1]:18081/wakeup", "http", "::1", "18081", "/wakeup", ""},
      {"http://user:pw@127.0.0.1/x", "http", "127.0.0.1", "", "/x", ""},
      {"http://h:/p", "http", "h", "", "/p", ""},
      {"//relay.example/register", "", "relay.example", "", "/register", ""},
      {"/just/a/path?x", "", "", "", "/just/a/path", "x"},
      {"relative/a:b", "", "", "", "relative/a:b", ""},
      {"mailto:ops@example.internal", "mailto", "", "", "ops@example.internal", ""},
      {"", "", "", "", "", ""},
  };
  for (const auto& c : cases) {
    auto r = parseUrl(c.in);
    ASSERT_TRUE(r.ok()) << c.in << ": " << r.err.message();
    EXPECT_EQ(r.value.scheme, c.scheme) << c.in;
    EXPECT_EQ(r.value.host, c.host) << c.in;
    EXPECT_EQ(r.value.port, c.port) << c.in;
    EXPECT_EQ(r.value.path, c.path) << c.in;
    EXPECT_EQ(r.value.rawQuery, c.query) << c.in;
  }
}

TEST(Url, RejectsMalformed) {
  const std::pair<std::string, std::string> cases[] = {
      {":8080", "invalid URL \":8080\": no scheme (such as https://)"},
      {"1http://h", "invalid URL \"1http://h\": a colon in the first path segment"},
      {"http://h/a\nb", "invalid URL \"http://h/a\\nb\": control character in URL"},
      {"http://h/%zz", "invalid URL \"http://h/%zz\": malformed percent escape \"%zz\""},
      {"http://h/50%", "invalid URL \"http://h/50%\": malformed percent escape \"%\""},
      {"http://h:abc/", "invalid URL \"http://h:abc/\": port \"abc\" is not a number"},
      {"http://a b/", "invalid URL \"http://a b/\": character \" \" not allowed in a host name"},
      {"http://[::1/", "invalid URL \"http://[::1/\": no closing \"]\" after the host"},
      {"http://u:pw@h:x/", "invalid URL \"http://u:***@h:x/\": port \"x\" is not a number"},
  };
  for (const auto& [in, want] : cases) {
    auto r = parseUrl(in);
    ASSERT_FALSE(r.ok()) << in;
    EXPECT_EQ(r.err.message(), want);
  }
}

TEST(Url, RedactsPasswords) {
  EXPECT_EQ(redactedUrl("https://bot:s3cret@h.example/p?q=a@b"), "https://bot:***@h.example/p?q=a@b");
  EXPECT_EQ(redactedUrl("https://bot@h.example/"), "https://bot@h.example/");
  EXPECT_EQ(redactedUrl("https://h.example/a:b@c"), "https://h.example/a:b@c");
}

}  // namespace
}  // namespace kolta::net
