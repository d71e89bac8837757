// Where the payload of an overlapped read reply goes: asked by the reply
// reader with the reply's slot and size before its bytes are read, so that
// they land in the buffer of the request holding the slot without a copy.
#pragma once

#include <cstdint>

// A buffer of at least payloadSize bytes that the caller keeps until the
// reply has been read, or null for the buffer the read was given. A reply
// that then fails may leave bytes in either.
typedef uint8_t* (*OverlappedPayloadPlacement)(void* pArgument, uint32_t slotNumber, uint32_t payloadSize);
