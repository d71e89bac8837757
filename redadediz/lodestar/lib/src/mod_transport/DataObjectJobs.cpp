// Object data jobs on a data session: start, flush and finish.
#include <cstring>

#include "mod_lib/ClientDebug.h"
#include "mod_transport/DataExchange.h"
#include "mod_transport/ObjectRecords.h"
#include "mod_transport/ObjectStoreRecords.h"
#include "mod_transport/StoreRecords.h"

namespace {

using oscltrndata::DataExchange;
using oscltrndata::DataExchangeSpec;
using osclttrn::RecordReader;
using osclttrn::RecordWriter;

constexpr NestedRecordCheck kObjectStoreSize = OSCLTTRN_NESTED_RECORD_CHECK(OBJECT_STORE, -9716);
constexpr NestedRecordCheck kObjectSize = OSCLTTRN_NESTED_RECORD_CHECK(OBJECT, -9739);
constexpr NestedRecordCheck kObjectDataJobSize = OSCLTTRN_NESTED_RECORD_CHECK(OBJECT_DATA_JOB, -9737);
// Spelled out by hand: a format that takes the expected and the received size, and the error code
// that goes with it.
constexpr NestedRecordCheck kKeyHashPolicySize = {
    "CHECK_OS_KEY_HASH_POLICY_SIZE, OSCLTTRN_KEY_HASH_POLICY_RECORD_SIZE=%u, number=%u", -9759};

// The object record of a data job carries no meta bytes of its own.
int32_t unframeObject(LogContextType* context, uint8_t version, const uint8_t* start, const uint8_t** cursor,
                      uint32_t size, uint32_t validBytes, ObjectType* object) {
  // The object unframing function has one parameter more than sizedRecord passes, so this wrapper
  // supplies it and drops the offset it gets back.
  uint32_t metaOffset = 0;
  return osCltTrnPrv_UnframeOSObjectRecord(context, version, start, cursor, size, validBytes, object, &metaOffset);
}

ErrorNum writePipelineStatistics(RecordWriter& w, uint8_t v, const ClientPipelineStatisticsType& statistics) {
  return w.sizedRecord(osCltTrnPrv_FrameOSClientPipelineStatisticsRecord, v,
                       OSCLTTRN_CLIENT_PIPELINE_STATISTICS_RECORD_SIZE(v), statistics);
}

void dumpKey(DataExchange& x, const char* label, const KeyType* key) {
  // Tests the level first, so nothing is formatted for a log that is off. The log lines carry
  // x.function(), the name of the public call, and not the name of this helper.
  if (!osCltTbl_CheckWillLog(x.log(), x.traceLevel())) return;
  osCltTbl_Log(x.log(), x.traceLevel(), __FILE__, x.function(), __LINE__, "%s", label);
  rDbgPrv_LogKeyType(x.log(), __FILE__, x.function(), __LINE__, x.traceLevel(), key);
}

}  // namespace

