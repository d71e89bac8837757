/*
 * Checks fixed-size string fields and small records before other code relies on them. The string
 * rule has two stages: the first proves that the field is bounded and terminated, and the second,
 * which depends on that, compares the real length and the padding. Passwords get a UTF-8 and
 * character scan between the stages. The record validators build on these rules, add their own
 * limits and stop at the first failure. Nothing is modified, and no state is kept between calls.
 */
#include "mod_lib/Validate.h"

#include <cstring>
#include <string_view>

namespace {

constexpr std::string_view kLoFCPrefix = "LOFC-";

// Lines of the shared string rule are logged under the public validator's name.
#define VAL_LOG(context, function, ...) \
  osCltTbl_Log((context), OSCLT_LOG_LEVEL_ERROR, __FILE__, (function), __LINE__, __VA_ARGS__)

// Steps shared by every string rule: a field, a length below the capacity and
// a terminating 0 in the last byte.
bool fieldIsBounded(LogContextType* context, const char* function, const char* field, uint32_t length,
                    uint32_t capacity) {
  if (!field) {
    VAL_LOG(context, function, "NULL string pointer check failed.");
    return false;
  }
  // A capacity of 0 fails here whatever the length, so capacity - 1 below cannot wrap.
  if (length >= capacity) {
    VAL_LOG(context, function, "String boundary check failed (length : %d, max size : %d).",
            static_cast<int>(length), static_cast<int>(capacity));
    return false;
  }
  // With a 0 in the last byte, later scans and %s logging stop inside the field.
  if (field[capacity - 1] != 0) {
    VAL_LOG(context, function, "String last character validation failed.");
    return false;
  }
  return true;
}

// The text before the first 0 counts exactly length bytes and every byte after
// it is 0. Only called on a bounded field, so the text is terminated.
bool lengthAndPaddingMatch(LogContextType* context, const char* function, const char* field, uint32_t length,
                           uint32_t capacity, bool secret) {
  // A 0 inside the counted text shows up as a shorter actual length: "ab" passed with length 3
  // gives 2 and fails.
  const size_t actual = strnlen(field, capacity);
  if (actual != length) {
    VAL_LOG(context, function, "String length validation failed. String %s, length passed :%d, actual length :%d.",
            secret ? "<redacted>" : field, static_cast<int>(length), static_cast<int>(actual));
    return false;
  }
  // All zero: the first byte is, and each equals the one after it (memcmp
  // runs many bytes a step; every record of a listing carries such fields).
  const size_t rest = capacity - actual;  // at least 1: the field is bounded
  // With capacity 8 and "abc", actual is 3 and rest is 5: byte 3 must be 0, then bytes 3 to 6 are
  // compared with bytes 4 to 7. When the text fills all but the last byte, rest is 1 and memcmp
  // compares nothing.
  if (field[actual] != 0 || std::memcmp(field + actual, field + actual + 1, rest - 1) != 0) {
    VAL_LOG(context, function, "Non-String part validation failed. Non-String part is not filled with all zero.");
    return false;
  }
  return true;
}

// The public validator passes in its own name for the log lines. The secret flag changes only what
// is logged, not the result.
int32_t validateString(LogContextType* context, const char* function, const char* field, uint32_t length,
                       uint32_t capacity, bool secret) {
  if (!fieldIsBounded(context, function, field, length, capacity)) return -1;
  return lengthAndPaddingMatch(context, function, field, length, capacity, secret) ? 0 : -1;
}

// The range from tab to carriage return covers bytes 9 to 13. Written out, the test does not
// depend on the locale as isspace does.
bool isWhiteSpace(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Length of the well-formed UTF-8 sequence at text[0] (RFC 3629), or 0 when
// it is malformed or runs past the end (the 0 terminator or remaining bytes).
size_t utf8SequenceLength(const unsigned char* text, size_t remaining) {
  const unsigned char lead = text[0];
  size_t length = 0;
  unsigned char low = 0x80, high = 0xBF;  // range of the second byte
  if (lead < 0x80) {
    return 1;
  } else if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    // A smaller second byte would encode a value that fits in two bytes; E0 80 80 is refused for
    // that reason. The F0 limit below does the same for four-byte sequences.
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
  } else {
    return 0;  // continuation byte, overlong lead C0/C1 or F5..FF
  }
  // Must come before the loop, which reads length - 1 bytes past the lead.
  if (length > remaining) return 0;
  for (size_t i = 1; i < length; ++i) {
    const unsigned char c = text[i];
    if (c < low || c > high) return 0;  // includes the terminator
    // Only the second byte can have a narrowed range; later ones take the full 80 to BF. ED A0 80
    // fails at A0, above 9F, while E2 82 AC passes with length 3.
    low = 0x80;
    high = 0xBF;
  }
  return length;
}

}  // namespace

