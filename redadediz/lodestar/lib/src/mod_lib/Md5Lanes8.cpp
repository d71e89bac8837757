// Eight lanes, built with AVX2 (the caller checks the CPU first).
#include "mod_lib/Md5LanesKernel.h"

void osCltMd5Prv_HashEqual8(const uint8_t* const* p, size_t size, uint8_t* const* out) { hashEqual<8>(p, size, out); }