// Opens a data job on the server and returns its id with the properties of the store and the
// object. The work is done by x.run, which gets four callbacks: one writes the request, one clears
// the outputs, one reads the reply and one logs the results. The callbacks use the caller's
// pointers unchecked, so the null test has to come before run. pObjectDataJobTeaming is both input
// and output.
ErrorNum osCltTrnData_StartObjectDataJob(ClientTransportDataContextType* context,
                                         const CredentialsSecureModeType* pClientCredentials,
                                         const KeyType* pObjectStoreKey, const KeyType* pObjectKey,
                                         const StringType* pJobReference,
                                         ObjectDataJobTeamingType* pObjectDataJobTeaming,
                                         ServerPropertiesType* pServerProperties, ObjectStoreType* pObjectStore,
                                         ObjectType* pObject, uint64_t* pDefaultImplicitFlushFrequency,
                                         KeyHashPolicyType* pKeyHashPolicy, uint64_t* pObjectDataJobId) {
  // The exchange object is built on the context, log included, so a null context has to be turned
  // away before x exists, and without a log line.
  if (!context) return OSCLT_ERR_INTERNAL_ERROR;
  DataExchange x(context, OSCLTTRN_DATA_OP_START_OBJECT_DATA_JOB, __func__, OSCLT_LOG_LEVEL_INFO);
  // Also covers arguments the session's version may not use: pJobReference has to be given at
  // version 4, although it is not sent.
  if (x.argumentsMissing({pClientCredentials, pObjectStoreKey, pObjectKey, pJobReference, pObjectDataJobTeaming,
                          pServerProperties, pObjectStore, pObject, pDefaultImplicitFlushFrequency, pKeyHashPolicy,
                          pObjectDataJobId},
                         __LINE__))
    return x.finish(__LINE__);
  x.entering(pClientCredentials);
  dumpKey(x, "pObjectStoreKey:", pObjectStoreKey);
  dumpKey(x, "pObjectKey:", pObjectKey);
  if (osCltTbl_CheckWillLog(x.log(), OSCLT_LOG_LEVEL_INFO)) {
    OSCLT_LOG_INFO(x.log(), "pJobReference:");
    rDbgPrv_LogStringType(x.log(), __FILE__, __func__, __LINE__, OSCLT_LOG_LEVEL_INFO, pJobReference);
  }
  // The caller's teaming record goes out before the reply overwrites it.
  const ObjectDataJobTeamingType teamingSent = *pObjectDataJobTeaming;
  DataExchangeSpec spec;
  spec.Opcode = OSCLTTRN_DATA_OPCODE_START_OBJECT_DATA_JOB;
  x.run(
      spec, pClientCredentials,
      [&](RecordWriter& w, uint8_t v) -> ErrorNum {
        // Store key before object key; both have the same type, so a swap would compile and frame
        // without error.
        if (ErrorNum s = oscltrndata::writeKey(w, *pObjectStoreKey)) return s;
        if (ErrorNum s = oscltrndata::writeKey(w, *pObjectKey)) return s;
        if (v >= 5) {
          if (ErrorNum s = oscltrndata::writeString(w, *pJobReference)) return s;
        }
        if (v >= 6) {
          if (ErrorNum s = w.sizedRecord(osCltTrnPrv_FrameOSObjectDataJobTeamingRecord, v,
                                         OSCLTTRN_OBJECT_DATA_JOB_TEAMING_RECORD_SIZE, teamingSent))
            return s;
        }
        return OSCLT_ERR_SUCCESS;
      },
      [&] {
        // Several outputs are absent from older replies. Because of the clearing, the server
        // properties, the hash policy and the flush frequency come back as zeros at version 4 and
        // not as old caller data.
        std::memset(pServerProperties, 0, sizeof *pServerProperties);
        std::memset(pObjectStore, 0, sizeof *pObjectStore);
        std::memset(pObject, 0, sizeof *pObject);
        *pDefaultImplicitFlushFrequency = 0;
        std::memset(pKeyHashPolicy, 0, sizeof *pKeyHashPolicy);
        *pObjectDataJobId = 0;
        std::memset(pObjectDataJobTeaming, 0, sizeof *pObjectDataJobTeaming);
      },
      [&](RecordReader& r, uint8_t v, uint32_t) -> ErrorNum {
        // Version 4 sends three loose values in place of the whole records, and they are put in
        // the matching fields of pObject and pObjectStore. The remaining fields of both stay zero.
        if (v == 4) {
          if (ErrorNum s = r.u64(pObject->DataSize)) return s;
          if (ErrorNum s = r.sizedRecord(osCltTrnPrv_UnframeOSWritePolicyRecord, v, OSCLTTRN_WRITE_POLICY_RECORD_SIZE,
                                         OSCLTTRN_NESTED_WRITE_POLICY, pObjectStore->WritePolicy))
            return s;
          if (ErrorNum s = r.sizedRecord(osCltTrnPrv_UnframeOSObjectStorageModeRecord, v,
                                         OSCLTTRN_OBJECT_STORAGE_MODE_RECORD_SIZE, OSCLTTRN_NESTED_OBJECT_STORAGE_MODE,
                                         pObject->StorageMode))
            return s;
        } else {
          if (ErrorNum s = r.sizedRecord(osCltTrnPrv_UnframeOSServerPropertiesRecord, v,
                                         OSCLTTRN_SERVER_PROPERTIES_RECORD_SIZE(v), OSCLTTRN_NESTED_SERVER_PROPERTIES,
                                         *pServerProperties))
            return s;
          if (ErrorNum s = r.sizedRecord(osCltTrnPrv_UnframeOSObjectStoreRecord, v,
                                         OSCLTTRN_OBJECT_STORE_RECORD_SIZE(v), kObjectStoreSize, *pObjectStore))
            return s;
          if (ErrorNum s = r.sizedRecord<ObjectType>(unframeObject, v, OSCLTTRN_OBJECT_RECORD_SIZE(v), kObjectSize,
                                                     *pObject))
            return s;
          if (ErrorNum s = r.u64(*pDefaultImplicitFlushFrequency)) return s;
          // The hash policy lies before the job id and the teaming record after it, so version 6
          // is tested twice to keep the wire order.
          if (v >= 6) {
            if (ErrorNum s = r.sizedRecord(osCltTrnPrv_UnframeOSKeyHashPolicyRecord, v,
                                           OSCLTTRN_KEY_HASH_POLICY_RECORD_SIZE, kKeyHashPolicySize, *pKeyHashPolicy))
              return s;
          }
        }
        if (ErrorNum s = r.u64(*pObjectDataJobId)) return s;
        if (v >= 6) {
          // Replaces the caller's teaming values by the server's; below version 6 the caller gets
          // the record back zeroed.
          if (ErrorNum s = r.sizedRecord(osCltTrnPrv_UnframeOSObjectDataJobTeamingRecord, v,
                                         OSCLTTRN_OBJECT_DATA_JOB_TEAMING_RECORD_SIZE,
                                         OSCLTTRN_NESTED_OBJECT_DATA_JOB_TEAMING, *pObjectDataJobTeaming))
            return s;
        }
        return OSCLT_ERR_SUCCESS;
      },
      [&] {
        // One level test covers the whole dump, so the record loggers are not entered when the
        // level is off.
        if (!osCltTbl_CheckWillLog(x.log(), OSCLT_LOG_LEVEL_INFO)) return;
        OSCLT_LOG_INFO(x.log(), "pServerProperties");
        rDbgPrv_LogServerPropertiesType(x.log(), __FILE__, __func__, __LINE__, OSCLT_LOG_LEVEL_INFO,
                                        pServerProperties);
        OSCLT_LOG_INFO(x.log(), "pObjectStore");
        rDbgPrv_LogObjectStoreType(x.log(), __FILE__, __func__, __LINE__, OSCLT_LOG_LEVEL_INFO, pObjectStore);
        OSCLT_LOG_INFO(x.log(), "pObject:");
        rDbgPrv_LogObjectType(x.log(), __FILE__, __func__, __LINE__, OSCLT_LOG_LEVEL_INFO, pObject);
        OSCLT_LOG_INFO(x.log(), "pDefaultImplicitFlushFrequency = %ld",
                       static_cast<long>(*pDefaultImplicitFlushFrequency));
        rDbgPrv_LogKeyHashPolicyType(x.log(), __FILE__, __func__, __LINE__, OSCLT_LOG_LEVEL_INFO, pKeyHashPolicy);
        OSCLT_LOG_INFO(x.log(), "pObjectDataJobId = %ld", static_cast<long>(*pObjectDataJobId));
        rDbgPrv_LogObjectDataJobTeamingType(x.log(), __FILE__, __func__, __LINE__, OSCLT_LOG_LEVEL_INFO,
                                            pObjectDataJobTeaming);
      });
  return x.finish(__LINE__);
}

