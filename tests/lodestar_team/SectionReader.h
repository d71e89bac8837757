// Reads an object through the public data interface, as a copying program
// does: by section reads (each section's manifest, then all its chunks) or
// by high-bandwidth byte reads. The bytes go to a sink in object order.
// Shared by team_copy, the teamed read tests and the benchmarks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "SectionWriter.h"
#include "mod_data/DataSession.h"

namespace lodestar_team_copy {

// Takes the bytes of [offset, offset + size); false stops the read.
using Sink = std::function<bool(uint64_t offset, const uint8_t* data, size_t size)>;

// Reads size bytes from offset in sections of nominal bytes, up to two
// manifests fetched ahead of their chunks.
WriteResult readSections(DataSessionHandle* session, uint64_t offset, uint64_t size, uint32_t nominal,
                         const Sink& sink);
// Reads size bytes from offset by the byte reads, in buffers of buffer
// bytes; lowBandwidth asks for the low-bandwidth mode instead.
WriteResult readBytes(DataSessionHandle* session, uint64_t offset, uint64_t size, uint32_t buffer, bool lowBandwidth,
                      const Sink& sink);

}  // namespace lodestar_team_copy
