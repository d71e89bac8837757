/*
 * Binds record readers to a version-dependent size and, where there is a writer, to a sample made
 * by it, so that the fuzz target and the seed generator can treat different records alike. The
 * target calls only the read function, on bytes of any length. The generator makes a seed from the
 * sample, or from zeros where that function is empty, and checks that its length equals the size
 * given for the version.
 */
#include "ServerRecordReaders.h"

#include "DataRecords.h"
#include "JobRecords.h"
#include "Records.h"

namespace lodestar_fuzz {

using namespace lodestar_test;

namespace {

// The record type is deduced from the writer's signature, so an entry that passes no value gets a
// default-constructed record.
template <typename T>
std::function<Bytes(uint8_t)> written(void (*write)(Bytes&, const T&, uint8_t), T value = {}) {
  // Captures by copy: the value passed in may be a temporary, while the function lives on in the
  // static table.
  return [=](uint8_t v) {
    Bytes out;
    write(out, value, v);
    return out;
  };
}
// For writers whose layout ignores the version; the returned function still takes one, to fit the
// sample field.
template <typename T>
std::function<Bytes(uint8_t)> written(void (*write)(Bytes&, const T&), T value = {}) {
  return [=](uint8_t) {
    Bytes out;
    write(out, value);
    return out;
  };
}
// Turns a constant into the plain function pointer the size field needs. As the size never
// changes, the generator makes one seed for such a record, at version 4.
template <uint32_t N>
uint32_t fixed(uint8_t) {
  return N;
}

Credentials sampleCredentials() { return {"vendor", "1.0", "client", "0123456789ABCDEF", ""}; }

ClientPermissions samplePermissions() {
  ClientPermissions p;
  p.ClientIdentifier = "client";
  p.Description = "backup host";
  p.CanCreateObjectStores = true;
  return p;
}

}  // namespace

// An entry's position is part of the seed format: byte 0 is the index, taken modulo the table's
// length by the fuzz target. With 15 entries, 5 and 20 both pick list-handle, so inserting or
// reordering entries redirects existing seeds.
std::span<const ServerRecordReader> serverRecordReaders() {
  // Static, because the returned span only refers to the entries.
  static const ServerRecordReader table[] = {
      {"credentials", [](WireReader& r, uint8_t v) { readCredentialsSecureMode(r, v); },
       written(writeCredentialsSecureMode, sampleCredentials()), credentialsSecureModeSize},
      {"blackout-policy", [](WireReader& r, uint8_t v) { readBlackoutPolicy(r, v); }, written(writeBlackoutPolicy),
       blackoutPolicySize},
      {"throttle-policy", [](WireReader& r, uint8_t) { readThrottlePolicy(r); }, written(writeThrottlePolicy),
       fixed<kThrottlePolicyRecordSize>},
      {"object-list-filter", [](WireReader& r, uint8_t v) { readObjectListFilter(r, v); },
       written(writeObjectListFilter), objectListFilterSize},
      {"client-credentials-filter", [](WireReader& r, uint8_t v) { readClientCredentialsFilter(r, v); }, {},
       clientCredentialsFilterSize},
      {"list-handle", [](WireReader& r, uint8_t v) { readListHandle(r, v); }, written(writeListHandle),
       listHandleSize},
      {"storage-mode", [](WireReader& r, uint8_t) { readStorageMode(r); }, written(writeStorageMode),
       fixed<kStorageModeRecordSize>},
      {"object-teaming", [](WireReader& r, uint8_t) { readObjectTeaming(r); }, written(writeObjectTeaming),
       fixed<kObjectTeamingRecordSize>},
      {"teaming-policy", [](WireReader& r, uint8_t) { readTeamingPolicy(r); }, written(writeTeamingPolicy),
       fixed<kTeamingPolicyRecordSize>},
      {"object-store-teaming", [](WireReader& r, uint8_t) { readObjectStoreTeaming(r); },
       written(writeObjectStoreTeaming), fixed<kObjectStoreTeamingRecordSize>},
      {"client-permissions", [](WireReader& r, uint8_t) { readClientPermissions(r); },
       written(writeClientPermissions, samplePermissions()), fixed<kClientPermissionsRecordSize>},
      {"data-job-teaming", [](WireReader& r, uint8_t) { readObjectDataJobTeaming(r); },
       written(writeObjectDataJobTeaming), fixed<kObjectDataJobTeamingRecordSize>},
      {"data-job-list-filter", [](WireReader& r, uint8_t v) { readObjectDataJobListFilter(r, v); }, {},
       objectDataJobListFilterSize},
      {"copy-job-list-filter", [](WireReader& r, uint8_t v) { readObjectCopyJobListFilter(r, v); }, {},
       objectCopyJobListFilterSize},
      {"client-pipeline-statistics", [](WireReader& r, uint8_t v) { readClientPipelineStatistics(r, v); },
       [](uint8_t v) {
         // Written out by hand since this writer takes no record value, which neither overload of
         // written accepts.
         Bytes out;
         writeBlankClientPipelineStatistics(out, v);
         return out;
       },
       clientPipelineStatisticsSize},
  };
  return table;
}

}  // namespace lodestar_fuzz