// Ends the data job: sends the client's pipeline statistics and reads back the server's record of
// the job. Success here means that the exchange worked; whether the job itself went well is in
// JobStatus and JobStatusCode, because the unframing function stores a failed status as data.
ErrorNum osCltTrnData_FinishObjectDataJob(ClientTransportDataContextType* context,
                                          const CredentialsSecureModeType* pClientCredentials,
                                          const ClientPipelineStatisticsType* pClientPipelineStatistics,
                                          ObjectDataJobType* pObjectDataJob) {
  if (!context) return OSCLT_ERR_INTERNAL_ERROR;
  DataExchange x(context, OSCLTTRN_DATA_OP_FINISH_OBJECT_DATA_JOB, __func__, OSCLT_LOG_LEVEL_INFO);
  if (x.argumentsMissing({pClientCredentials, pClientPipelineStatistics, pObjectDataJob}, __LINE__))
    return x.finish(__LINE__);
  x.entering(pClientCredentials);
  DataExchangeSpec spec;
  spec.Opcode = OSCLTTRN_DATA_OPCODE_FINISH_OBJECT_DATA_JOB;
  x.run(
      spec, pClientCredentials,
      [&](RecordWriter& w, uint8_t v) { return writePipelineStatistics(w, v, *pClientPipelineStatistics); },
      [&] { std::memset(pObjectDataJob, 0, sizeof *pObjectDataJob); },
      [&](RecordReader& r, uint8_t v, uint32_t) {
        // Size and field tests follow the same version, for instance 8084 bytes at 5 and 8950 at
        // 10. Fields newer than the version keep the zeros set by the callback above.
        return r.sizedRecord(osCltTrnPrv_UnframeOSObjectDataJobRecord, v, OSCLTTRN_OBJECT_DATA_JOB_RECORD_SIZE(v),
                             kObjectDataJobSize, *pObjectDataJob);
      },
      [&] {
        if (!osCltTbl_CheckWillLog(x.log(), OSCLT_LOG_LEVEL_INFO)) return;
        OSCLT_LOG_INFO(x.log(), "pObjectDataJobRecord:");
        rDbgPrv_LogObjectDataJobType(x.log(), __FILE__, __func__, __LINE__, OSCLT_LOG_LEVEL_INFO, pObjectDataJob);
      });
  return x.finish(__LINE__);
}

