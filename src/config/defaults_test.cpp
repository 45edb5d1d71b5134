#include "config/defaults.h"

#include <gtest/gtest.h>

namespace kolta {
namespace {

TEST(DefaultsTest, ForgejoAddressBecomesBaseUrl) {
  struct Case {
    std::string address;
    std::string base;
  } cases[] = {
      {"git.example.org", "https://git.example.org"},
      {"git.example.org:3000", "https://git.example.org:3000"},
      {"git.example.org/", "https://git.example.org"},
      {"[fd00::7]:3000", "https://[fd00::7]:3000"},
      {"https://git.example.org", "https://git.example.org"},
      {"https://git.example.org:8443/", "https://git.example.org:8443"},
      {"http://127.0.0.1:3000", "http://127.0.0.1:3000"},
      {"HTTP://git.lan:3000//", "HTTP://git.lan:3000"},
      {"https://example.org/forgejo", "https://example.org/forgejo"},
  };
  for (const auto& c : cases) EXPECT_EQ(forgejoBaseUrl(c.address), c.base) << c.address;
}

}  // namespace
}  // namespace kolta
