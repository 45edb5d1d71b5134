/*
 * Checks the parts of the defaults that work purely on their arguments: address clean-up, the
 * precedence rule and the warning text. Nothing here sets a variable or reads a configuration
 * file, so the process-wide switches and cached file values play no part.
 */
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

TEST(DefaultsTest, EnvironmentBeatsUserFileBeatsSystemFileBeatsCompiledIn) {
  const ConfigValues user = {{"repo", "user/repo"}};
  // "repo" is in both maps, so it shows which file wins; "relay_url" is only here, so it shows the
  // fall-through, and "email_domain" is in neither.
  const ConfigValues system = {{"repo", "system/repo"}, {"relay_url", "https://relay.system"}};
  struct Case {
    std::string key;
    std::string env;
    const ConfigValues* user;
    const ConfigValues* system;
    std::string value;
    Origin origin;
  } cases[] = {
      {"repo", "env/repo", &user, &system, "env/repo", Origin::kEnvironment},
      {"repo", "", &user, &system, "user/repo", Origin::kUserFile},
      {"relay_url", "", &user, &system, "https://relay.system", Origin::kSystemFile},
      {"repo", "", nullptr, &system, "system/repo", Origin::kSystemFile},  // the user's file skipped
      {"repo", "", nullptr, nullptr, "built/in", Origin::kCompiledIn},
      {"email_domain", "", &user, &system, "built/in", Origin::kCompiledIn},
  };
  for (const auto& c : cases) {
    // The variable's name is only copied into the result, never looked up, so one placeholder
    // serves all rows; the environment's value comes from c.env.
    DefaultSetting s = chooseDefault(c.key, "KOLTA_DEFAULT_X", c.env, c.user, c.system, "built/in");
    EXPECT_EQ(s.value, c.value) << c.key << " " << c.env;
    // Compared as names so that a failure prints "user file" or "system file" instead of an
    // enumerator's number.
    EXPECT_EQ(originName(s.origin), originName(c.origin)) << c.key << " " << c.env;
  }
}

TEST(DefaultsTest, SkippedFileWarningNamesTheFileOnce) {
  struct Case {
    std::string message;
    std::string warning;
  } cases[] = {
      {"/h/k.yml:2: expected \"key: value\"", "warning: ignoring /h/k.yml: line 2: expected \"key: value\""},
      {"reading /h/k.yml: permission denied", "warning: ignoring /h/k.yml: permission denied"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ignoredConfigWarning({"/h/k.yml", errorf(c.message)}), c.warning);
  }
}

}  // namespace
}  // namespace kolta