// Sends a flush for the given write offset and reads back the object's data size, its stored size
// and the job statistics. The two flags are 32-bit arguments but travel as one byte each.
ErrorNum osCltTrnData_ObjectFlush(ClientTransportDataContextType* context,
                                  const CredentialsSecureModeType* pClientCredentials, uint64_t writeOffset,
                                  const ClientPipelineStatisticsType* pClientPipelineStatistics,
                                  uint32_t checkpointOnly, uint32_t keepOutstandingTransactions,
                                  uint64_t* pObjectDataSize, uint64_t* pObjectDataStored,
                                  JobStatisticsType* pJobStatistics) {
  if (!context) return OSCLT_ERR_INTERNAL_ERROR;
  DataExchange x(context, OSCLTTRN_DATA_OP_FLUSH, __func__, OSCLT_LOG_LEVEL_INFO);
  if (x.argumentsMissing({pClientCredentials, pClientPipelineStatistics, pObjectDataSize, pObjectDataStored,
                          pJobStatistics},
                         __LINE__))
    return x.finish(__LINE__);
  x.entering(pClientCredentials);
  OSCLT_LOG_INFO(x.log(), "writeOffset: %lu", static_cast<unsigned long>(writeOffset));
  // Masked to the byte that is sent, so the log agrees with the wire: an argument of 256 is logged
  // and framed as 0, not as a set flag.
  OSCLT_LOG_INFO(x.log(), "checkpointOnly : %s", oscltrndata::yesNo(checkpointOnly & 0xFF));
  OSCLT_LOG_INFO(x.log(), "keepOutstandingTransactions : %s", oscltrndata::yesNo(keepOutstandingTransactions & 0xFF));
  DataExchangeSpec spec;
  spec.Opcode = OSCLTTRN_DATA_OPCODE_FLUSH;
  x.run(
      spec, pClientCredentials,
      [&](RecordWriter& w, uint8_t v) -> ErrorNum {
        if (ErrorNum s = w.u64(writeOffset)) return s;
        if (ErrorNum s = writePipelineStatistics(w, v, *pClientPipelineStatistics)) return s;
        // A version 4 request ends with the statistics; the two flags are then logged but not
        // sent.
        if (v >= 5) {
          if (ErrorNum s = w.u8(static_cast<uint8_t>(checkpointOnly))) return s;
          if (ErrorNum s = w.u8(static_cast<uint8_t>(keepOutstandingTransactions))) return s;
        }
        return OSCLT_ERR_SUCCESS;
      },
      [&] {
        *pObjectDataSize = 0;
        *pObjectDataStored = 0;
        std::memset(pJobStatistics, 0, sizeof *pJobStatistics);
      },
      [&](RecordReader& r, uint8_t v, uint32_t) -> ErrorNum {
        if (ErrorNum s = r.u64(*pObjectDataSize)) return s;
        // The flush reply has the stored size from 6 on, while the job record has it from 5. On a
        // version 5 session the output therefore stays at the 0 set above.
        if (v >= 6) {
          if (ErrorNum s = r.u64(*pObjectDataStored)) return s;
        }
        // Last in the reply whatever the version: it follows 8 bytes of sizes at 5 and 16 bytes at
        // 6.
        return r.sizedRecord(osCltTrnPrv_UnframeOSJobStatisticsRecord, v, OSCLTTRN_JOB_STATISTICS_RECORD_SIZE(v),
                             OSCLTTRN_NESTED_JOB_STATISTICS, *pJobStatistics);
      },
      [&] {
        OSCLT_LOG_INFO(x.log(), "pObjectDataSize: %lu", static_cast<unsigned long>(*pObjectDataSize));
        OSCLT_LOG_INFO(x.log(), "pObjectDataStored: %lu", static_cast<unsigned long>(*pObjectDataStored));
      });
  return x.finish(__LINE__);
}
