// The fixture of the teamed data tests: a teamed data session on object
// "obj" of store "team", opened by the public call through one member's data
// port, over member processes seeded per test.
#pragma once

#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "TeamFixture.h"
#include "mod_command/CommandSession.h"
#include "mod_data/DataExtentInfo.h"
#include "mod_data/DataSession.h"
#include "mod_data/DataSessionPrivate.h"
#include "mod_data/DataWriteBytes.h"
#include "mod_teaming/ClientTeamingModuleData.h"
#include "mod_teaming/TeamDataRegionsPrivate.h"
#include "mod_transport/DataTransport.h"

namespace lodestar_team_test {

using lodestar_test::setString;

inline constexpr const char* kObjectUUID = "a0a1a2a3a4a5a6a7a8a9aaabacadaeaf";
inline constexpr uint8_t kOpStartObjectDataJob = 39;
inline constexpr uint8_t kOpVerifyExtent = 78;
inline constexpr uint8_t kOpGetExtentRegions = 68;

inline KeyType key(const std::string& text) {
  KeyType k{};
  setString(k, text);
  return k;
}

// Member i's copy of object "obj" in store "team", teamed over `creation`.
inline std::vector<std::string> seededObject(const std::string& creation, const std::string& fields = "",
                                      const std::string& uuid = kObjectUUID) {
  std::string text = "team/obj,uuid=" + uuid + ",creation=" + creation + ",mode=variable";
  if (!fields.empty()) text += "," + fields;
  return {"--teamed-object", text};
}

// The SHA-1 of size bytes as the hash file writes it: 40 upper-case hex digits.
inline std::string upperHexSha1(const uint8_t* data, size_t size) {
  uint8_t digest[20];
  unsigned int length = 0;
  EVP_Digest(data, size, digest, &length, EVP_sha1(), nullptr);
  char text[41];
  for (int i = 0; i < 20; ++i) std::snprintf(text + 2 * i, 3, "%02X", digest[i]);
  return text;
}

inline std::vector<std::string> fault(uint8_t opcode, const std::string& kind) {
  return {"--fault", std::to_string(opcode) + ":0:" + kind};
}

inline void append(std::vector<std::string>& to, const std::vector<std::string>& more) {
  to.insert(to.end(), more.begin(), more.end());
}

class TeamedDataTest : public TeamFixture {
 protected:
  void SetUp() override {
    TeamFixture::SetUp();
    job_ = std::make_unique<ObjectDataJobType>();
  }
  void TearDown() override {
    closeData();
    TeamFixture::TearDown();
  }

  // A teamed data session on "team"/object through member `through`'s data
  // port, by the public call; withJobId goes through the entry it wraps, to
  // see the job id the public call drops.
  ErrorNum openData(size_t through, const std::string& object = "obj", bool withJobId = false) {
    closeData();
    PublicOpen o = publicOpen(through, kTeamDataPort, "teamed-data-test", logLevel_);
    const KeyType store = key("team"), name = key(object);
    StringType reference{};
    setString(reference, "teamed-job");
    properties_ = std::make_unique<ServerPropertiesType>();
    store_ = std::make_unique<ObjectStoreType>();
    object_ = std::make_unique<ObjectType>();
    teaming_ = {};
    connection_ = {};
    if (!withJobId) {
      return osCltData_OpenTeamedObjectDataSession(&o.Descriptor, &o.Options, &o.Address, &o.Credentials, &store,
                                                   &name, &reference, &data_, &connection_, properties_.get(),
                                                   store_.get(), object_.get(), &teaming_);
    }
    jobId_ = 99;
    return osCltDataPrv_OpenObjectDataSessionInternal(&o.Descriptor, &o.Options, &o.Address, &o.Credentials, &store,
                                                      &name, &reference, &data_, &connection_, properties_.get(),
                                                      store_.get(), object_.get(), &jobId_, &teaming_, true);
  }
  ErrorNum closeData() {
    if (!data_) return 0;
    *job_ = {};
    return osCltData_CloseObjectDataSession(&data_, job_.get());
  }
  ClientDataSessionContextType* session() const {
    return static_cast<ClientDataSessionContextType*>(data_->pSessionContext);
  }
  ClientTeamingDataContextType* team() const { return session()->pTeamingDataContext; }
  const CredentialsType* credentials() const { return &session()->ClientCredentials.ClientCredentials; }

