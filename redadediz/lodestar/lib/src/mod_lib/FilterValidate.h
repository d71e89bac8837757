// Validation of the list filters a caller passes to the list and count
// operations, before anything is sent. Each returns 0 or the operation's
// status code (-1100 for a null filter) and logs the failing part at ERROR.
#pragma once

#include <cstdint>

#include "mod_lib/ErrorNum.h"
#include "mod_lib/SessionLog.h"

struct ObjectListFilterType;
struct ObjectCopyJobListFilterType;
struct ObjectDataJobListFilterType;

// Key (-1902), tag list and negative tag list (-1905), created and modified
// periods (-1701). The creator's credentials filter is not judged here.
ErrorNum osCltVal_ValidateObjectListFilter(LogContextType* context, const ObjectListFilterType* filter);

// Job ids (-2000; the teamed UUIDs are not judged), object key (-1902),
// started and stopped periods (-1701), received-from credentials (-1703) and
// address (-1702), and the job status filter (-2001).
ErrorNum osCltVal_ValidateObjectDataJobListFilter(LogContextType* context, const ObjectDataJobListFilterType* filter);

// Origin and destination job ids (-2000), addresses (-1702), store keys
// (-1802), object keys (-1902), the queued, started and stopped periods
// (-1701), both credentials filters, whose passwords must be blank (-1703),
// the queued-from address (-1702) and the job status filter (-2001).
ErrorNum osCltVal_ValidateObjectCopyJobListFilter(LogContextType* context, const ObjectCopyJobListFilterType* filter);
