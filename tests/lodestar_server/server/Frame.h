// Frames as the test server reads and writes them: the 32-byte header, the
// per-version checksum and the region format of compressed bodies.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "Wire.h"

namespace lodestar_test {

inline constexpr size_t kHeaderSize = 32;
inline constexpr uint8_t kFlagChecksumsOff = 0x01;
inline constexpr uint8_t kFlagCompressed = 0x02;
inline constexpr uint8_t kTypeCommand = 4;
inline constexpr uint8_t kTypeData = 5;

struct Header {
  std::array<uint8_t, 16> Checksum{};
  uint32_t FrameSize = 0, PayloadSize = 0, ExchId = 0;
  uint8_t PayId = 0, Flags = 0, Type = 0, Version = 0;
};
Header parseHeader(std::span<const uint8_t> frame);
void putHeader(Bytes& frame, const Header& h);  // writes bytes 0..31 of frame

// Runs work(i) for every i below count, spread over a few threads when
// bytes (what the work reads in all) is worth it; the first exception a
// worker throws is rethrown here once all are done.
void forEachInParallel(size_t count, size_t bytes, const std::function<void(size_t)>& work);

// Work handed to the same helpers while the caller goes on (checks of a
// payload while the rest of it arrives). finish() does here what no helper
// has started, waits for the rest and rethrows the first exception; the
// destructor drops what has not started and waits for what has.
class BackgroundWork {
 public:
  BackgroundWork();
  ~BackgroundWork();
  BackgroundWork(const BackgroundWork&) = delete;
  BackgroundWork& operator=(const BackgroundWork&) = delete;
  void post(size_t count, std::function<void(size_t)> work);  // work(0) .. work(count - 1)
  void finish();

 private:
  struct Posted;
  std::vector<std::unique_ptr<Posted>> calls_;
};

using Digest = std::array<uint8_t, 16>;
Digest md5(std::initializer_list<std::span<const uint8_t>> parts);

// The checksum a frame must carry, from its bytes as sent, the uncompressed
// body and the payload as sent. A version of 0 to 4 gives the double MD5;
// from 8 with the checksums-off flag, zeros. From version 5 the payload
// enters as one MD5 per piece of kChecksumPiece bytes: pieces holds them when
// they were worked out beforehand (as the payload arrived), one per piece.
inline constexpr size_t kChecksumPiece = 65536;
Digest frameChecksum(std::span<const uint8_t> header, std::span<const uint8_t> body, std::span<const uint8_t> payload,
                     uint8_t version, std::span<const Digest> pieces = {});

// Region format: u16 count, 17-byte region headers, stored bytes. The reader
// trusts nothing in the buffer; nullopt and a reason when it is malformed or
// would expand beyond limit.
std::optional<Bytes> decompressRegions(std::span<const uint8_t> in, size_t limit, std::string* why);
// A compressed payload restored while it arrives: once its region table is
// in, room(n) gives the n bytes it restores to (they must stay in place), and
// each region is restored on the helpers as soon as its stored bytes are in.
// outcome(), once the work is finished, says what decompressRegions would.
class RegionStream {
 public:
  RegionStream(size_t total, size_t limit, std::function<uint8_t*(size_t)> room);
  ~RegionStream();
  RegionStream(const RegionStream&) = delete;
  RegionStream& operator=(const RegionStream&) = delete;
  void received(std::span<const uint8_t> in, BackgroundWork& work);  // in: all that came so far
  size_t restored();  // how far from the start the bytes are restored
  std::optional<size_t> size() const;  // what they restore to, once the table is in
  bool outcome(std::string* why);
  std::span<const uint8_t> bytes() const { return {out_, restoredBytes_}; }  // as far as restored

 private:
  struct State;
  size_t total_, limit_;
  std::function<uint8_t*(size_t)> room_;
  std::unique_ptr<State> state_;
  uint8_t* out_ = nullptr;
  size_t posted_ = 0, restoredRegions_ = 0, restoredBytes_ = 0;
};
// How many first bytes of a compressed buffer of total bytes its region
// table takes (the count, then the headers), as far as head tells: call again
// with more head until the answer stops growing. Never more than total.
size_t regionTableBytes(std::span<const uint8_t> head, size_t total);
// Where the stored bytes begin when the table in head (all of it) is sound
// and every region raw: the buffer's bytes from there are what it restores
// to, as they lie. nullopt otherwise, for decompressRegions or a RegionStream
// to restore and judge.
std::optional<size_t> rawRegionsStart(std::span<const uint8_t> head, size_t total, size_t limit);
// One region per 256 KiB, LZO when it shrinks the region, raw otherwise.
Bytes compressRegions(std::span<const uint8_t> in);

}  // namespace lodestar_test
