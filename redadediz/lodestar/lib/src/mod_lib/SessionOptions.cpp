/*
 * Turns a caller's session options into the session's own record. The null pointers, the team
 * members and the read-holes rule are checked on the caller's record first; then the whole record
 * is copied and the rest of the work happens on the copy. There each zero field gets its default
 * before its range is tested, and the hash file path is checked last. The first failure ends the
 * function, so the later fields of the copy are then still as the caller gave them.
 */
#include "mod_lib/SessionOptions.h"

#include "mod_lib/Validate.h"

// A null context logs nothing here (the defaults are filled all the same).
#define OPT_LOG(context, level, ...) \
  do {                               \
    if (context) OSCLT_LOG((context), (level), __VA_ARGS__); \
  } while (0)
// Returns from the enclosing function even when the context is null; only the logging depends on
// the context.
#define OPT_FAIL(context, status, ...)                             \
  do {                                                             \
    if (context) OSCLT_LOG_FAIL((context), (status), __VA_ARGS__); \
    return (status);                                               \
  } while (0)

ErrorNum osCltVal_ValidateSessionOptions(LogContextType* context, const SessionOptionsType* pSessionOptions,
                                         SessionOptionsType* pSessionCopy, uint32_t sessionType) {
  // A missing destination is refused with the same status and message as missing options.
  if (!pSessionOptions || !pSessionCopy) {
    OPT_FAIL(context, OSCLT_CLTERR_NULL_PARAMETER, "Invalid parameter : pSessionOptions is NULL.");
  }
  if (osCltVal_ValidateTeamMembers(context, &pSessionOptions->TeamMembers) != 0) {
    OPT_FAIL(context, OSCLT_CLTERR_INVALID_SESSION_OPTIONS, "Team Members validation failed.");
  }
  // Any session type other than data is refused here, not just the command type.
  if (pSessionOptions->AllowReadHoles && sessionType != OSCLT_SESSION_TYPE_DATA) {
    OPT_FAIL(context, OSCLT_ERR_OPERATION_NOT_SUPPORTED, "AllowReadHoles can be set only for data session.");
  }

  *pSessionCopy = *pSessionOptions;
  SessionOptionsType& options = *pSessionCopy;

  // The default goes in before the range test, which would refuse 0: 0 becomes 8 and passes, while
  // 17 is refused.
  if (options.ThreadCount == 0) {
    options.ThreadCount = OSCLT_DEFAULT_THREAD_COUNT;
    OPT_LOG(context, OSCLT_LOG_LEVEL_DEBUG, "ThreadCount 0 set to default: %d", static_cast<int>(options.ThreadCount));
  }
  if (options.ThreadCount < OSCLT_MIN_THREAD_COUNT || options.ThreadCount > OSCLT_MAX_THREAD_COUNT) {
    OPT_FAIL(context, OSCLT_CLTERR_INVALID_SESSION_OPTIONS, "Invalid thread count for data session (%u, (%u-%u).",
             options.ThreadCount, OSCLT_MIN_THREAD_COUNT, OSCLT_MAX_THREAD_COUNT);
  }

  const unsigned minimum = OSCLT_MIN_PROTOCOL_VERSION, maximum = OSCLT_MAX_PROTOCOL_VERSION;
  if (options.MinProtocolVersion == 0) {
    options.MinProtocolVersion = OSCLT_MIN_PROTOCOL_VERSION;
    OPT_LOG(context, OSCLT_LOG_LEVEL_DEBUG, "MinProtocolVersion 0 set to minimum: %d", options.MinProtocolVersion);
  }
  if (options.MinProtocolVersion < minimum || options.MinProtocolVersion > maximum) {
    OPT_FAIL(context, OSCLT_CLTERR_INVALID_SESSION_OPTIONS,
             "Invalid minimum protocol version for data session (%u, (%u-%u)).",
             static_cast<unsigned>(options.MinProtocolVersion), minimum, maximum);
  }

  if (options.MaxProtocolVersion == 0) {
    options.MaxProtocolVersion = OSCLT_MAX_PROTOCOL_VERSION;
    OPT_LOG(context, OSCLT_LOG_LEVEL_DEBUG, "MaxProtocolVersion 0 set to maximum: %d", options.MaxProtocolVersion);
  }
  // Read after both defaults are in place, so neither value can be 0 here.
  const unsigned maxVersion = options.MaxProtocolVersion, minVersion = options.MinProtocolVersion;
  if (maxVersion < minimum || maxVersion > maximum) {
    // The hook lifts only this range test, not the comparison with the minimum below. With a
    // minimum of 4, a maximum of 20 is let through, but 3 still fails there.
    if (!(options.Hooks[0] & OSCLT_HOOK_BYPASS_MAX_PROTOCOL_VERSION)) {
      OPT_FAIL(context, OSCLT_CLTERR_INVALID_SESSION_OPTIONS,
               "Invalid maximum protocol version for data session (%u, (%u-%u, %u)).", maxVersion, minimum, maximum,
               minVersion);
    }
    OPT_LOG(context, OSCLT_LOG_LEVEL_ERROR, "Bypassing maximum protocol version check for data session (%u, (%u-%u, %u)).",
            maxVersion, minimum, maximum, minVersion);
  }
  // Both versions can be in range and still contradict each other, such as a minimum of 10 with a
  // maximum of 8.
  if (maxVersion < minVersion) {
    OPT_FAIL(context, OSCLT_CLTERR_INVALID_SESSION_OPTIONS,
             "Invalid maximum protocol version for data session (%u, (%u-%u, %u)).", maxVersion, minimum, maximum,
             minVersion);
  }

  // Only 0 is replaced; other values are taken without a range test.
  if (options.TeamMemberUTCSpreadThresholdSeconds == 0) {
    options.TeamMemberUTCSpreadThresholdSeconds = OSCLT_DEFAULT_TEAM_MEMBER_UTC_SPREAD_SECONDS;
    OPT_LOG(context, OSCLT_LOG_LEVEL_DEBUG, "TeamMemberUTCSpreadThresholdSeconds 0 set to default: %d",
            static_cast<int>(options.TeamMemberUTCSpreadThresholdSeconds));
  }

  if (osCltVal_ValidateCountedString(context, options.HashFilePathname) != 0) {
    OPT_FAIL(context, OSCLT_CLTERR_INVALID_PATHNAME, "Hash collection file validation failed.");
  }
  return OSCLT_ERR_SUCCESS;
}
