// The catalog-map calls that ask a server: a path resolved leaf by leaf from a
// node, and a node's path rebuilt up to another, over a command session to
// the loopback test server whose store holds the input's nodes as they are
// (the server's model is filled directly: its records are the peer's data).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace lodestar_fuzz {

// A node object as a peer stored it: its key, space-separated tag list and
// meta bytes.
struct WalkNode {
  std::string key, tags;
  std::vector<uint8_t> meta;
};

// Input of the walk: [node count, at most 16], each node [u8 key length]
// [key][u16 tag list length][tag list][u16 meta length][meta] (lengths
// little-endian), then [u8 start id length][start id][u8 terminal id
// length][terminal id], then the path.
struct WalkInput {
  std::vector<WalkNode> nodes;
  std::string start, terminal, path;
};
bool parseWalk(const uint8_t* data, size_t size, WalkInput& out);
std::vector<uint8_t> encodeWalk(const WalkInput& in);

// Runs both walks on a store of the input's nodes; checks what they return.
void runWalk(const WalkInput& in, bool loud);

// The compound map's extent records read from a catalog object on the
// server whose data is the input's: [logical offset to look up, u64
// big-endian][logical object size, u64 big-endian][table entries, u16
// little-endian][the stored records]. Records are read into an array of
// exactly the count asked for, then looked up at three offsets.
void runExtentReads(const uint8_t* data, size_t size);

}  // namespace lodestar_fuzz
