/*
 * Pins the text rules of Matrix provisioning, which need no cluster: names, server domains, token
 * search and printed results. The name and domain tests run tables of inputs and print the failing
 * input, while the format tests share one pair of sample accounts.
 */
#include "provision/matrix_provision.h"

#include <gtest/gtest.h>

namespace kolta {
namespace {

// The slot's digits are kept as text, so "02" keeps its zero. A slot without a number, or an empty
// operator, falls back to the slot in brackets.
TEST(MatrixNames, DisplayNames) {
  struct Case {
    const char* op;
    const char* slot;
    const char* want;
  } cases[] = {
      {"op", "kolta-slot-2", "Claude OP-2"},
      {"op", "kolta-slot-02", "Claude OP-02"},
      {"op", "lab", "Claude (lab)"},
      {"", "kolta-slot-2", "Claude (kolta-slot-2)"},
      {"jörg", "kolta-slot-1", "Claude JÖRG-1"},
  };
  for (const auto& c : cases) EXPECT_EQ(matrixDisplayName(c.op, c.slot), c.want) << c.op << " " << c.slot;
  EXPECT_EQ(dispatcherDisplayName("op"), "Claude OP Dispatcher");
}

TEST(MatrixNames, UpperTextKeepsInvalidBytes) {
  // The literal is split because a hex escape takes every hex digit after it: "\xffb" would be
  // read as one escape.
  EXPECT_EQ(upperText("a\xff"
                      "b"),
            "A\xff"
            "B");
}

// A default port is dropped only for its own scheme, so http with 443 keeps it. Colons inside IPv6
// brackets do not start a port.
TEST(MatrixNames, HomeserverDomain) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"example.org", "example.org"},
      {"example.org:8448", "example.org:8448"},
      {"https://example.org", "example.org"},
      {"http://example.org", "example.org"},
      {"https://example.org/", "example.org"},
      {"HTTPS://example.org/_matrix/client", "example.org"},
      {"https://example.org:443", "example.org"},
      {"http://example.org:80", "example.org"},
      {"https://example.org:8448/", "example.org:8448"},
      {"http://example.org:443", "example.org:443"},
      {"https://[::1]:8448", "[::1]:8448"},
      {"https://[::1]", "[::1]"},
  };
  for (const auto& c : cases) EXPECT_EQ(homeserverDomain(c.in), c.want) << c.in;
}

TEST(MatrixNames, FirstCompatTokenInOutput) {
  EXPECT_EQ(findCompatToken("Issued token mct_Ab9_x for user; also mct_second"), "mct_Ab9_x");
  // A hyphen ends the token, while the underscore in "mct_Ab9_x" belongs to it.
  EXPECT_EQ(findCompatToken("token: mct_abc-def"), "mct_abc");
  // The bare prefix with nothing after it is no token.
  EXPECT_EQ(findCompatToken("no token here, mct_ alone"), "");
  EXPECT_EQ(findCompatToken("MCT_upper"), "");
}

std::vector<MatrixProvisionResult> sample() {
  return {{"kolta-slot-2", "claude-op-2", "@claude-op-2:ex.org", "mct_a", true},
          {"kolta-dispatcher", "claude-op-dispatcher", "@claude-op-dispatcher:ex.org", "mct_b", false}};
}

TEST(FormatMatrixResults, Table) {
  std::string out = formatMatrixResults(sample(), "yaml");
  // "claude-op-dispatcher" fills its 20-character column exactly, so only the separating space
  // follows it.
  std::string want =
      "SLOT                 USERNAME             CREATED  MXID                                          TOKEN\n" +
      std::string(120, '-') + "\n" +
      "kolta-slot-2         claude-op-2          yes      @claude-op-2:ex.org                           mct_a\n"
      "kolta-dispatcher     claude-op-dispatcher no       @claude-op-dispatcher:ex.org                  mct_b\n";
  EXPECT_EQ(out, want);
  EXPECT_EQ(formatMatrixResults(sample(), "table"), want);
}

TEST(FormatMatrixResults, Json) {
  EXPECT_EQ(formatMatrixResults({sample()[0]}, "json"),
            "[\n"
            "  {\n"
            "    \"slot\": \"kolta-slot-2\",\n"
            "    \"username\": \"claude-op-2\",\n"
            "    \"mxid\": \"@claude-op-2:ex.org\",\n"
            "    \"token\": \"mct_a\",\n"
            "    \"created\": true\n"
            "  }\n"
            "]\n");
}

}  // namespace
}  // namespace kolta