int32_t osCltVal_ValidateString(LogContextType* context, const char* field, uint32_t length, uint32_t capacity) {
  return validateString(context, __func__, field, length, capacity, false);
}

int32_t osCltVal_ValidateSecretString(LogContextType* context, const char* field, uint32_t length,
                                      uint32_t capacity) {
  return validateString(context, __func__, field, length, capacity, true);
}

int32_t osCltVal_ValidatePasswordString(LogContextType* context, const char* field, uint32_t length,
                                        uint32_t capacity, bool allowControlCharacters, bool allowWhiteSpace,
                                        const char* forbidden) {
  // Comes first because the scan below relies on a readable, terminated field.
  if (!fieldIsBounded(context, __func__, field, length, capacity)) return -1;
  const auto* text = reinterpret_cast<const unsigned char*>(field);
  size_t i = 0;
  while (i < capacity && text[i] != 0) {
    const size_t sequence = utf8SequenceLength(text + i, capacity - i);
    if (sequence == 0) return -1;
    // The flags and the forbidden set apply to single-byte characters only; a longer sequence has
    // to be well formed and nothing more.
    if (sequence == 1) {
      const unsigned char c = text[i];
      // Tab is both a control character and white space, so it needs both flags; a space needs
      // only allowWhiteSpace.
      if ((c < 32 || c == 127) && !allowControlCharacters) return -1;
      if (isWhiteSpace(c) && !allowWhiteSpace) return -1;
      // strchr also matches the terminator of its list, but c is never 0 here because the loop
      // ends at the first 0.
      if (forbidden && std::strchr(forbidden, c)) return -1;
    }
    i += sequence;
  }
  // The scan stopped at the first 0 without looking at length, so the count and the zero padding
  // are still to be checked.
  return lengthAndPaddingMatch(context, __func__, field, length, capacity, true) ? 0 : -1;
}

// An empty string passes for each of the four fields, since length 0 with an all-zero field
// satisfies the string rule.
int32_t osCltVal_ValidateCredentials(LogContextType* context, const CredentialsType* credentials) {
  if (!credentials) {
    OSCLT_LOG_ERROR(context, "NULL ClientCredentials pointer check failed.");
    return -1;
  }
  if (osCltVal_ValidateCountedString(context, credentials->VendorString) != 0) {
    OSCLT_LOG_ERROR(context, "String validation failed for vendor string.");
    return -1;
  }
  if (osCltVal_ValidateCountedString(context, credentials->ProductVersionString) != 0) {
    OSCLT_LOG_ERROR(context, "String validation failed for productversion string.");
    return -1;
  }
  if (osCltVal_ValidateCountedString(context, credentials->IdentifierString) != 0) {
    OSCLT_LOG_ERROR(context, "String validation failed for identifier string.");
    return -1;
  }
  const StringType& password = credentials->PasswordString;
  // Control characters are refused and white space is allowed, so a space passes but a tab does
  // not. No further characters are forbidden.
  if (osCltVal_ValidatePasswordString(context, password.String, password.StringSize, sizeof(password.String), false,
                                      true, nullptr) != 0) {
    OSCLT_LOG_ERROR(context, "String validation failed for password string.");
    return -1;
  }
  return 0;
}

// The null test must stay first, as the string check dereferences the pointer. Both failures share
// one message.
int32_t osCltVal_ValidateSessionID(LogContextType* context, const SessionLogIdType* sessionLogId) {
  if (!sessionLogId || osCltVal_ValidateCountedString(context, *sessionLogId) != 0) {
    OSCLT_LOG_ERROR(context, "String validation for session ID.");
    return -1;
  }
  // StringSize was checked against the array above, so the index stays inside it. An empty ID
  // skips the loop and is valid.
  for (uint32_t i = 0; i < sessionLogId->StringSize; ++i) {
    const auto c = static_cast<unsigned char>(sessionLogId->String[i]);
    // The cast to unsigned matters: with a signed char, bytes from 128 up would be negative and
    // pass the comparison.
    if (c >= 128 || c == ' ') {
      OSCLT_LOG_ERROR(context, "Invalid character (%c/%u) found in session ID.", c, static_cast<unsigned>(c));
      return -1;
    }
  }
  return 0;
}

