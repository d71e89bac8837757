// Server properties through a command session.
#include "mod_command/CommandSessionPrivate.h"
#include "mod_lib/ClientDebug.h"
#include "mod_lib/PolicyValidate.h"

#include <cstring>

using namespace osclt_cmd;

namespace {

// Sent with every properties request.
constexpr const char kClientSoftwareVersion[] = "5.2.0-202604071438-46a85c78-RHEL-x86_64";
// sizeof counts the terminating NUL, hence the minus 1. The parts are 5, 12, 8, 4 and 6
// characters, 35 in total, plus 4 hyphens gives 39. Changing the string to another length stops
// the build until this number is updated.
static_assert(sizeof kClientSoftwareVersion - 1 == 39);

}  // namespace

ErrorNum osCltCmd_GetServerProperties(CommandSessionHandle* pCommandSessionHandle,
                                      ServerPropertiesType* pServerProperties) {
  return runCall(pCommandSessionHandle, __func__, kCmdSlotGetServerProperties, [&](CmdCall& call) -> ErrorNum {
    // Only the output pointer is checked; unlike the setter, this call asks for no capability
    // first.
    if (pServerProperties == nullptr)
      return CMD_FAIL(call, OSCLT_CLTERR_NULL_PARAMETER, "Invalid parameter : Server properties is NULL.");
    // Zero-filled first, so the bytes after the 39 copied ones are 0 even though the terminator
    // itself is not copied.
    StringType version{};
    version.StringSize = sizeof kClientSoftwareVersion - 1;
    std::memcpy(version.String, kClientSoftwareVersion, version.StringSize);
    const ErrorNum status =
        osCltTeamCmd_GetServerProperties(call.team(), call.credentials(), &version, pServerProperties);
    if (status != 0) return CMD_FAIL(call, status, "Failed to get server properties : %d", status);
    // The properties are dumped only after success, when the call has filled them.
    rDbgPrv_LogServerPropertiesType(CMD_DUMP(call), pServerProperties);
    return 0;
  });
}

ErrorNum osCltCmd_SetServerProperties(CommandSessionHandle* pCommandSessionHandle,
                                      const BlackoutPolicyType* pCopyJobBlackoutPolicy,
                                      const ThrottlePolicyType* pCopyJobThrottlePolicy,
                                      uint64_t originCopySessionsLimit, uint64_t dataSessionsLimit) {
  return runCall(pCommandSessionHandle, __func__, kCmdSlotSetServerProperties, [&](CmdCall& call) -> ErrorNum {
    if (call.willLog(OSCLT_LOG_LEVEL_INFO)) {
      rDbgPrv_LogBlackoutPolicyTypeRecord(CMD_DUMP(call), pCopyJobBlackoutPolicy);
      rDbgPrv_LogThrottlePolicyTypeRecord(CMD_DUMP(call), pCopyJobThrottlePolicy);
      CMD_INFO(call, "originCopySessionsLimit : %lu.", originCopySessionsLimit);
      CMD_INFO(call, "dataSessionsLimit : %lu.", dataSessionsLimit);
    }
    ServerCapabilitiesType caps{};
    // Looked up directly, because needManagement tests the client permissions flag while this call
    // depends on SupportModifyServerProperties.
    ErrorNum status = call.capabilities(__LINE__, &caps);
    if (status != 0) return status;
    if (!caps.SupportModifyServerProperties) return CMD_FAIL_QUIET(call, OSCLT_ERR_OPERATION_NOT_SUPPORTED);
    // Both policies are required on every call, so a caller who wants to change just one session
    // limit must still supply them.
    if (pCopyJobBlackoutPolicy == nullptr)
      return CMD_FAIL(call, OSCLT_CLTERR_NULL_PARAMETER, "Invalid parameter : CopyJobBlackoutPolicy is NULL.");
    if (pCopyJobThrottlePolicy == nullptr)
      return CMD_FAIL(call, OSCLT_CLTERR_NULL_PARAMETER, "Invalid parameter : CopyJobThrottlePolicy is NULL.");
    // The validator's own code is replaced by one that names the policy at fault. The blackout
    // policy is tested first, so it decides the result when both are invalid.
    if (osCltVal_ValidateBlackoutPolicy(call.log(), pCopyJobBlackoutPolicy) != 0)
      return CMD_FAIL(call, OSCLT_ERR_INVALID_BLACKOUT_POLICY, "Invalid blackout policy.");
    if (osCltVal_ValidateThrottlePolicy(call.log(), pCopyJobThrottlePolicy) != 0)
      return CMD_FAIL(call, OSCLT_ERR_INVALID_THROTTLE_POLICY, "Invalid throttle policy.");
    // The policies and limits go out in one request. The two limits are passed on as given, 0
    // included.
    status = osCltTeamCmd_SetServerProperties(call.team(), call.credentials(), pCopyJobBlackoutPolicy,
                                              pCopyJobThrottlePolicy, originCopySessionsLimit, dataSessionsLimit);
    if (status != 0) return CMD_FAIL(call, status, "Failed to set server properties: %d", status);
    return 0;
  });
}
