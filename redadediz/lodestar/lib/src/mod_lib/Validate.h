// Validation of the counted fixed strings, passwords, credentials and small
// records that cross the Lodestar client's interface and wire.
#pragma once

#include <cstdint>

#include "mod_lib/ClientTypes.h"
#include "mod_lib/ErrorNum.h"
#include "mod_lib/SessionLog.h"

// Every validator takes the log context first (may be null) and logs its
// failure at ERROR. 0 valid, -1 invalid unless stated otherwise.

// A counted fixed string: length below capacity, last byte 0, exactly length
// characters before the first 0 and nothing but zeros after it.
int32_t osCltVal_ValidateString(LogContextType* context, const char* field, uint32_t length, uint32_t capacity);

// The same rule for text that must never reach the log (passwords and their
// hashes): identical checks and lines, with "<redacted>" in place of the text.
int32_t osCltVal_ValidateSecretString(LogContextType* context, const char* field, uint32_t length,
                                      uint32_t capacity);

// The string rule plus well-formed UTF-8 and the character restrictions; the
// text itself is never logged. forbidden may be null.
int32_t osCltVal_ValidatePasswordString(LogContextType* context, const char* field, uint32_t length,
                                        uint32_t capacity, bool allowControlCharacters, bool allowWhiteSpace,
                                        const char* forbidden);

int32_t osCltVal_ValidateCredentials(LogContextType* context, const CredentialsType* credentials);
int32_t osCltVal_ValidateSessionID(LogContextType* context, const SessionLogIdType* sessionLogId);
int32_t osCltVal_ValidateDate(LogContextType* context, const DateType* date);
int32_t osCltVal_ValidateObjectTagList(LogContextType* context, const TagListType* tagList);
int32_t osCltVal_ValidateSessionLogLevel(LogContextType* context, const SessionLogLevelType* levels);

// A Fibre Channel server identifier: "LOFC-" and at least one more character.
// 0, -1100 (null) or -1403.
ErrorNum osCltVal_ValidateLoFCIdentifier(LogContextType* context, const StringType* identifier);

// Counted-string records by their own capacity.
template <typename CountedString>
int32_t osCltVal_ValidateCountedString(LogContextType* context, const CountedString& value) {
  return osCltVal_ValidateString(context, value.String, value.StringSize, sizeof(value.String));
}
