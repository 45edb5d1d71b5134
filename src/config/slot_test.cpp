/*
 * Tests slot lookup, the LAN address and the two patterns. Slot paths are handled as text, so none
 * has to exist on disk. lanIp() asks the real machine, so its test accepts either outcome and
 * checks only the form.
 */
#include "config/slot.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

namespace kolta {
namespace {

// The search climbs from the last element and stops at the first acceptable name: below
// kolta-slot-1, kolta-slot-0 is passed over because numbers must be positive, giving 1 + 19998 =
// 19999. "007" counts as 7, hence port 20005, but the name keeps its zeros.
TEST(SlotInfoTest, PathTable) {
  struct Case {
    const char* path;
    const char* name;  // nullptr: not a slot
    int port;
  } cases[] = {
      {"/home/u/src/kolta-slot-3/tools/pkg", "kolta-slot-3", 20001},
      {"/w/kolta-slot-1/inner/kolta-slot-2", "kolta-slot-2", 20000},
      {"/w/kolta-slot-1/inner/kolta-slot-2/", "kolta-slot-2", 20000},
      {"/w/kolta-slot-2-old/x", "kolta-slot-2-old", 20000},
      {"/w/kolta-slot-007", "kolta-slot-007", 20005},
      {"/w/kolta-slot-1/kolta-slot-0", "kolta-slot-1", 19999},
      {"/w/kolta-slot- 4", "kolta-slot- 4", 20002},
      {"/w/kolta-slot-+5", "kolta-slot-+5", 20003},
      {"/w/kolta-slot-0", nullptr, 0},
      {"/w/kolta-slot--1", nullptr, 0},
      {"/w/Kolta-slot-1", nullptr, 0},
      {"/w/kolta-slot-abc", nullptr, 0},
      {"/w/kolta-slot-", nullptr, 0},
      {"/w/kolta-slot-99999999999999999999", nullptr, 0},
      {"/", nullptr, 0},
      {"relative/kolta-slot-9/a", "kolta-slot-9", 20007},
  };
  for (const auto& c : cases) {
    auto r = slotInfoFromPath(c.path);
    if (c.name == nullptr) {
      ASSERT_FALSE(r.ok()) << c.path;
      // The error quotes the path as given, not the ancestor where the climb ended.
      EXPECT_EQ(r.err.message(), std::string("not inside a kolta-slot-N worktree (current path: ") + c.path + ")");
    } else {
      ASSERT_TRUE(r.ok()) << c.path << ": " << r.err.message();
      EXPECT_EQ(r.value.name, c.name) << c.path;
      EXPECT_EQ(r.value.port, c.port) << c.path;
    }
  }
}

TEST(LanIpTest, ShapeOnly) {
  auto ip = lanIp();
  // A host with only loopback addresses is a valid place to run this, but a failure to list the
  // interfaces has another message and fails here.
  if (!ip.ok()) {
    EXPECT_EQ(ip.err.message(),
              "no non-loopback IPv4 address found: pass --url with the address the relay and the other services "
              "reach this one at");
    return;
  }
  in_addr addr;
  ASSERT_EQ(inet_pton(AF_INET, ip.value.c_str(), &addr), 1) << ip.value;
  EXPECT_NE(ip.value.rfind("127.", 0), 0u) << ip.value;
}

TEST(PatternsTest, SlotNumberAndCompatToken) {
  std::smatch m;
  std::string slot = "kolta-slot-12";
  ASSERT_TRUE(std::regex_search(slot, m, slotNumberPattern()));
  EXPECT_EQ(m[1].str(), "12");
  std::string lab = "lab";
  EXPECT_FALSE(std::regex_search(lab, m, slotNumberPattern()));
  std::string trailing = "kolta-slot-2-old";
  // The digits must end the name here, although slotInfoFromPath() accepts this same name as slot
  // 2.
  EXPECT_FALSE(std::regex_search(trailing, m, slotNumberPattern()));

  std::string out = "Issued token: mct_AbC123_xyz-rest\nsecond mct_zzz";
  ASSERT_TRUE(std::regex_search(out, m, compatTokenPattern()));
  // The search returns the first token and stops at "-", which the pattern's character set
  // excludes.
  EXPECT_EQ(m[0].str(), "mct_AbC123_xyz");
  std::string none = "no token mct_ here";
  // At least one token character must follow the prefix; a space is not one.
  EXPECT_FALSE(std::regex_search(none, m, compatTokenPattern()));
}

}  // namespace
}  // namespace kolta
