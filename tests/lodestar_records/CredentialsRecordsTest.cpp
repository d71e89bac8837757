// Client credentials and the secure-mode credentials block.
#include <gtest/gtest.h>

#include "support/lodestar/RecordTestSupport.h"
#include "mod_transport/CredentialsRecords.h"

namespace {

const std::string kVendor = "RZ backup";
const std::string kProduct = "5.2.0";
const std::string kIdentifier = "client-01";
const std::string kPassword = "0123abcdef";  // the plain-mode hash the sessions send

// The initializers are positional and must keep the member order of CredentialsType: vendor,
// product version, identifier, password. All four texts differ, so a string in the wrong place
// shows up.
CredentialsType credentials() {
  return {counted<StringType>(kVendor), counted<StringType>(kProduct), counted<StringType>(kIdentifier),
          counted<StringType>(kPassword)};
}

// Builds the expected bytes independently of the codec. Vendor and identifier are in every
// version, the password from 5 and the product version from 11, where it goes between the other
// two and shifts what follows.
Image credentialsImage(uint8_t version) {
  Image image = Image().str(kVendor);
  if (version >= 11) image.str(kProduct);
  image.str(kIdentifier);
  if (version >= 5) image.str(kPassword);
  return image;
}

// The versions lie on both sides of each change, 4 and 5, then 10 and 11. A string field takes 260
// bytes, so two, three and four strings give 520, 780 and 1040.
TEST(ClientCredentialsRecord, StringsPresentByVersion) {
  struct Case {
    uint8_t version;
    size_t size;
  } cases[] = {{4, 520}, {5, 780}, {7, 780}, {10, 780}, {11, 1040}, {12, 1040}};
  for (const Case& c : cases) {
    SCOPED_TRACE(int(c.version));
    const Image image = credentialsImage(c.version);
    ASSERT_EQ(c.size, image.size());
    // The size macro must agree with the image built here, since it is a separate statement of the
    // same version rules.
    EXPECT_EQ(c.size, OSCLTTRN_CLIENT_CREDENTIALS_RECORD_SIZE(c.version));
    // Framed from the full credentials, the absent strings are left out.
    std::vector<uint8_t> out;
    EXPECT_EQ(0, frameBytes(&osCltTrnPrv_FrameOSClientCredentialsRecord, c.version, credentials(), c.size,
                            static_cast<uint32_t>(c.size), &out)
                     .status);
    EXPECT_EQ(image.bytes(), out);
    // Read into a record that already holds something: absent strings keep it.
    CredentialsType held{};
    held.ProductVersionString = counted<StringType>("held");
    held.PasswordString = counted<StringType>("held");
    const auto read = checkImage<CredentialsType>(&osCltTrnPrv_FrameOSClientCredentialsRecord,
                                                  &osCltTrnPrv_UnframeOSClientCredentialsRecord, c.version, image, held);
    EXPECT_STREQ(kVendor.c_str(), read.VendorString.String);
    EXPECT_STREQ(kIdentifier.c_str(), read.IdentifierString.String);
    EXPECT_STREQ(c.version >= 11 ? kProduct.c_str() : "held", read.ProductVersionString.String);
    EXPECT_STREQ(c.version >= 5 ? kPassword.c_str() : "held", read.PasswordString.String);
  }
}

TEST(ClientCredentialsRecord, BadProductVersionMattersOnlyWhenSent) {
  CredentialsType bad = credentials();
  // The text "5.2.0" has five characters, so 200 is a mismatch. Version 10 leaves this string out
  // and must not judge it; version 11 sends it and fails.
  bad.ProductVersionString.StringSize = 200;
  EXPECT_EQ(0, frameBytes(&osCltTrnPrv_FrameOSClientCredentialsRecord, 10, bad, 780, 780).status);
  EXPECT_EQ(-9700, frameBytes(&osCltTrnPrv_FrameOSClientCredentialsRecord, 11, bad, 1040, 1040).status);
}

TEST(ClientCredentialsRecord, PasswordWithTrailingGarbageFailsUnquoted) {
  TempDir dir;
  LogContextType context = makeLogContext(dir.file("credentials.log"));
  Image image = credentialsImage(5);
  // Skips two 260-byte strings, the 4-byte length, the ten password characters and the terminator,
  // which gives byte 535. Length and visible text still agree, so the failure shows that bytes
  // after the terminator must be zero as well.
  image[520 + 4 + kPassword.size() + 1] = 'Q';
  CredentialsType read{};
  EXPECT_EQ(-9700,
            unframeBytes(&osCltTrnPrv_UnframeOSClientCredentialsRecord, 5, image.bytes(), 780, 780, read, &context)
                .status);
  CredentialsType bad = credentials();
  // The same rule when framing: size 3 against ten characters fails, and the password must stay
  // out of the log on this path too.
  bad.PasswordString.StringSize = 3;
  EXPECT_EQ(-9700, frameBytes(&osCltTrnPrv_FrameOSClientCredentialsRecord, 7, bad, 780, 780, nullptr, &context).status);
  const std::string log = readFile(dir.file("credentials.log"));
  EXPECT_NE(std::string::npos, log.find("String validation failure [<redacted>]"));
  EXPECT_EQ(std::string::npos, log.find(kPassword));
}

// From version 11 the record is a 4-byte size, the credentials of 1040 bytes and a 260-byte hash
// string, 1304 in all.
TEST(ClientCredentialsSecureModeRecord, SizedBlockWithHashFromVersion11) {
  CredentialsSecureModeType secure{credentials(), counted<StringType>("pbkdf2-hash")};
  std::vector<uint8_t> out;
  ASSERT_EQ(0, frameBytes(&osCltTrnPrv_FrameOSClientCredentialsSecureModeRecord, 11, secure, 1304, 1304, &out).status);
  Image expected = Image().u32(1040).append(credentialsImage(11)).str("pbkdf2-hash");
  ASSERT_EQ(1304u, expected.size());
  EXPECT_EQ(expected.bytes(), out);
  // The leading size counts only the credentials, not itself or the hash: 1040 is 0x0410, sent
  // high byte first.
  EXPECT_EQ((std::vector<uint8_t>{0x00, 0x00, 0x04, 0x10}), std::vector<uint8_t>(out.begin(), out.begin() + 4));

  // Up to version 10 the bare credentials record; the hash is not sent.
  ASSERT_EQ(0, frameBytes(&osCltTrnPrv_FrameOSClientCredentialsSecureModeRecord, 10, secure, 780, 780, &out).status);
  EXPECT_EQ(credentialsImage(10).bytes(), out);
  ASSERT_EQ(0, frameBytes(&osCltTrnPrv_FrameOSClientCredentialsSecureModeRecord, 4, secure, 520, 520, &out).status);
  EXPECT_EQ(credentialsImage(4).bytes(), out);

  // Tries every buffer that is too small, from 0 to 1303 bytes, so the cut falls once at each
  // position, including inside the size field and the hash. None may report partial progress.
  for (size_t limit = 0; limit < 1304; ++limit) {
    const CodecResult result =
        frameBytes(&osCltTrnPrv_FrameOSClientCredentialsSecureModeRecord, 11, secure, limit, 1304);
    ASSERT_EQ(-9215, result.status) << limit;
    ASSERT_EQ(0u, result.moved);
  }
  // Here the buffer is large enough, but the stated record size is that of the bare credentials.
  // This has its own code, -9219, distinct from a short buffer.
  EXPECT_EQ(-9219, frameBytes(&osCltTrnPrv_FrameOSClientCredentialsSecureModeRecord, 11, secure, 1304, 1040).status);
  // Spoils the shared record, so it has to come after the checks that need it valid. The hash text
  // has 11 characters, and size 1 contradicts it.
  secure.PasswordSecureModeHashed.StringSize = 1;
  EXPECT_EQ(-9700, frameBytes(&osCltTrnPrv_FrameOSClientCredentialsSecureModeRecord, 11, secure, 1304, 1304).status);
}

}  // namespace
