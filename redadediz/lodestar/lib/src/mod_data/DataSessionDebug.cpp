// The data-session context dump. Credentials go through the credentials dump,
// which never writes a password or its hash.
#include "mod_data/DataSessionPrivate.h"
#include "mod_lib/ClientDebug.h"
#include "mod_lib/ClientDebugSession.h"
#include "mod_wip/WIPContext.h"

namespace {

// States 10 and 11, and anything above 12, have no case of their own: 12 gives the Error text
// while 10 falls to the default and gives Invalid. The results are string literals, so the caller
// has nothing to free.
const char* stateLine(uint32_t state) {
  switch (state) {
    case 0: return "CurrentState : Idle.";
    case 1: return "CurrentState : Low BW Write.";
    case 2: return "CurrentState : High BW Write.";
    case 3: return "CurrentState : Low BW Read.";
    case 4: return "CurrentState : High BW Read.";
    case 5: return "CurrentState : Write Section.";
    case 6: return "CurrentState : Read Section.";
    case 7: return "CurrentState : Clone Extent.";
    case 8: return "CurrentState : Low BW Read Parent Extent.";
    case 9: return "CurrentState : High BW Read Parent Extent.";
    case 12: return "CurrentState : Error.";
    default: return "CurrentState : Invalid.";
  }
}

}  // namespace

void rDbgPrv_LogClientDataSessionContextType(RDBGPRV_DUMP_ARGS,
                                             const ClientDataSessionContextType* pClientDataSessionContext) {
  RDBGPRV_DUMP(dump);
  // The null test has to come first, because the reference bound below needs a real object. A null
  // pointer ends the dump here, after its message.
  if (!dump.begin(pClientDataSessionContext, "pClientDataSessionContext is passed as NULL in function ", __LINE__))
    return;
  // Leaves before the nested dumps and the formatting when this level would not be written, so a
  // call made on every API entry costs little.
  if (!osCltTbl_CheckWillLog(context, level)) return;
  const ClientDataSessionContextType& c = *pClientDataSessionContext;
  rDbgPrv_LogCredentialsInternalType(RDBGPRV_NESTED(dump), &c.ClientCredentials);
  rDbgPrv_LogSessionOptionsType(RDBGPRV_NESTED(dump), &c.SessionOptions);
  dump.text(__LINE__, stateLine(c.CurrentState));
  RDBGPRV_LINE(dump, "CurrentAgreedWriteDataBufferSize : %u.", c.CurrentAgreedWriteDataBufferSize);
  RDBGPRV_LINE(dump, "CurrentAgreedMaximumManifestDataSize : %u.", c.CurrentAgreedMaximumManifestDataSize);
  RDBGPRV_LINE(dump, "CurrentAgreedMaximumChunkDataSize : %u.", c.CurrentAgreedMaximumChunkDataSize);
  RDBGPRV_LINE(dump, "CurrentAgreedMaximumSectionChunks : %u.", c.CurrentAgreedMaximumSectionChunks);
  RDBGPRV_LINE(dump, "NewDataSinceLastFlush : %lu.", c.NewDataSinceLastFlush);
  RDBGPRV_LINE(dump, "RequestedReadBytesPipelineBufferSize : %lu.", c.RequestedReadBytesPipelineBufferSize);
  RDBGPRV_LINE(dump, "CurrentReadBytesPipelineBufferSize : %u.", c.CurrentReadBytesPipelineBufferSize);
  RDBGPRV_LINE(dump, "ReadBytesPipelineStartOffset : %lu.", c.ReadBytesPipelineStartOffset);
  RDBGPRV_LINE(dump, "CurrentReadBytesOffset : %lu.", c.CurrentReadBytesOffset);
  // The WIP context, like the catmap context at the end, is a pointer held by the session and is
  // passed on as it stands, whereas the credentials, options, storage mode and statistics are
  // embedded records passed by address.
  rDbgPrv_LogWIPContextType(RDBGPRV_NESTED(dump), c.pWIPContext);
  rDbgPrv_LogStorageModeType(RDBGPRV_NESTED(dump), &c.StorageMode);
  RDBGPRV_LINE(dump, "ObjectAlignedTagIsPresent : %s.", rdbgprv::yesNo(c.ObjectAlignedTagIsPresent));
  rDbgPrv_LogClientPipelineStatisticsType(RDBGPRV_NESTED(dump), &c.PipelineStatistics);
  rDbgPrv_CatMap_LogCatMapContextType(RDBGPRV_NESTED(dump), c.pCatMapContext);
}
