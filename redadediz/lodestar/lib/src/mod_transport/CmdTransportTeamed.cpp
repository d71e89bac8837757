// The teamed-store operations of a command session: a fresh teaming UUID, the
// server's default teaming policy, and binding the session to one member of a
// teamed store.
#include <cstring>

#include "mod_lib/ClientDebug.h"
#include "mod_transport/BidSupportRecords.h"
#include "mod_transport/CmdExchange.h"

namespace {

using osclttrn::RecordReader;
using osclttrn::RecordWriter;

// The minimum for all three operations here. It is also the version from which the store changes
// carry teaming records, so the two have to stay in step.
constexpr uint8_t kFirstTeamedVersion = 6;
// The largest request without records of its own: header, opcode, flag and
// the credentials record of version 11 with its size.
constexpr uint32_t kBareRequestSize = 1342;
// Leaves 1624 - 1342 = 282 bytes beyond the bare request for the store key, the index byte, the
// zero byte and the UUID. Another request field would have to be counted in here.
constexpr uint32_t kModeSessionRequestSize = 1624;

// Builds the spec shared by the teamed operations. The limit follows from the two sizes, so a
// caller whose reply grows only has to pass the new reply size.
osclttrncmd::ExchangeSpec teamedSpec(uint8_t opcode, uint32_t requestSize, uint32_t replySize) {
  osclttrncmd::ExchangeSpec spec;
  spec.Opcode = opcode;
  spec.MinimumVersion = kFirstTeamedVersion;
  spec.LogSizes = true;
  spec.RequestSize = requestSize;
  spec.ReplySize = replySize;
  spec.Limit = osclttrncmd::limitFor(requestSize, replySize);
  return spec;
}

}  // namespace

// Asks for a UUID with a request that has no body: the writer adds nothing and reports success.
// The expected reply is the UUID and 4 bytes more on top of 36, the figure that
// SetServerProperties uses for a reply without a body. The caller's UUID is zeroed before the
// reply is read into it.
ErrorNum osCltTrnCmd_TeamedGetUUID(ClientTransportCmdContextType* context,
                                   const CredentialsSecureModeType* pCredentialsSecureMode,
                                   TeamingUUIDType* pTeamingUUID) {
  if (!context) return OSCLT_ERR_INTERNAL_ERROR;
  osclttrncmd::Exchange exchange(context, __func__);
  if (exchange.argumentsMissing({pCredentialsSecureMode, pTeamingUUID}, __LINE__)) return exchange.finish(__LINE__);
  exchange.entering(pCredentialsSecureMode);
  LogContextType* log = exchange.log();
  exchange.run(
      teamedSpec(64, kBareRequestSize, 36 + 4 + OSCMN_UUID_SIZE), pCredentialsSecureMode,
      [](RecordWriter&, uint8_t) { return OSCLT_ERR_SUCCESS; },
      [&] { std::memset(pTeamingUUID, 0, sizeof *pTeamingUUID); },
      [&](RecordReader& r, uint8_t) { return r.uuid(*pTeamingUUID); },
      [&] { rDbgPrv_LogTeamingUUIDType(log, __FILE__, __func__, __LINE__, OSCLT_LOG_LEVEL_DEBUG, pTeamingUUID); });
  return exchange.finish(__LINE__);
}

// Works like TeamedGetUUID, with an empty request body, but reads a sized policy record.
ErrorNum osCltTrnCmd_TeamedGetDefaultTeamingPolicy(ClientTransportCmdContextType* context,
                                                   const CredentialsSecureModeType* pCredentialsSecureMode,
                                                   TeamingPolicyType* pTeamingPolicy) {
  if (!context) return OSCLT_ERR_INTERNAL_ERROR;
  osclttrncmd::Exchange exchange(context, __func__);
  if (exchange.argumentsMissing({pCredentialsSecureMode, pTeamingPolicy}, __LINE__)) return exchange.finish(__LINE__);
  exchange.entering(pCredentialsSecureMode);
  LogContextType* log = exchange.log();
  exchange.run(
      teamedSpec(65, kBareRequestSize, 36 + 4 + OSCLTTRN_TEAMING_POLICY_RECORD_SIZE), pCredentialsSecureMode,
      [](RecordWriter&, uint8_t) { return OSCLT_ERR_SUCCESS; },
      [&] { std::memset(static_cast<void*>(pTeamingPolicy), 0, sizeof *pTeamingPolicy); },
      [&](RecordReader& r, uint8_t v) {
        // This size and the one in the spec above come from the same constant; changing one alone
        // would make the expected reply and the reader disagree.
        return r.sizedRecord(osCltTrnPrv_UnframeOSTeamingPolicyRecord, v, OSCLTTRN_TEAMING_POLICY_RECORD_SIZE,
                             OSCLTTRN_NESTED_TEAMING_POLICY, *pTeamingPolicy);
      },
      [&] { rDbgPrv_LogTeamingPolicyType(log, __FILE__, __func__, __LINE__, OSCLT_LOG_LEVEL_DEBUG, pTeamingPolicy); });
  return exchange.finish(__LINE__);
}

