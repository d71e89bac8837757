// Shared by the Fibre Channel library tests: a simulator with a captured
// library log, and helpers to make connected sockets.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "SimTarget.h"
#include "lofc/LofcInternal.h"
#include "lofc/lodestar.h"

namespace lofc_sim {

// Every library line of sockets made with logContext(), kept for the test.
class CapturedLog {
 public:
  CapturedLog();
  ~CapturedLog();
  void* context() { return this; }
  bool contains(const std::string& fragment) const;
  std::vector<std::string> lines() const;
};

class SimTest : public ::testing::Test {
 protected:
  SimTest() { lofc_set_port_seed(1); }
  // A device serving identifier with one instance.
  Device& addPort(const std::string& name, uint64_t wwnn, uint64_t wwpn, const std::string& identifier,
                  uint8_t lodn = 0);
  lodsock* socket(int level = 4) { return lodestar_socket(2, 1, 0, log.context(), level); }
  // A socket connected to identifier; the test fails when it is not.
  lodsock* connected(const std::string& identifier, uint32_t options = 0);

  Simulator sim;
  CapturedLog log;
};

std::vector<uint8_t> pattern(size_t size, uint32_t seed);

}  // namespace lofc_sim