// Tests upper limits only, without relating the fields to each other: day 31 of month 2 passes,
// and so does an all-zero date. The year is not checked.
int32_t osCltVal_ValidateDate(LogContextType* context, const DateType* date) {
  if (!date) {
    OSCLT_LOG_ERROR(context, "NULL date pointer check failed.");
    return -1;
  }
  if (date->Hours > 23 || date->Minutes > 59 || date->Seconds > 59) {
    OSCLT_LOG_ERROR(context, "Invalid time detected : hr : %d, min : %d, sec : %d.", date->Hours, date->Minutes,
                    date->Seconds);
    return -1;
  }
  if (date->Day > 31 || date->Month > 12) {
    OSCLT_LOG_ERROR(context, "Invalid date detected : day : %d, mon : %d, year : %d.", date->Day, date->Month,
                    date->Year);
    return -1;
  }
  return 0;
}

// Applies the string rule alone; how the tags are written inside the text is not examined.
int32_t osCltVal_ValidateObjectTagList(LogContextType* context, const TagListType* tagList) {
  if (!tagList) {
    OSCLT_LOG_ERROR(context, "NULL object tag list pointer check failed.");
    return -1;
  }
  if (osCltVal_ValidateCountedString(context, *tagList) != 0) {
    OSCLT_LOG_ERROR(context, "string validation for object tag list pointer failed.");
    return -1;
  }
  return 0;
}

int32_t osCltVal_ValidateSessionLogLevel(LogContextType* context, const SessionLogLevelType* levels) {
  if (!levels) {
    OSCLT_LOG_ERROR(context, "NULL pSessionLogLevel pointer check failed.");
    return -1;
  }
  // Entry 15 is unused and not checked.
  for (uint32_t i = 0; i < OSCLT_LOG_MODULE_COUNT; ++i) {
    // OSCLT_LOG_LEVEL_ERROR is the highest level accepted; the first entry above it ends the
    // check.
    if (levels->LogLevel[i] > OSCLT_LOG_LEVEL_ERROR) {
      OSCLT_LOG_ERROR(context, "Error level is %d at index %d.", static_cast<int>(levels->LogLevel[i]),
                      static_cast<int>(i));
      return -1;
    }
  }
  return 0;
}

// Unlike the -1 of the other validators, the result is a status that tells a null pointer from an
// unusable identifier.
ErrorNum osCltVal_ValidateLoFCIdentifier(LogContextType* context, const StringType* identifier) {
  if (!identifier) {
    OSCLT_LOG_FAIL(context, OSCLT_CLTERR_NULL_PARAMETER,
                   "pFibreChannelIdentifier is passed as NULL in function osCltVal_ValidateLoFCIdentifier.");
    return OSCLT_CLTERR_NULL_PARAMETER;
  }
  // Runs before the view is built, so the view's StringSize bytes are known to lie within the
  // field.
  if (osCltVal_ValidateCountedString(context, *identifier) != 0 || identifier->StringSize == 0) {
    OSCLT_LOG_FAIL(context, OSCLT_ERR_INVALID_ADDRESS, "LoFC Id failed string validation.");
    return OSCLT_ERR_INVALID_ADDRESS;
  }
  const std::string_view text(identifier->String, identifier->StringSize);
  // The comparison is case-sensitive: "lofc-1" is refused.
  if (!text.starts_with(kLoFCPrefix)) {
    OSCLT_LOG_FAIL(context, OSCLT_ERR_INVALID_ADDRESS,
                   "Invalid prefix for the LoFC Id.  Only the following is allowed: LOFC-.");
    return OSCLT_ERR_INVALID_ADDRESS;
  }
  // The prefix has 5 characters, so a size of 5 means nothing follows it; "LOFC-1" has 6 and
  // passes. What follows the prefix is not examined further.
  if (text.size() == kLoFCPrefix.size()) {
    OSCLT_LOG_FAIL(context, OSCLT_ERR_INVALID_ADDRESS, "A LoFC Id containing only the prefix LOFC- is not valid.");
    return OSCLT_ERR_INVALID_ADDRESS;
  }
  return OSCLT_ERR_SUCCESS;
}
