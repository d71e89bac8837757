// The calls over the client's properties: this client's capabilities and
// their combination with a server's, the blackout-now switch, the allocator
// of large buffers and the bits of a server's extended capabilities. They
// build with the code that reads the server and store records, above them.
#pragma once

#include <cstddef>
#include <cstdint>

#include "mod_lib/ClientProperties.h"

// Zeroes the record and fills in this client's version and capabilities; -1100 for null.
ErrorNum osClt_GetClientProperties(ClientPropertiesType* properties);

// What this client can do with one server, optionally narrowed to one store and
// one write policy (either may be null). -1100 for a null client, server or
// result; FurtherLimits of the result are left as they are.
struct ServerCapabilitiesType;
struct ObjectStoreCapabilitiesType;
struct WritePolicyType;
ErrorNum osClt_CombineCapabilities(const ClientCapabilitiesType* client, const ServerCapabilitiesType* server,
                                   const ObjectStoreCapabilitiesType* store, const WritePolicyType* writePolicy,
                                   ClientCapabilitiesType* result);

// Blocks up to this size come from malloc, larger ones from the installed allocator.
inline constexpr size_t OSCLT_LARGE_BUFFER_THRESHOLD = 0x100000;

using osCltLargeAllocateFunction = void* (*)(size_t size);
using osCltLargeReleaseFunction = void (*)(void* pointer, size_t size);

// Set before any session exists; both must be given.
ErrorNum osClt_SetLargeBufferAllocator(osCltLargeAllocateFunction allocate, osCltLargeReleaseFunction release);
void* osCltMem_LargeMalloc(size_t size);
// Release with the size the block was allocated with.
void osCltMem_LargeFree(void* pointer, size_t size);

// Sets (set true) or clears the flag byte: -1200 when already set, -1201 when already clear.
ErrorNum osClt_SetBlackoutNow(uint8_t* flag, bool set);

// Bits 0, 1 and 2 of a server's CapabilitiesExtendedBitMask.
bool osClt_IsServerVSA(uint64_t capabilitiesExtendedBitMask);
bool osClt_IsPartnerVABFB(uint64_t capabilitiesExtendedBitMask);
bool osClt_IsVerifyBlake3Supported(uint64_t capabilitiesExtendedBitMask);
