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
      {":8080", "parse \":8080\": missing protocol scheme"},
      {"1http://h", "parse \"1http://h\": first path segment in URL cannot contain colon"},
      {"http://h/a\nb", "parse \"http://h/a\\nb\": net/url: invalid control character in URL"},
      {"http://h/%zz", "parse \"http://h/%zz\": invalid URL escape \"%zz\""},
      {"http://h/50%", "parse \"http://h/50%\": invalid URL escape \"%\""},
      {"http://h:abc/", "parse \"http://h:abc/\": invalid port \":abc\" after host"},
      {"http://a b/", "parse \"http://a b/\": invalid character \" \" in host name"},
      {"http://[::1/", "parse \"http://[::1/\": missing ']' in host"},
      {"http://u:pw@h:x/", "parse \"http://u:***@h:x/\": invalid port \":x\" after host"},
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
