// libFuzzer entry point for the test server's record readers on their own:
// byte 0 picks the reader, byte 1 the protocol version (4 to 12), the rest is
// the record as a peer sent it. A reader must stay within the bytes it was
// given and say why it stopped when it could not read the record.
#include <cstdio>
#include <cstdlib>

#include "ServerRecordReaders.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const auto readers = lodestar_fuzz::serverRecordReaders();
  const auto& reader = readers[data[0] % readers.size()];
  const uint8_t version = uint8_t(4 + data[1] % 9);
  // An exact copy, so that a read past the end meets the sanitizer.
  const lodestar_test::Bytes record(data + 2, data + size);
  lodestar_test::WireReader in(record);
  reader.read(in, version);
  if (in.pos() > record.size() || (!in.ok() && in.error().empty())) {
    std::fprintf(stderr, "%s at version %u: position %zu of %zu\n", reader.name, version, in.pos(), record.size());
    std::abort();
  }
  return 0;
}