ErrorNum osCltTrnCmd_TeamedModeSession(ClientTransportCmdContextType* context,
                                       const CredentialsSecureModeType* pCredentialsSecureMode,
                                       const KeyType* pTeamedObjectStoreKey, uint32_t teamMemberIndex,
                                       const TeamingUUIDType* pTeamingUUID, ObjectStoreType* pObjectStore) {
  if (!context) return OSCLT_ERR_INTERNAL_ERROR;
  osclttrncmd::Exchange exchange(context, __func__);
  if (exchange.argumentsMissing({pCredentialsSecureMode, pTeamedObjectStoreKey, pTeamingUUID, pObjectStore},
                                __LINE__))
    return exchange.finish(__LINE__);
  exchange.entering(pCredentialsSecureMode);
  LogContextType* log = exchange.log();
  // The index takes one byte on the wire. Narrowing it once here makes the log line and the
  // request show the same value.
  const auto index = static_cast<uint8_t>(teamMemberIndex);
  osclttrncmd::dumpKey(log, __func__, "pTeamedObjectStoreKey:", pTeamedObjectStoreKey);
  OSCLT_LOG_DEBUG(log, "teamMemberIndex:%u", unsigned{index});
  rDbgPrv_LogTeamingUUIDType(log, __FILE__, __func__, __LINE__, OSCLT_LOG_LEVEL_DEBUG, pTeamingUUID);
  // The reply is the store's record of the negotiated version.
  const uint32_t storeSize = OSCLTTRN_OBJECT_STORE_RECORD_SIZE(exchange.version());
  // The last callback labels the session's log with the member index from the reply, not with the
  // requested one, so it needs the store record already read. The reader uses the storeSize
  // computed above and not its own version argument, which requires that both stand for the same
  // version.
  exchange.run(
      teamedSpec(66, kModeSessionRequestSize, 36 + 4 + storeSize), pCredentialsSecureMode,
      [&](RecordWriter& w, uint8_t) -> ErrorNum {
        // Wire order is key, index, a fixed zero byte, UUID. The zero byte has to stay, or the
        // UUID would start one byte early.
        if (ErrorNum s = w.countedString(*pTeamedObjectStoreKey)) return s;
        if (ErrorNum s = w.u8(index)) return s;
        if (ErrorNum s = w.u8(0)) return s;
        return w.uuid(*pTeamingUUID);
      },
      [&] { std::memset(static_cast<void*>(pObjectStore), 0, sizeof *pObjectStore); },
      [&](RecordReader& r, uint8_t v) {
        return r.sizedRecord(osCltTrnPrv_UnframeOSObjectStoreRecord, v, storeSize,
                             OSCLTTRN_NESTED_OBJECT_STORE, *pObjectStore);
      },
      [&] {
        // The session now speaks for the member the server says it is.
        osCltTrnPrv_SetTubeLogSessionInfo(log, OSCLT_LOG_MODULE_TXC, "TC", true, context->SocketFD, true,
                                          &context->ConnectedAddress, true,
                                          pObjectStore->ObjectStoreTeaming.TeamMemberIndex);
        rDbgPrv_LogObjectStoreType(log, __FILE__, __func__, __LINE__, OSCLT_LOG_LEVEL_DEBUG, pObjectStore);
      });
  return exchange.finish(__LINE__);
}
