// Feeds arbitrary bytes to every record unframer at every protocol version.
// Input: selector byte, version byte, size mode byte, then the record bytes.
// Built as a libFuzzer target with clang; the unit tests replay it with
// pseudo-random inputs under the sanitizers of the normal build.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "mod_transport/CredentialsRecords.h"
#include "mod_transport/FilterRecords.h"
#include "mod_transport/ListRecords.h"
#include "mod_transport/PolicyRecords.h"
#include "mod_transport/ServerRecords.h"
#include "mod_transport/StoreRecords.h"

namespace {

// A valid context whose thresholds are above every level: nothing is written.
LogContextType* quietFuzzContext() {
  static LogContextType context = [] {
    SessionLogLevelType levels{};
    for (auto& level : levels.LogLevel) level = OSCLT_LOG_LEVEL_ERROR + 1;
    LogContextType c{};
    osCltTbl_InitTubeLogContext(&c, OSCLT_LOG_MODULE_TXC, "fuzz", 0, "fuzz", "/dev/null", &levels, 1 << 20, 0);
    return c;
  }();
  return &context;
}

template <typename Record>
void run(UnframeFunction<Record> unframe, uint8_t version, uint32_t recordSize, const uint8_t* data, size_t size) {
  // An exactly sized copy, so any read past the valid bytes is caught.
  auto buffer = std::make_unique<uint8_t[]>(size);
  if (size) std::memcpy(buffer.get(), data, size);
  auto record = std::make_unique<Record>();
  const uint8_t* cursor = buffer.get();
  const int32_t status =
      unframe(quietFuzzContext(), version, buffer.get(), &cursor, recordSize, static_cast<uint32_t>(size), record.get());
  // The cursor moves only on success, and then exactly by the record size.
  if (status == 0 ? cursor != buffer.get() + recordSize : cursor != buffer.get()) __builtin_trap();
}

}  // namespace

// The number of unframers the selector byte chooses from.
extern "C" const int lodestarRecordsFuzzUnframers = 22;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const uint8_t selector = data[0], version = data[1], sizeMode = data[2];
  data += 3;
  size -= 3;
  // Mostly the size the caller would pass for the version; sometimes a nearby wrong one.
  auto recordSize = [sizeMode](uint32_t expected) {
    return (sizeMode & 0x80) ? expected + static_cast<int8_t>(sizeMode << 1) / 2 : expected;
  };
  switch (selector % lodestarRecordsFuzzUnframers) {
    case 0: run(&osCltTrnPrv_UnframeOSDateRecord, version, recordSize(OSCLTTRN_DATE_RECORD_SIZE), data, size); break;
    case 1: run(&osCltTrnPrv_UnframeOSQuotaPolicyRecord, version, recordSize(OSCLTTRN_QUOTA_POLICY_RECORD_SIZE), data, size); break;
    case 2: run(&osCltTrnPrv_UnframeOSJobRetentionPolicyRecord, version, recordSize(OSCLTTRN_JOB_RETENTION_POLICY_RECORD_SIZE), data, size); break;
    case 3: run(&osCltTrnPrv_UnframeOSWritePolicyRecord, version, recordSize(OSCLTTRN_WRITE_POLICY_RECORD_SIZE), data, size); break;
    case 4: run(&osCltTrnPrv_UnframeOSStorageEncryptionPolicyRecord, version, recordSize(OSCLTTRN_STORAGE_ENCRYPTION_POLICY_RECORD_SIZE), data, size); break;
    case 5: run(&osCltTrnPrv_UnframeOSObjectStoreStatusRecord, version, recordSize(OSCLTTRN_STATUS_RECORD_SIZE(version)), data, size); break;
    case 6: run(&osCltTrnPrv_UnframeOSCapabilitiesRecord, version, recordSize(OSCLTTRN_STORE_CAPABILITIES_RECORD_SIZE), data, size); break;
    case 7: run(&osCltTrnPrv_UnframeOSObjectStorageModeRecord, version, recordSize(OSCLTTRN_OBJECT_STORAGE_MODE_RECORD_SIZE), data, size); break;
    case 8: run(&osCltTrnPrv_UnframeOSBlackoutWindowRecord, version, recordSize(OSCLTTRN_BLACKOUT_WINDOW_RECORD_SIZE), data, size); break;
    case 9: run(&osCltTrnPrv_UnframeOSBlackoutPolicyRecord, version, recordSize(OSCLTTRN_BLACKOUT_POLICY_RECORD_SIZE(version)), data, size); break;
    case 10: run(&osCltTrnPrv_UnframeOSThrottleWindowRecord, version, recordSize(OSCLTTRN_THROTTLE_WINDOW_RECORD_SIZE), data, size); break;
    case 11: run(&osCltTrnPrv_UnframeOSThrottlePolicyRecord, version, recordSize(OSCLTTRN_THROTTLE_POLICY_RECORD_SIZE), data, size); break;
    case 12: run(&osCltTrnPrv_UnframeOSKeyFilter, version, recordSize(OSCLTTRN_STORE_KEY_FILTER_RECORD_SIZE), data, size); break;
    case 13: run(&osCltTrnPrv_UnframeOSTagListFilter, version, recordSize(OSCLTTRN_TAG_LIST_FILTER_RECORD_SIZE), data, size); break;
    case 14: run(&osCltTrnPrv_UnframeOSObjectStoreListFilter, version, recordSize(OSCLTTRN_OBJECT_STORE_LIST_FILTER_RECORD_SIZE), data, size); break;
    case 15: run(&osCltTrnPrv_UnframeOSDatePeriodRecord, version, recordSize(OSCLTTRN_DATE_PERIOD_RECORD_SIZE), data, size); break;
    case 16: run(&osCltTrnPrv_UnframeOSAddressFilterRecord, version, recordSize(OSCLTTRN_ADDRESS_FILTER_RECORD_SIZE), data, size); break;
    case 17: run(&osCltTrnPrv_UnframeOSJobStatusFilterRecord, version, recordSize(OSCLTTRN_JOB_STATUS_FILTER_RECORD_SIZE), data, size); break;
    case 18: run(&osCltTrnPrv_UnframeOSClientCredentialsRecord, version, recordSize(OSCLTTRN_CLIENT_CREDENTIALS_RECORD_SIZE(version)), data, size); break;
    case 19: run(&osCltTrnPrv_UnframeOSObjectListFilter, version, recordSize(OSCLTTRN_OBJECT_LIST_FILTER_UNFRAMED_SIZE), data, size); break;
    case 20: run(&osCltTrnPrv_UnframeOSServerCapabilitiesRecord, version, recordSize(OSCLTTRN_SERVER_CAPABILITIES_RECORD_SIZE(version)), data, size); break;
    default: run(&osCltTrnPrv_UnframeOSServerPropertiesRecord, version, recordSize(OSCLTTRN_SERVER_PROPERTIES_RECORD_SIZE(version)), data, size); break;
  }
  return 0;
}
