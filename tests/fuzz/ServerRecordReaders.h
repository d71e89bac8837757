// The test server's record readers in one table, for their fuzz target and
// its seed generator: each reads one record from a peer's bytes at a version.
#pragma once

#include <cstdint>
#include <functional>
#include <span>

#include "Wire.h"

namespace lodestar_fuzz {

struct ServerRecordReader {
  const char* name;
  std::function<void(lodestar_test::WireReader&, uint8_t version)> read;
  // A sound record as a client sends it at the version; empty where the
  // server has no writer (the seed then starts from zeros of the size).
  std::function<lodestar_test::Bytes(uint8_t version)> sample;
  uint32_t (*size)(uint8_t version);
};

std::span<const ServerRecordReader> serverRecordReaders();

}  // namespace lodestar_fuzz
