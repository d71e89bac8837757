// The client credentials records carried by every request (and by the job
// records the server returns).
#pragma once

#include <cstdint>

#include "mod_transport/ClientRecordCodec.h"

// The credentials block of a request from protocol version 11: the client
// credentials and the salted, stretched password hash of a secure-mode server.
struct CredentialsSecureModeType {
  CredentialsType ClientCredentials;
  StringType PasswordSecureModeHashed;
};

// Vendor and identifier always; the password from version 5; the product
// version from version 11.
constexpr uint32_t OSCLTTRN_CLIENT_CREDENTIALS_RECORD_SIZE(uint8_t protocolVersion) {
  return protocolVersion <= 4 ? 520 : protocolVersion <= 10 ? 780 : 1040;
}

// Up to version 10 the bare credentials record; from 11 a u32 1040, the
// credentials record and the secure-mode hash as a counted string.
constexpr uint32_t OSCLTTRN_CLIENT_CREDENTIALS_SECURE_MODE_RECORD_SIZE(uint8_t protocolVersion) {
  return protocolVersion <= 10 ? OSCLTTRN_CLIENT_CREDENTIALS_RECORD_SIZE(protocolVersion)
                               : 4 + OSCLTTRN_CLIENT_CREDENTIALS_RECORD_SIZE(protocolVersion) + 4 + OSCLT_STRING_CAPACITY;
}
static_assert(OSCLTTRN_CLIENT_CREDENTIALS_SECURE_MODE_RECORD_SIZE(11) == 1304);

OSCLTTRN_FRAME_FUNCTION(ClientCredentialsRecord, CredentialsType);
OSCLTTRN_UNFRAME_FUNCTION(ClientCredentialsRecord, CredentialsType);
OSCLTTRN_FRAME_FUNCTION(ClientCredentialsSecureModeRecord, CredentialsSecureModeType);
