/*
 * Checks the two pure steps of the chat intake, parsing a message body and building the event for
 * it, without starting the loop or a dispatcher.
 */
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
    // The intent is compared for commands only; for other bodies the table's empty text is just a
    // filler.
    if (c.isCommand) {
      EXPECT_EQ(cmd.intent, c.intent) << c.body;
    }
  }
}

TEST(MatrixWorkEvent, CarriesSenderRoomAndIntent) {
  WakeupEvent e = matrixWorkEvent("!r:hs", "@ann:hs", "fix it");
  // Comparing the whole JSON text also pins what is left out: no delivery or issue key appears,
  // while the empty repo is still written.
  EXPECT_EQ(
      jsonText(eventJson(e)),
      "{\"event\":\"matrix_message\",\"repo\":\"\",\"title\":\"Matrix message from @ann:hs\",\"user\":\"@ann:hs\","
      "\"comment\":\"fix it\",\"matrix_room_id\":\"!r:hs\",\"matrix_source\":true}");
  // The message's event id is the event's delivery id: a message handed on again is acted on once.
  EXPECT_EQ(matrixWorkEvent("!r:hs", "@ann:hs", "fix it", "$ev1").delivery, "$ev1");
}

}  // namespace
}  // namespace kolta
