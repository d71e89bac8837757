// Client credentials and the secure-mode credentials block. Password strings
// are validated like the others but never quoted in a failure line.
#include "mod_transport/CredentialsRecords.h"

namespace {

// Writes and reads the credentials record by walking one table that gives each string's wire
// position, first version and secrecy. Framing, unframing and the size check all use that table,
// so they cannot disagree on which strings are present. The secure-mode block wraps the same
// record and, from version 11, adds the password hash.
struct CredentialsField {
  // Pointer to member, so one table entry serves any record through record->*string.
  StringType CredentialsType::*string;
  uint8_t fromVersion;
  bool secret;
};

// Wire order with the version each string appears at.
constexpr CredentialsField kCredentialsFields[] = {
    {&CredentialsType::VendorString, 0, false},
    {&CredentialsType::ProductVersionString, 11, false},
    {&CredentialsType::IdentifierString, 0, false},
    {&CredentialsType::PasswordString, 5, true},
};

// At version 5 vendor, identifier and password are present: 3 * 260 = 780 bytes.
constexpr uint32_t sizeOfPresentFields(uint8_t version) {
  uint32_t size = 0;
  for (const CredentialsField& field : kCredentialsFields) {
    if (version >= field.fromVersion) size += 4 + OSCLT_STRING_CAPACITY;
  }
  return size;
}
// The versions checked lie on both sides of each change, at 5 and at 11.
static_assert(sizeOfPresentFields(4) == OSCLTTRN_CLIENT_CREDENTIALS_RECORD_SIZE(4));
static_assert(sizeOfPresentFields(5) == OSCLTTRN_CLIENT_CREDENTIALS_RECORD_SIZE(5));
static_assert(sizeOfPresentFields(10) == OSCLTTRN_CLIENT_CREDENTIALS_RECORD_SIZE(10));
static_assert(sizeOfPresentFields(11) == OSCLTTRN_CLIENT_CREDENTIALS_RECORD_SIZE(11));

}  // namespace

OSCLTTRN_FRAME_FUNCTION(ClientCredentialsRecord, CredentialsType) {
  OSCLTTRN_BEGIN_FRAME(out);
  for (const CredentialsField& field : kCredentialsFields) {
    // Passing the secret flag keeps the password's text out of failure lines.
    if (protocolVersion >= field.fromVersion) OSCLTTRN_TRY(out.countedString(record->*field.string, field.secret));
  }
  return out.finish(recordSize, cursor);
}

// Strings absent at the version keep what the record held.
OSCLTTRN_UNFRAME_FUNCTION(ClientCredentialsRecord, CredentialsType) {
  OSCLTTRN_BEGIN_UNFRAME(in);
  for (const CredentialsField& field : kCredentialsFields) {
    if (protocolVersion >= field.fromVersion) OSCLTTRN_TRY(in.countedString(record->*field.string, field.secret));
  }
  return in.finish(recordSize, cursor);
}

OSCLTTRN_FRAME_FUNCTION(ClientCredentialsSecureModeRecord, CredentialsSecureModeType) {
  OSCLTTRN_BEGIN_FRAME(out);
  const uint32_t credentialsSize = OSCLTTRN_CLIENT_CREDENTIALS_RECORD_SIZE(protocolVersion);
  // The older form has no size prefix; from 11 the block is 4 + 1040 + 260 = 1304 bytes.
  if (protocolVersion <= 10) {
    OSCLTTRN_TRY(out.record(&osCltTrnPrv_FrameOSClientCredentialsRecord, protocolVersion, credentialsSize,
                            record->ClientCredentials));
  } else {
    OSCLTTRN_TRY(out.sizedRecord(&osCltTrnPrv_FrameOSClientCredentialsRecord, protocolVersion, credentialsSize,
                                 record->ClientCredentials));
    OSCLTTRN_TRY(out.countedString(record->PasswordSecureModeHashed, true));
  }
  return out.finish(recordSize, cursor);
}
