// A loopback test server holding store "store" and object "object", and a
// data session of the teaming layer on it with a job started: what the
// pipelines run on end to end. The server keeps no frame journal, so that
// only the wire and the stores are measured.
#pragma once

#include <cstdint>
#include <memory>

#include "PipelineBench.h"
#include "TestServer.h"
#include "mod_stats/ClientStats.h"
#include "mod_teaming/ClientTeamingModuleData.h"

namespace pipeline_bench {

// What travels on the wire besides the records: frame checksums both ways,
// and (from the client) compressed frames.
struct WireOptions {
  bool Checksums = true;
  bool Compression = true;
};

class TeamServerSession {
 public:
  // Seeds the object with seed (may be empty), opens the session and starts the job.
  TeamServerSession(uint32_t threadCount, WireOptions wire, const Bytes& seed);
  // The same on the test server program listening on 127.0.0.1:port with its
  // default credentials and store "store" holding object "object" (the
  // program's --checksums-off as wire says); server() is not available.
  TeamServerSession(uint32_t threadCount, WireOptions wire, uint16_t port);
  ~TeamServerSession();
  TeamServerSession(const TeamServerSession&) = delete;
  TeamServerSession& operator=(const TeamServerSession&) = delete;

  ClientTeamingDataContextType* data() { return data_; }
  CredentialsType* credentials() { return &call_; }
  SessionOptionsType* options() { return &options_; }
  LogContextType* log() { return &log_; }
  lodestar_test::TestServer& server() { return *server_; }
  // The data transport's frame totals so far (checksums, compression, send, receive).
  TransportStatisticsType transportStatistics() const;

 private:
  void open(uint32_t threadCount, WireOptions wire, uint16_t port);

  LogContextType log_{};
  SessionOptionsType options_{};
  CredentialsInternalType credentials_{};
  CredentialsType call_{};
  std::unique_ptr<lodestar_test::TestServer> server_;
  ClientStatsContext* statistics_ = nullptr;
  int32_t transportErrors_[OSCLT_MAXIMUM_TEAM_MEMBERS] = {};
  TeamMemberConnectionStatusType connection_{};
  ClientTeamingDataContextType* data_ = nullptr;
};

}  // namespace pipeline_bench
