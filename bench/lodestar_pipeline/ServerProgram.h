// The loopback test server program as a process of its own, started on
// cores of its own when asked: a client measured against it then shares
// neither cores nor the allocator with the server, as beside a real one.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "PipelineBench.h"

namespace pipeline_bench {

class ServerProgram {
 public:
  // Starts the program on 127.0.0.1 (a port the system chooses) with args
  // besides; fails the bench when it does not come up listening.
  ServerProgram(const std::vector<std::string>& args, const Cores& cores);
  ~ServerProgram();
  ServerProgram(const ServerProgram&) = delete;
  ServerProgram& operator=(const ServerProgram&) = delete;

  uint16_t port() const { return port_; }
  pid_t pid() const { return pid_; }
  // CPU seconds (user and system) the program has used so far, all threads.
  double cpuSeconds() const;

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  uint16_t port_ = 0;
};

}  // namespace pipeline_bench
