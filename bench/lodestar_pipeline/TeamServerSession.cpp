/*
 * Takes a benchmark from nothing to a data session with a started job within one constructor call.
 * One constructor builds a test server inside the process and fills its store first, the other
 * expects a server already listening on a port; both then go through open(), which prepares
 * options and credentials, opens the session and starts the job. Any failure ends the process
 * through fail(), so a constructed object holds a usable session. The destructor undoes the steps
 * in reverse.
 */
#include "TeamServerSession.h"

#include <cstring>
#include <string>

#include "mod_lib/PasswordHash.h"
#include "mod_teaming/ClientTeamingTypes.h"
#include "mod_transport/DataTransport.h"

namespace pipeline_bench {

namespace {

// Works for any struct with StringSize and an in-place String array. The text must fit in that
// array; clearing the struct first leaves zeros behind a shorter text.
template <typename S>
void setString(S& s, const std::string& text) {
  std::memset(&s, 0, sizeof s);
  s.StringSize = static_cast<uint32_t>(text.size());
  std::memcpy(s.String, text.data(), text.size());
}

}  // namespace

TeamServerSession::TeamServerSession(uint32_t threadCount, WireOptions wire, const Bytes& seed)
    : log_(makeLog(OSCLT_LOG_MODULE_TMD, "bench")) {
  lodestar_test::ServerConfig config;
  // Has to match the version set in open(), which offers 12 and nothing else.
  config.MinVersion = config.MaxVersion = 12;
  config.ReplyChecksumsOff = !wire.Checksums;
  config.JournalFrames = 1;
  config.JournalBytes = 4096;
  // Room for the storage backend's 20 MiB sections of incompressible chunks.
  config.Properties.Capabilities.MaximumLowBandwidthDataBufferSize = 48u << 20;
  server_ = std::make_unique<lodestar_test::TestServer>(config);
  server_->start();
  if (server_->model().createStore("store") != 0) fail("create store");
  lodestar_test::StoredObject object;
  object.Key = "object";
  if (server_->model().createObject("store", object) != 0) fail("create object");
  if (!seed.empty()) {
    const uint64_t id = server_->model().object("store", "object")->Id;
    // The seed goes straight into the server's data model under the object's id, so it never
    // crosses the wire.
    server_->dataModel().withObject("store", id, [&](lodestar_test::StoreData&, lodestar_test::ObjectData& o) {
      o.Data.write(0, seed);
    });
  }
  open(threadCount, wire, server_->port());
}

TeamServerSession::TeamServerSession(uint32_t threadCount, WireOptions wire, uint16_t port)
    : log_(makeLog(OSCLT_LOG_MODULE_TMD, "bench")) {
  open(threadCount, wire, port);
}

void TeamServerSession::open(uint32_t threadCount, WireOptions wire, uint16_t port) {
  // Used only for its default vendor, identifier and password, which the in-process server keeps
  // as well because its constructor leaves them unchanged.
  const lodestar_test::ServerConfig config;
  options_.MinProtocolVersion = options_.MaxProtocolVersion = 12;
  options_.ThreadCount = threadCount;
  options_.SocketPollTimeoutMilliseconds = 30000;
  // WireOptions says what is on and the session options what is off, hence the negations here and
  // on the next line.
  options_.PayloadChecksumsDisabled = !wire.Checksums;
  options_.BodyPayloadCompressionDisabled = !wire.Compression;
  setString(credentials_.ClientCredentials.VendorString, config.Vendor);
  setString(credentials_.ClientCredentials.ProductVersionString, "1.0");
  setString(credentials_.ClientCredentials.IdentifierString, config.Identifier);
  StringType& password = credentials_.ClientCredentials.PasswordString;
  setString(password, config.Password);
  // The password is hashed in place, with the identifier as further input. call_ is copied only
  // afterwards, so credentials() hands out the hashed form, while ClearPassword keeps the plain
  // text.
  if (osCltCrypt_HashPasswordString(&log_, static_cast<uint32_t>(config.Identifier.size()), config.Identifier.c_str(),
                                    &password.StringSize, password.String) != 0)
    fail("password hash");
  setString(credentials_.ClearPassword, config.Password);
  call_ = credentials_.ClientCredentials;
  if (osCltStats_InitStats(&log_, &statistics_) != 0) fail("statistics");

  AddressPortType address{};
  setString(address.Address, "127.0.0.1");
  address.PortNumber = port;
  KeyType store{}, objectKey{};
  setString(store, "store");
  setString(objectKey, "object");
  // Any nonzero result is an error; its number is printed here because fail() takes only a fixed
  // text.
  if (const ErrorNum s = osCltTeamData_OpenDataSession(&log_, &address, &credentials_, &store, &objectKey, false,
                                                       &options_, statistics_, transportErrors_, &connection_, &data_)) {
    std::fprintf(stderr, "open data session: %d\n", s);
    fail("open data session");
  }
  StringType reference{};
  setString(reference, "bench");
  // The job start fills these records, but nothing reads them afterwards and they are freed when
  // open() returns.
  auto properties = std::make_unique<ServerPropertiesType>();
  auto storeRecord = std::make_unique<ObjectStoreType>();
  auto objectRecord = std::make_unique<ObjectType>();
  uint64_t flushFrequency = 0, jobId = 0;
  ObjectDataJobTeamingType teaming{};
  if (const ErrorNum s =
          osCltTeamData_StartObjectDataJob(data_, &call_, &store, &objectKey, &reference, properties.get(),
                                           storeRecord.get(), objectRecord.get(), &flushFrequency, &jobId, &teaming)) {
    std::fprintf(stderr, "start job: %d\n", s);
    fail("start job");
  }
}

TeamServerSession::~TeamServerSession() {
  // The session closes while the server can still answer, and the statistics and log it was opened
  // with go after it. server_ is null when the session runs on a separate server program, which is
  // left running.
  if (data_) osCltTeamData_CloseDataSession(&data_);
  if (server_) server_->stop();
  if (statistics_) osCltStats_FreeStats(&statistics_);
  osCltTbl_CleanTubeLogContext(&log_);
}

TransportStatisticsType TeamServerSession::transportStatistics() const {
  TransportStatisticsType totals{};
  // Reads the first transport only, and a session without one ends the bench. The totals run from
  // the start of the session, so the cost of one stretch is the difference between two readings.
  if (!data_ || !data_->Transports[0] || osCltTrnData_GetTransportStatistics(data_->Transports[0], &totals) != 0)
    fail("transport statistics");
  return totals;
}

}  // namespace pipeline_bench
