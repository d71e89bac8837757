// How bad a status is, and the client status of a Fibre Channel library status.
#pragma once

#include <cstdint>

#include "mod_lib/ErrorNum.h"

// How bad a status is: 0 success, 1 partial data, 2 soft data-session error, 3 anything else.
using ErrorBadness = uint32_t;

ErrorBadness osCltRelOps_ErrorBadness(ErrorNum code);
// Strict: a caller that keeps the worst status keeps the first of equally bad ones.
bool osCltRelOps_IsGreaterErrorBadness(ErrorNum a, ErrorNum b);

// Maps a Fibre Channel socket library status to a client status; unknown values give defaultStatus.
ErrorNum osCltRelOps_map_lofc_err_to_osclt_err(uint32_t lofcStatus, ErrorNum defaultStatus);
