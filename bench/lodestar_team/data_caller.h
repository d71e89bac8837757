// The caller of the benches that open data sessions on teams of test server
// programs through the public data interface: an error-only session log in a
// file removed at the end, the options and the test server's credentials,
// and the object "obj" of the store "team" opened through one member's data
// port, teamed or on that member alone.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>

#include "PipelineBench.h"
#include "TeamHarness.h"
#include "TestServer.h"
#include "team_bench.h"
#include "mod_data/DataSession.h"

namespace member_bench {

using team_bench::setString;

// Fills one set of log, option and credential structures in the constructor and passes their
// addresses to each open, so one object serves many sessions in turn. The handle from open()
// belongs to the caller, who has to pass it to close(); the destructor removes the log file and
// closes no session. Each open writes its results over those of the one before. A failed open or
// close ends the bench through fail().
struct DataCaller {
  DataCaller(uint32_t threadCount, uint32_t pollTimeoutMilliseconds) {
    // mkstemp replaces the X's in place, so the name lives in a writable array and logPath is
    // taken only after the call. The descriptor is closed at once because the session log is given
    // the file by name.
    char path[] = "/tmp/bench-lodestar-team-data-XXXXXX";
    const int fd = mkstemp(path);
    if (fd >= 0) ::close(fd);
    logPath = path;
    setString(descriptor.SessionLogId, "bench");
    for (auto& level : descriptor.SessionLogLevel.LogLevel) level = OSCLT_LOG_LEVEL_ERROR;
    setString(descriptor.LogFile, logPath);
    descriptor.MaxLogFileSize = 1 << 20;
    options.MinProtocolVersion = 4;
    options.MaxProtocolVersion = 12;
    options.ThreadCount = threadCount;
    options.SocketPollTimeoutMilliseconds = pollTimeoutMilliseconds;
    options.TeamMemberUTCSpreadThresholdSeconds = 5;
    const lodestar_test::ServerConfig config;
    setString(credentials.VendorString, config.Vendor);
    setString(credentials.ProductVersionString, "1.0");
    setString(credentials.IdentifierString, config.Identifier);
    setString(credentials.PasswordString, config.Password);
  }
  ~DataCaller() { unlink(logPath.c_str()); }
  // A copy would unlink the log file while the other object's sessions still use it.
  DataCaller(const DataCaller&) = delete;
  DataCaller& operator=(const DataCaller&) = delete;

  DataSessionHandle open(const std::string& through, bool teamed) {
    AddressPortType address{};
    setString(address.Address, through);
    // Members differ by address and share this one data port, so the caller names a member by its
    // address alone.
    address.PortNumber = lodestar_team_test::kTeamDataPort;
    KeyType store{}, object{};
    setString(store, "team");
    setString(object, "obj");
    StringType reference{};
    setString(reference, "bench");
    DataSessionHandle session = nullptr;
    TeamMemberConnectionStatusType connection{};
    ObjectDataJobTeamingType teaming{};
    uint64_t jobId = 0;
    // The two calls differ in what they report: the teamed one fills connection and teaming, the
    // plain one jobId. Those are locals dropped on return, while the properties, store and object
    // land in the members in both cases.
    const ErrorNum status =
        teamed ? osCltData_OpenTeamedObjectDataSession(&descriptor, &options, &address, &credentials, &store, &object,
                                                       &reference, &session, &connection, properties.get(),
                                                       objectStore.get(), objectRecord.get(), &teaming)
               : osCltData_OpenObjectDataSession(&descriptor, &options, &address, &credentials, &store, &object,
                                                 &reference, &session, properties.get(), objectStore.get(),
                                                 objectRecord.get(), &jobId);
    if (status != 0) {
      // Printed first because fail() does not return; the return below is reached only with status
      // 0.
      std::fprintf(stderr, "open through %s: %d (%s)\n", through.c_str(), status, osClt_ErrorNumToString(status));
      pipeline_bench::fail("open");
    }
    return session;
  }
  void close(DataSessionHandle& session) {
    if (osCltData_CloseObjectDataSession(&session, job.get()) != 0) pipeline_bench::fail("close");
  }

  std::string logPath;
  SessionLogDescriptorType descriptor{};
  SessionOptionsType options{};
  CredentialsType credentials{};
  // make_unique value-initializes, so these start out zeroed like the {} members above. They are
  // not cleared between sessions.
  std::unique_ptr<ServerPropertiesType> properties = std::make_unique<ServerPropertiesType>();
  std::unique_ptr<ObjectStoreType> objectStore = std::make_unique<ObjectStoreType>();
  std::unique_ptr<ObjectType> objectRecord = std::make_unique<ObjectType>();
  std::unique_ptr<ObjectDataJobType> job = std::make_unique<ObjectDataJobType>();
};

}  // namespace member_bench
