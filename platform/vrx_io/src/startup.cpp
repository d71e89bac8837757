// Start-up extras the tools call: profiling, build-version checks and TLS
// teardown have nothing to do in this runtime.
#include "vrx_io.h"

extern "C" void vrx_profile_enable(int) {}
extern "C" void vrx_check_build_version(const char *) {}
extern "C" void vrx_ssl_fini(void) {}
