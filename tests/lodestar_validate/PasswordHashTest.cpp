/*
 * Tests two ways of turning a password into upper-case hex. The plain hash replaces the password
 * in the caller's own buffer and depends on an identifier, while the secure-mode hash uses a
 * session's key and iteration count and writes to a separate field. PasswordField carries size and
 * text through both and can tell whether the rest of the buffer is zero. On a refused length the
 * plain hash leaves the buffer as it was, whereas refused secure-mode input empties the output.
 * The fixture's log is read last, for the reasons given and for any trace of the password.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "support/lodestar/TestSupport.h"
#include "mod_lib/PasswordHash.h"

namespace {

constexpr char kPassword[] = "pass word";

struct PasswordField {
  uint32_t size = 0;
  char text[OSCLT_PASSWORD_FIELD_SIZE] = {};

  // The array is zeroed before the copy, so the bytes after the password are zero. The password
  // must fit the field.
  explicit PasswordField(const std::string& password) {
    size = static_cast<uint32_t>(password.size());
    std::memcpy(text, password.data(), password.size());
  }
  // strnlen stops at the field's end, so a text without a terminator is still read within bounds.
  // The length comes from the text and not from size, which lets the tests compare the two.
  std::string str() const { return std::string(text, strnlen(text, sizeof(text))); }
  bool zeroAfter(uint32_t position) const {
    for (size_t i = position; i < sizeof(text); ++i) {
      if (text[i] != 0) return false;
    }
    return true;
  }
};

// An empty string passes too, so the tests check the length as well.
bool isUpperHex(const std::string& text) {
  return text.find_first_not_of("0123456789ABCDEF") == std::string::npos;
}

// Key bytes 1, 2, 3, ... serve as the salt.
SecureSessionAncilliariesType secureSession(uint32_t keyLength, uint32_t iterations) {
  SecureSessionAncilliariesType session{};
  session.KeyLength = keyLength;
  for (size_t i = 0; i < sizeof(session.Key); ++i) session.Key[i] = static_cast<uint8_t>(i + 1);
  session.HashingIterations = iterations;
  return session;
}

class PasswordHashTest : public ::testing::Test {
 protected:
  // Members are initialised in the order declared, which matters here: logFile needs dir, and
  // context needs logFile.
  TempDir dir;
  std::string logFile = dir.file("hash.log");
  LogContextType context = makeLogContext(logFile);

  // field.size goes in as the password's length and comes back as the hash's, which must agree
  // with where the text ends.
  std::string plainHash(const std::string& password, const std::string& identifier) {
    PasswordField field(password);
    EXPECT_EQ(OSCLT_ERR_SUCCESS, osCltCrypt_HashPasswordString(&context, static_cast<uint32_t>(identifier.size()),
                                                               identifier.data(), &field.size, field.text));
    EXPECT_EQ(field.size, field.str().size());
    EXPECT_TRUE(field.zeroAfter(field.size));
    return field.str();
  }
};

TEST_F(PasswordHashTest, PlainModeHexDigestBoundToTheIdentifier) {
  const std::string a = plainHash(kPassword, "client-a");
  EXPECT_EQ(40u, a.size());
  EXPECT_TRUE(isUpperHex(a)) << a;
  EXPECT_NE(a, plainHash(kPassword, "client-b"));
  EXPECT_EQ(a, plainHash(kPassword, "client-a"));
  EXPECT_NE(a, plainHash("pass words", "client-a"));

  // 255 characters still give 40 digits, so the result's length does not follow the password's.
  const std::string longest = plainHash(std::string(255, 'p'), "client-a");
  EXPECT_EQ(40u, longest.size());
  EXPECT_TRUE(isUpperHex(longest));
}

TEST_F(PasswordHashTest, PlainModeEdges) {
  // An empty password succeeds and stays empty, so no hash is made from the identifier alone.
  PasswordField empty("");
  EXPECT_EQ(OSCLT_ERR_SUCCESS, osCltCrypt_HashPasswordString(&context, 8, "client-a", &empty.size, empty.text));
  EXPECT_EQ(0u, empty.size);
  EXPECT_TRUE(empty.zeroAfter(0));

  PasswordField field(kPassword);
  EXPECT_EQ(OSCLT_CLTERR_NULL_PARAMETER, osCltCrypt_HashPasswordString(nullptr, 8, "client-a", &field.size, field.text));
  EXPECT_EQ(OSCLT_CLTERR_NULL_PARAMETER, osCltCrypt_HashPasswordString(&context, 8, "client-a", nullptr, field.text));
  field.size = OSCLT_PASSWORD_FIELD_SIZE;  // would read past the field
  EXPECT_EQ(OSCLT_ERR_INTERNAL_ERROR, osCltCrypt_HashPasswordString(&context, 8, "client-a", &field.size, field.text));
  EXPECT_EQ(kPassword, field.str()) << "a failed hash leaves the password as it was";
}

TEST_F(PasswordHashTest, SecureModeMatchesPbkdf2) {
  // openssl kdf -keylen N -kdfopt digest:SHA<8N> -kdfopt pass:'pass word'
  //   -kdfopt hexsalt:0102...(N bytes) -kdfopt iter:10000 PBKDF2
  struct Case {
    uint32_t keyLength;
    const char* expected;
  };
  const Case cases[] = {
      {32, "270A0F80B03BCFFF564FC76117212F2C750B0A6FF268635A67CC9204E9C33DCB"},
      {48,
       "36C064CB655CA5F46EEC5AAD4C32BD3580748348E6D280A1111ECC8E7D0F51E00F5A1C45DAD93D5262D7E58ADBDE6EE6"},
      {64,
       "FA82F20617422C92C7CD0F9333C6DB1F8B85D47E5FB172FAC49E1DA97DC55058C551FC807D601B0930A2031D14981930DD2CD1010101"
       "BD13CBE289CBEF0E9ABA"},
  };
  // N key bytes give N derived bytes and so 2N digits: 32 expects 64. The stale text in the output
  // shows that old contents are replaced.
  for (const Case& c : cases) {
    const SecureSessionAncilliariesType session = secureSession(c.keyLength, 10000);
    PasswordField hashed("stale contents");
    ASSERT_EQ(OSCLT_ERR_SUCCESS, osCltCrypt_HashPasswordStringSecureMode(&context, &session, sizeof(kPassword) - 1,
                                                                         kPassword, &hashed.size, hashed.text));
    EXPECT_EQ(2 * c.keyLength, hashed.size);
    EXPECT_EQ(c.expected, hashed.str()) << c.keyLength;
    EXPECT_TRUE(hashed.zeroAfter(hashed.size));
  }
}

TEST_F(PasswordHashTest, SecureModeRefusals) {
  struct Case {
    const char* name;
    uint32_t keyLength;
    uint32_t iterations;
    const char* password;  // null: must be refused before the password is read
    uint32_t passwordLength;
    ErrorNum expected;
  };
  // 0x80000000 is one more than the largest signed 32-bit value, so that row passes the minimum of
  // 10000 and fails at the upper end.
  const Case cases[] = {
      {"9999 iterations", 32, 9999, nullptr, 9, OSCLT_ERR_INTERNAL_ERROR},
      {"key length 0", 0, 10000, nullptr, 9, OSCLT_ERR_INTERNAL_ERROR},
      {"key length 16", 16, 10000, kPassword, 9, OSCLT_ERR_INTERNAL_ERROR},
      {"iterations beyond the derivation's range", 32, 0x80000000u, nullptr, 9, OSCLT_ERR_INTERNAL_ERROR},
      {"empty password", 48, 10000, nullptr, 0, OSCLT_ERR_SUCCESS},
      {"password longer than its field", 32, 10000, kPassword, 256, OSCLT_ERR_INTERNAL_ERROR},
  };
  for (const Case& c : cases) {
    const SecureSessionAncilliariesType session = secureSession(c.keyLength, c.iterations);
    PasswordField hashed("stale contents");
    EXPECT_EQ(c.expected, osCltCrypt_HashPasswordStringSecureMode(&context, &session, c.passwordLength, c.password,
                                                                  &hashed.size, hashed.text))
        << c.name;
    // Whether refused or empty, the output is wiped, so the stale text cannot be taken for a hash
    // by a caller that ignores the status.
    EXPECT_EQ(0u, hashed.size) << c.name;
    EXPECT_TRUE(hashed.zeroAfter(0)) << c.name;
  }
  // A valid session, so that the missing pointer is the only thing wrong in each of the three
  // calls.
  const SecureSessionAncilliariesType session = secureSession(32, 10000);
  PasswordField hashed("");
  EXPECT_EQ(OSCLT_CLTERR_NULL_PARAMETER,
            osCltCrypt_HashPasswordStringSecureMode(nullptr, &session, 9, kPassword, &hashed.size, hashed.text));
  EXPECT_EQ(OSCLT_CLTERR_NULL_PARAMETER,
            osCltCrypt_HashPasswordStringSecureMode(&context, nullptr, 9, kPassword, &hashed.size, hashed.text));
  EXPECT_EQ(OSCLT_CLTERR_NULL_PARAMETER,
            osCltCrypt_HashPasswordStringSecureMode(&context, &session, 9, kPassword, nullptr, hashed.text));

  const std::string log = readFile(logFile);
  // The values 9999 and 16 come from the first and third rows of the table.
  EXPECT_NE(log.npos, log.find("Invalid HashingIterations value. Must be at least 10000 - Actual : 9999"));
  EXPECT_NE(log.npos, log.find("Invalid Keylength - Actual : 16, Permitted : 32/48/64"));
  EXPECT_NE(log.npos, log.find("GOTO ReturnStatus = -1000 (OSCLT_ERR_INTERNAL_ERROR)."));
  EXPECT_EQ(log.npos, log.find(kPassword));
}

}  // namespace
