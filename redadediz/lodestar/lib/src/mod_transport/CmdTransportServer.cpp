// Reading and changing a server's properties over a ready command session.
#include <cstring>

#include "mod_lib/ClientDebug.h"
#include "mod_transport/CmdExchange.h"

// Both calls here run one request and reply over a command session. Each builds an Exchange on the
// context, passes its pointers to a single missing-argument check, logs its inputs, fills an
// ExchangeSpec and hands run the callbacks that write the request, clear the output, read the
// reply and log it. Nothing is taken from run directly: the Exchange carries the outcome, and
// finish turns it into the return value. Reading fills a caller's structure, while changing sends
// two policies and two limits and has no output.
ErrorNum osCltTrnCmd_GetServerProperties(ClientTransportCmdContextType* context,
                                         const CredentialsSecureModeType* pCredentialsSecureMode,
                                         const StringType* pSoftwareVersion, uint64_t ConnectionBitMask,
                                         ServerPropertiesType* pServerProperties) {
  if (!context) return OSCLT_ERR_INTERNAL_ERROR;
  osclttrncmd::Exchange exchange(context, __func__);
  // The pointers are checked together before any of them is dereferenced; the callbacks below rely
  // on that and do not test them again.
  if (exchange.argumentsMissing({pCredentialsSecureMode, pSoftwareVersion, pServerProperties}, __LINE__))
    return exchange.finish(__LINE__);
  exchange.entering(pCredentialsSecureMode);
  LogContextType* log = exchange.log();
  if (osCltTbl_CheckWillLog(log, OSCLT_LOG_LEVEL_DEBUG)) {
    OSCLT_LOG_DEBUG(log, "SoftwareVersion:");
    rDbgPrv_LogStringType(log, __FILE__, __func__, __LINE__, OSCLT_LOG_LEVEL_DEBUG, pSoftwareVersion);
    OSCLT_LOG_DEBUG(log, "ConnectionBitMask: %lx", static_cast<unsigned long>(ConnectionBitMask));
  }
  osclttrncmd::ExchangeSpec spec;
  spec.Opcode = 35;
  // The callbacks capture by reference, so they use the caller's own pointers and must not outlive
  // this call. The third one zeroes the whole structure, so fields that the reply reader leaves
  // alone hold zero and not old data.
  exchange.run(
      spec, pCredentialsSecureMode,
      [&](osclttrn::RecordWriter& w, uint8_t v) {
        return osclttrncmd::writeServerPropertiesRequest(context, w, v, pSoftwareVersion, ConnectionBitMask);
      },
      [&] { std::memset(pServerProperties, 0, sizeof *pServerProperties); },
      [&](osclttrn::RecordReader& r, uint8_t v) {
        return osclttrncmd::readServerPropertiesReply(context, r, v, pServerProperties);
      },
      [&] {
        rDbgPrv_LogServerPropertiesType(log, __FILE__, __func__, __LINE__, OSCLT_LOG_LEVEL_DEBUG, pServerProperties);
      });
  return exchange.finish(__LINE__);
}

ErrorNum osCltTrnCmd_SetServerProperties(ClientTransportCmdContextType* context,
                                         const CredentialsSecureModeType* pCredentialsSecureMode,
                                         const BlackoutPolicyType* pBlackoutPolicy,
                                         const ThrottlePolicyType* pThrottlePolicy, uint64_t originCopySessionsLimit,
                                         uint64_t dataSessionsLimit) {
  if (!context) return OSCLT_ERR_INTERNAL_ERROR;
  osclttrncmd::Exchange exchange(context, __func__);
  if (exchange.argumentsMissing({pCredentialsSecureMode, pBlackoutPolicy, pThrottlePolicy}, __LINE__))
    return exchange.finish(__LINE__);
  exchange.entering(pCredentialsSecureMode);
  LogContextType* log = exchange.log();
  rDbgPrv_LogBlackoutPolicyTypeRecord(log, __FILE__, __func__, __LINE__, OSCLT_LOG_LEVEL_DEBUG, pBlackoutPolicy);
  rDbgPrv_LogThrottlePolicyTypeRecord(log, __FILE__, __func__, __LINE__, OSCLT_LOG_LEVEL_DEBUG, pThrottlePolicy);
  OSCLT_LOG_DEBUG(log, "originCopySessionsLimit : %lu.", static_cast<unsigned long>(originCopySessionsLimit));
  OSCLT_LOG_DEBUG(log, "dataSessionsLimit : %lu.", static_cast<unsigned long>(dataSessionsLimit));
  osclttrncmd::ExchangeSpec spec;
  spec.Opcode = 54;
  // The request needs at least protocol version 5, so the writer below has no version branches of
  // its own.
  spec.MinimumVersion = 5;
  spec.LogSizes = true;
  spec.RequestSize = 1697;
  spec.ReplySize = 36;
  // Derived from the two sizes above, so it has to be computed after both are set.
  spec.Limit = osclttrncmd::limitFor(spec.RequestSize, spec.ReplySize);
  exchange.run(
      spec, pCredentialsSecureMode,
      [&](osclttrn::RecordWriter& w, uint8_t v) -> ErrorNum {
        // A zero status means success: the first non-zero one leaves the writer at once and
        // nothing after it is written. The blackout record's size depends on the version, the
        // throttle record's does not.
        if (ErrorNum s = w.sizedRecord(osCltTrnPrv_FrameOSBlackoutPolicyRecord, v,
                                       OSCLTTRN_BLACKOUT_POLICY_RECORD_SIZE(v), *pBlackoutPolicy))
          return s;
        if (ErrorNum s = w.sizedRecord(osCltTrnPrv_FrameOSThrottlePolicyRecord, v,
                                       OSCLTTRN_THROTTLE_POLICY_RECORD_SIZE, *pThrottlePolicy))
          return s;
        // Both limits are plain 64-bit values with nothing to tell them apart on the wire, so only
        // this order separates them.
        if (ErrorNum s = w.u64(originCopySessionsLimit)) return s;
        return w.u64(dataSessionsLimit);
      },
      nullptr, nullptr, nullptr);
  return exchange.finish(__LINE__);
}
