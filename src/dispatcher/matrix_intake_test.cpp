#include "dispatcher/matrix_intake.h"

#include <gtest/gtest.h>

namespace kolta {
namespace {

TEST(ParseMatrixCommand, RecognisesTheChatTable) {
  struct Case {
    const char* body;
    bool isCommand;
    const char* intent;
  } cases[] = {
      {"!CLAUDE fix the build", true, "fix the build"},
      {"hello !claude", false, ""},
      {"!claude", true, "(no specific instructions)"},
      {"  !claude   \n ", true, "(no specific instructions)"},
      {"!claude stop", true, "stop"},
      {"!claude first line\nsecond line", true, "first line\nsecond line"},
      {"\t!Claude:  go ", true, ":  go"},
      {"!clau", false, ""},
      {"/claude fix", false, ""},
  };
  for (const Case& c : cases) {
    MatrixCommand cmd = parseMatrixCommand(c.body);
    EXPECT_EQ(cmd.isCommand, c.isCommand) << c.body;
    if (c.isCommand) {
      EXPECT_EQ(cmd.intent, c.intent) << c.body;
    }
  }
}

TEST(MatrixWorkEvent, CarriesSenderRoomAndIntent) {
  WakeupEvent e = matrixWorkEvent("!r:hs", "@ann:hs", "fix it");
  EXPECT_EQ(
      jsonText(eventJson(e)),
      "{\"event\":\"matrix_message\",\"repo\":\"\",\"title\":\"Matrix message from @ann:hs\",\"user\":\"@ann:hs\","
      "\"comment\":\"fix it\",\"matrix_room_id\":\"!r:hs\",\"matrix_source\":true}");
}

TEST(MatrixServerName, IsEverythingAfterTheFirstColon) {
  EXPECT_EQ(matrixServerName("@bot:hs.test"), "hs.test");
  EXPECT_EQ(matrixServerName("@bot:hs.test:8448"), "hs.test:8448");
  EXPECT_EQ(matrixServerName("nocolon"), "");
}

Json invite(const std::string& stateKey, const std::string& sender, const std::string& type = "m.room.member") {
  return Json{{"invite_state",
               {{"events", Json::array({Json{{"type", "m.room.name"}, {"sender", "@x:evil.test"}, {"state_key", ""}},
                                        Json{{"type", type},
                                             {"sender", sender},
                                             {"state_key", stateKey},
                                             {"content", {{"membership", "invite"}}}}})}}}};
}

TEST(InviteFromOwnServer, AcceptsOnlyInvitesSentByUsersOfTheOwnHomeserver) {
  const std::string me = "@dispatch:hs.test";
  EXPECT_TRUE(inviteFromOwnServer(me, invite(me, "@ann:hs.test")));
  EXPECT_FALSE(inviteFromOwnServer(me, invite(me, "@eve:evil.test")));
  EXPECT_FALSE(inviteFromOwnServer(me, invite(me, "@eve:hs.test.evil.test")));
  EXPECT_FALSE(inviteFromOwnServer(me, invite("@other:hs.test", "@ann:hs.test")));
  EXPECT_FALSE(inviteFromOwnServer(me, invite(me, "@ann:hs.test", "m.room.create")));
  EXPECT_FALSE(inviteFromOwnServer(me, Json::object()));
  EXPECT_FALSE(inviteFromOwnServer(me, Json{{"invite_state", {{"events", "nope"}}}}));
  EXPECT_FALSE(inviteFromOwnServer("", invite("", "@ann:")));
}

}  // namespace
}  // namespace kolta
