/*
 * Checks the HMAC against digests made by another tool, so that a mistake in the hashing cannot be
 * hidden by comparing the code with itself. The second test starts from one good signature and
 * changes the signature, the secret or the body a little at a time.
 */
#include "relay/signature.h"

#include <gtest/gtest.h>

#include <string>

namespace kolta::relay {
namespace {

// Made outside kolta: openssl dgst -sha256 -hmac KEY on the exact bytes.
const char* const kBody = "{\n  \"action\": \"closed\",\n  \"number\": 7\n}";
const char* const kSecret = "kolta-hook-secret";
// The digest covers each byte of kBody, spaces and line breaks included, so a change to kBody or
// kSecret needs a new one.
const char* const kBodyHmac = "4b05bdcacc4e8612f51a571c5059c00d3a57a62cab07789dfbc2f6631907b18c";

TEST(SignatureTest, MatchesVectorsMadeOutsideKolta) {
  struct Vector {
    std::string key;
    std::string body;
    const char* hex;
  } vectors[] = {
      {kSecret, kBody, kBodyHmac},
      {"kolta-hook-secret", "{\n  \"action\": \"created\"\n}",
       "7f2881aa741b1eb094cc507accce4a856b680b000d00a6a96291e017d8c333ec"},
      {"key", "", "5d5d139563c95b5967b9bd9a8c9b233a9dedb45072794cd232dc1b74832607d0"},
      // A key longer than the hash's block is hashed first.
      {std::string(100, 'a'), kBody, "ce0cfa2c37607c38c2a6fa74ae3200e7b5c6d6f9209d6c47a0a6aba5162d824b"},
  };
  for (const Vector& v : vectors) {
    Result<std::string> hex = hmacSha256Hex(v.key, v.body);
    ASSERT_TRUE(hex.ok()) << hex.err.message();
    EXPECT_EQ(hex.value, v.hex);
    EXPECT_TRUE(signatureMatches(v.key, v.body, v.hex));
  }
}

TEST(SignatureTest, RefusesAnythingButTheBodysOwnSignature) {
  std::string upper = kBodyHmac;
  // toupper is only defined for values an unsigned char can hold, hence the inner cast.
  for (char& c : upper) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  EXPECT_TRUE(signatureMatches(kSecret, kBody, upper));

  std::string lastDigit = kBodyHmac;
  // The real digest ends in c, so this one differs in its last digit alone; a comparison that
  // stopped early would accept it.
  lastDigit.back() = 'd';
  const struct {
    const char* name;
    std::string key, body, signature;
  } refused[] = {
      {"empty", kSecret, kBody, ""},
      {"one digit off", kSecret, kBody, lastDigit},
      {"the sha256= form", kSecret, kBody, std::string("sha256=") + kBodyHmac},
      {"cut short", kSecret, kBody, std::string(kBodyHmac).substr(0, 63)},
      {"another secret", "kolta-hook-secreT", kBody, kBodyHmac},
      {"a body re-serialised", kSecret, "{\"action\":\"closed\",\"number\":7}", kBodyHmac},
      {"a body with a trailing newline", kSecret, std::string(kBody) + "\n", kBodyHmac},
  };
  // The re-serialised body is the same JSON with other bytes: the signature belongs to the bytes,
  // not to their meaning.
  for (const auto& r : refused) EXPECT_FALSE(signatureMatches(r.key, r.body, r.signature)) << r.name;
}

}  // namespace
}  // namespace kolta::relay
