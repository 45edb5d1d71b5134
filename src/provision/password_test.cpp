/*
 * Checks the password's length, alphabet and spread on real random output, and that wiping leaves
 * an empty string.
 */
#include "provision/password.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

namespace kolta {
namespace {

TEST(GeneratePassword, ThirtyTwoCharactersFromTheAlphabet) {
  auto p = generatePassword();
  ASSERT_TRUE(p.ok()) << p.err.message();
  ASSERT_EQ(p.value.size(), 32u);
  for (char c : p.value) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << c;
}

TEST(GeneratePassword, DrawsEveryCharacterAndNeverRepeats) {
  std::set<std::string> seen;
  std::map<char, int> counts;
  for (int i = 0; i < 400; i++) {
    auto p = generatePassword();
    ASSERT_TRUE(p.ok());
    seen.insert(p.value);
    for (char c : p.value) counts[c]++;
  }
  EXPECT_EQ(seen.size(), 400u);
  // 12800 draws over 62 characters: about 206 each; a skewed mapping would starve some.
  ASSERT_EQ(counts.size(), 62u);
  // The bound of 100 lies over seven standard deviations (about 14 each) below the mean of 206, so
  // chance alone practically never fails it.
  for (const auto& [c, n] : counts) EXPECT_GT(n, 100) << c;
}

TEST(WipeSecret, ClearsTheString) {
  std::string s = "hunter2";
  wipeSecret(s);
  EXPECT_TRUE(s.empty());
}

}  // namespace
}  // namespace kolta
