#include "base/log.h"

#include <gtest/gtest.h>

namespace kolta {
namespace {

TEST(EscapeForLog, ControlCharactersBecomeVisibleAndTheRestIsKept) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"feat/x", "feat/x"},
      {"two\nlines\r\n", "two\\nlines\\r\\n"},
      {"tab\there", "tab\\there"},
      {"\x1b[31mred\x1b[0m", "\\x1b[31mred\\x1b[0m"},
      {std::string("nul\0byte", 8), "nul\\x00byte"},
      {"del\x7f", "del\\x7f"},
      {"csi \xc2\x9b"
       "2J",
       "csi \\u009b2J"},
      {"caf\xc3\xa9 \xe2\x80\x94 ok", "caf\xc3\xa9 \xe2\x80\x94 ok"},
      {"back\\slash", "back\\slash"},
  };
  for (const Case& c : cases) EXPECT_EQ(escapeForLog(c.in), c.out) << c.out;
}

}  // namespace
}  // namespace kolta
