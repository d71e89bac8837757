/*
 * Turns error, job-reason and configuration-state numbers into their names through tables
 * generated from three macro lists. Sorting and the check for duplicate codes happen at compile
 * time, and the binary search behind the lookups relies on that order.
 */
#include "mod_lib/ErrorNum.h"

#include <algorithm>
#include <array>
#include <span>
#include <utility>

namespace {

struct CodeName {
  // 64 bits hold negative error codes and full uint32_t values alike, so reason 0xFFFFFFFF stays
  // apart from -1.
  int64_t code;
  const char* name;
};

#define OSCLT_NAME_ENTRY(name, value) CodeName{(value), #name},

constexpr auto sortedByCode(auto table) {
  std::sort(table.begin(), table.end(), [](const CodeName& a, const CodeName& b) { return a.code < b.code; });
  return table;
}

constexpr auto kErrorNames = sortedByCode(std::array{OSCLT_ERROR_NUM_LIST(OSCLT_NAME_ENTRY)});
constexpr auto kJobReasonNames = sortedByCode(std::array{OSCLT_JOB_REASON_LIST(OSCLT_NAME_ENTRY)});
constexpr auto kConfigStateNames = sortedByCode(std::array{OSCLT_CONFIG_STATE_LIST(OSCLT_NAME_ENTRY)});

#undef OSCLT_NAME_ENTRY

constexpr bool uniqueCodes(std::span<const CodeName> table) {
  // Comparing neighbours finds every duplicate only because the tables are already sorted.
  return std::adjacent_find(table.begin(), table.end(), [](const CodeName& a, const CodeName& b) {
           return a.code == b.code;
         }) == table.end();
}
static_assert(uniqueCodes(kErrorNames) && uniqueCodes(kJobReasonNames) && uniqueCodes(kConfigStateNames));

const char* lookUp(std::span<const CodeName> table, int64_t code) {
  auto it = std::lower_bound(table.begin(), table.end(), code,
                             [](const CodeName& entry, int64_t value) { return entry.code < value; });
  // lower_bound gives the first code not below the wanted one, which may be a different code or
  // the end.
  return (it != table.end() && it->code == code) ? it->name : "Unknown";
}

}  // namespace

const char* osClt_ErrorNumToString(ErrorNum code) { return lookUp(kErrorNames, code); }

const char* osClt_JobReasonToString(uint32_t reason) { return lookUp(kJobReasonNames, reason); }

const char* osClt_ConfigStateToString(uint32_t state) { return lookUp(kConfigStateNames, state); }