  // The bytes of the record at `offset` of `partition` in the scratch pad
  // `name` names (blank: the session's own), by the team scratch-pad read.
  ErrorNum scratchPadRead(const std::string& name, uint16_t partition, uint64_t offset, std::vector<uint8_t>& record) {
    constexpr uint32_t kReadBuffer = 64u << 10;
    constexpr size_t kHeader = 40;
    const KeyType k = key(name);
    const PartitionOffsetType at{partition, offset};
    std::vector<uint8_t> buffer(kReadBuffer);
    BufferType records{kReadBuffer, buffer.data()};
    uint32_t returned = 0;
    bool partial = false;
    const ErrorNum status =
        osCltTeamData_ScratchPadRead(team(), credentials(), &k, 1, &at, &records, &returned, &partial);
    record.clear();
    if (status == 0 && returned == 1 && records.BufferSize > kHeader)
      record.assign(buffer.begin() + kHeader, buffer.begin() + records.BufferSize);
    return status;
  }
  ErrorNum scratchPadStat(const std::string& name, uint16_t partition, PartitionStatType& out) {
    const KeyType k = key(name);
    uint16_t returned = 0;
    out = {};
    return osCltTeamData_ScratchPadStat(team(), credentials(), &k, 1, &partition, &out, &returned);
  }

  // Objects made through the teamed command interface, on every member.
  void createThroughCommands(const std::string& object, const StorageModeType& mode) {
    CommandSessionHandle command = nullptr;
    ASSERT_EQ(0, openCommandInterface(0, "team", true, &command));
    const KeyType store = key("team"), name = key(object);
    const TagListType tags{};
    const BufferType meta{};
    const ErrorNum created = osCltCmd_CreateObject(&command, &store, &name, &mode, &tags, &meta);
    osCltCmd_CloseCommandSession(&command);
    ASSERT_EQ(0, created);
  }

  // Member i's data jobs of store "team", through a session on it alone.
  std::vector<ObjectDataJobType> memberJobs(size_t i) {
    std::vector<ObjectDataJobType> jobs(4);
    ClientTeamingCmdContextType* plain = openAlone(i);
    if (!plain) return {};
    const KeyType store = key("team");
    const ObjectDataJobListFilterType filter{};
    std::vector<ObjectDataJobTeamingListConsistencyStatusType> consistency(4);
    CompoundListHandleType handle{};
    bool partial = false;
    uint32_t count = 0;
    const ErrorNum status =
        osCltTeamCmd_ListObjectDataJobs(plain, &credentials_.ClientCredentials, &store, &filter, true, 4, jobs.data(),
                                        consistency.data(), &handle, &partial, &count);
    osCltTeamCmd_CloseCommandSession(&plain);
    if (status != 0) return {};
    jobs.resize(count);
    return jobs;
  }

  // The buffer through the public low-bandwidth write in 1 MiB pieces from
  // where the session was seeked, then a flush; the first failure is returned.
  ErrorNum writeAfterSeek(const std::vector<uint8_t>& data, uint64_t* flushedSize = nullptr) {
    constexpr size_t kPiece = 1u << 20;
    ErrorNum status = 0;
    for (size_t done = 0; status == 0 && done < data.size(); done += kPiece) {
      BufferType buffer{static_cast<uint32_t>(std::min(kPiece, data.size() - done)),
                        const_cast<uint8_t*>(data.data() + done)};
      status = osCltData_WriteBytes(&data_, &buffer);
    }
    if (status != 0) return status;
    uint64_t size = 0, stored = 0;
    JobStatisticsType job{};
    ClientPipelineStatisticsType pipeline{};
    status = osCltData_Flush(&data_, &size, &stored, &job, &pipeline);
    if (flushedSize) *flushedSize = size;
    return status;
  }

  // The merged regions of [offset, offset + size) straight from the teaming layer.
  ErrorNum regions(uint64_t offset, uint64_t size, std::vector<TeamedObjectRegionType>& out, bool* partialData = nullptr) {
    out.assign(16, {});
    const ObjectExtent extent{offset, size};
    const KeyType blank{};
    bool partial = false, partialResults = false;
    ObjectExtent actual{};
    uint32_t count = 0;
    uint64_t elapsed = 0;
    const ErrorNum status = osCltTeamData_TeamedObjectGetExtentRegions(
        team(), credentials(), &extent, 16, &blank, &partial, &partialResults, &actual, &count, out.data(), &elapsed);
    out.resize(count);
    if (partialData) *partialData = partial;
    return status;
  }
  ErrorNum lookup(uint64_t offset, TeamedObjectRegionType& region) {
    const KeyType blank{};
    bool last = false;
    uint64_t elapsed = 0;
    return osCltTeamPrv_FindCachedRegionInfo(team(), credentials(), &blank, offset, &region, &last, &elapsed);
  }

  DataSessionHandle data_ = nullptr;
  std::unique_ptr<ServerPropertiesType> properties_;
  std::unique_ptr<ObjectStoreType> store_;
  std::unique_ptr<ObjectType> object_;
  std::unique_ptr<ObjectDataJobType> job_;
  ObjectDataJobTeamingType teaming_{};
  uint64_t jobId_ = 0;
  uint32_t logLevel_ = OSCLT_LOG_LEVEL_INFO;
};

}  // namespace lodestar_team_test
