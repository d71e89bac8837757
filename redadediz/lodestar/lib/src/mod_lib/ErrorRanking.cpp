/*
 * Ranks client statuses by severity, so that callers can compare two of them, and translates Fibre
 * Channel library statuses into client ones.
 */
#include "mod_lib/ErrorRanking.h"

ErrorBadness osCltRelOps_ErrorBadness(ErrorNum code) {
  if (code == OSCLT_ERR_SUCCESS) return 0;
  if (code == OSCLT_ERR_PARTIAL_DATA) return 1;
  // Error codes are negative, so each range runs from its upper bound down to its lower one, both
  // included.
  const bool soft = code == OSCLT_CLTERR_FIRST_SOFT_DATA_SESSION_ERROR ||
                    (code <= OSCLT_CLTERR_INVALID_SECTION_SIZE && code >= OSCLT_CLTERR_READ_HOLE) ||
                    (code <= OSCLT_ERR_OBJECT_WRITE_LOCK_FAILED && code >= OSCLT_ERR_NOT_IN_READ_MODE) ||
                    code == OSCLT_ERR_PAST_EXTENT ||
                    (code <= OSCLT_ERR_NOT_IN_WRITE_SECTIONS_MODE && code >= OSCLT_ERR_OBJECT_READ_ONLY) ||
                    code == OSCLT_CLTERR_LAST_SOFT_DATA_SESSION_ERROR;
  return soft ? 2 : 3;
}

bool osCltRelOps_IsGreaterErrorBadness(ErrorNum a, ErrorNum b) {
  return osCltRelOps_ErrorBadness(a) > osCltRelOps_ErrorBadness(b);
}

ErrorNum osCltRelOps_map_lofc_err_to_osclt_err(uint32_t lofcStatus, ErrorNum defaultStatus) {
  switch (lofcStatus) {
    case 0: return OSCLT_ERR_SUCCESS;
    case 0x8004: return OSCLT_ERR_SERVER_OFFLINE;
    case 0x800B:
    case 0x800C:
    case 0x8013: return OSCLT_ERR_MAXIMUM_DEVICE_LOCKS;
    case 0x8019: return OSCLT_ERR_NO_DEVICES_DISCOVERED;
    case 0x8554:
    case 0x860D: return OSCLT_ERR_NO_DEVICE_FILE_PRIVILEGE;
    default: break;
  }
  // The switch has already returned for its own values, so 0x860D keeps its privilege error
  // although it lies in this range; 0x8601 gets the device-lock error.
  if (lofcStatus >= 0x8600 && lofcStatus <= 0x86FF) return OSCLT_ERR_MAXIMUM_DEVICE_LOCKS;
  return defaultStatus;
}
