#include "provision/keycloak.h"

#include <gtest/gtest.h>

#include "system/process.h"

namespace kolta {
namespace {

TEST(ShellQuote, Forms) {
  EXPECT_EQ(shellQuote(""), "''");
  EXPECT_EQ(shellQuote("plain"), "'plain'");
  EXPECT_EQ(shellQuote("a'b"), "'a'\\''b'");
  EXPECT_EQ(shellQuote("'"), "''\\'''");
  EXPECT_EQ(shellQuote("$(id) `id` ;x\n"), "'$(id) `id` ;x\n'");
}

// Whatever the value, bash reads the quoted form back as that one word.
TEST(ShellQuote, BashReadsOneIntactWord) {
  const std::string values[] = {"",          "a'b",          "''",          "$(touch /tmp/x)", "`id`",   "a; rm -rf x",
                                "two words", "line1\nline2", "back\\slash", "\"dq\" $HOME *",  "!event", "tab\there"};
  for (const auto& v : values) {
    auto r = runProcess({"bash", "-c", "printf '%s\\0' " + shellQuote(v) + "; printf 'END'"}, OutputMode::kCaptured);
    ASSERT_FALSE(r.err) << r.err.message();
    EXPECT_EQ(r.output, v + std::string(1, '\0') + "END") << v;
  }
}

TEST(KeycloakScript, LoginThenCreateWithEveryValueQuoted) {
  std::string script = keycloakAddUserScript({"jane@ex.org", "Jane", "O'Neil", "kube"});
  EXPECT_EQ(script,
            "/opt/bitnami/keycloak/bin/kcadm.sh config credentials --config /tmp/kcadm.config "
            "--server http://localhost:8080 --realm master --user keycloak "
            "--password \"$KEYCLOAK_ADMIN_PASSWORD\" && "
            "/opt/bitnami/keycloak/bin/kcadm.sh create users --config /tmp/kcadm.config -r 'kube' "
            "-s email='jane@ex.org' -s username='jane@ex.org' -s enabled=true -s emailVerified=true "
            "-s firstName='Jane' -s lastName='O'\\''Neil'");
}

TEST(KeycloakScript, EmptyNamesAreEmptyWords) {
  std::string script = keycloakAddUserScript({"a@b", "", "", "my realm"});
  EXPECT_NE(script.find("-r 'my realm' "), std::string::npos);
  EXPECT_TRUE(script.size() > 30 && script.substr(script.size() - 30) == "-s firstName='' -s lastName=''") << script;
}

TEST(KeycloakScript, ExecArguments) {
  EXPECT_EQ(
      keycloakExecArgs("authentication", "statefulset/keycloak", "S"),
      (std::vector<std::string>{"-n", "authentication", "exec", "statefulset/keycloak", "--", "bash", "-c", "S"}));
}

}  // namespace
}  // namespace kolta
