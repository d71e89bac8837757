// libFuzzer entry point for the loopback test server's frame engine and
// request readers: the input is what a peer sends on one connection, frames
// back to back (the login first). A fresh server serves it (ServerSession.h),
// so every refusal, reader and handler behind the checksum is in reach.
#include "ServerSession.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  lodestar_fuzz::serveSession({data, size}, true);
  return 0;
}
