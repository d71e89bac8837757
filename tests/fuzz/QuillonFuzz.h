// Shared parts of the archive engine's fuzz targets: the compact volume image
// the inputs and seeds carry, the page fixes that let mutated pages past
// their checksums, and the bounded read-only session every input gets.
//
// Compact image: pages one after another, each a little-endian u16 length n
// (at most 4096) and n bytes, the page being those bytes zero-padded to 4096.
// Index and header pages are mostly zeros, so a seed archive of a dozen pages
// takes a few KiB and stays below the fuzzer's input cap.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

struct archive;
struct ar_io_file;

namespace quillon_fuzz {

// An archive handle, closed and freed with its owner.
struct ArchiveFree {
  void operator()(archive* a) const;
};
using Handle = std::unique_ptr<archive, ArchiveFree>;

constexpr size_t kPage = 4096;
// Pages a volume built from one input may have: bounds the work of an input.
constexpr size_t kMaxPages = 96;
constexpr const char* kUser = "fuzz";
constexpr const char* kPassword = "fuzz-password";
// A key pair of these tests only: the seeds wrap their data key for it too,
// since the password's key derivation (100000 rounds) would cost the fuzzer
// a second an input.
extern const char* const kPrivateKey;
extern const char* const kPublicKey;

// Options of a session, the first byte of every input.
enum Option : uint8_t {
  kIgnoreCrc = 0x01,   // the engine's ignore-CRC setting
  kReseal = 0x02,      // fix every page checksum and segment checksum first
  kUnlock = 0x04,      // unlock with the known private key
  kOpenDir = 0x08,     // open through a directory (else as a single file)
  kFindGood = 0x10,    // also search for intact headers
  kOpenAt = 0x20,      // open the header at a chosen page exactly
  kWalkTrees = 0x40,   // walk the index pages of every tree level
  kUsePassword = 0x80, // unlock with the password instead (see max_kdf_work)
};

struct Session {
  uint8_t options = 0;
  uint32_t open_page = 0;  // with kOpenAt: counted back from the last page
  uint32_t tail_cut = 0;   // bytes cut off the end of the volume (a torn tail)
  // Key derivation rounds (times slots) a header may ask for before the
  // password is tried: the seeds' 100000 cost a second, so fuzzing tries it
  // only on headers mutated to ask for little.
  uint64_t max_kdf_work = 2000;
};

using Bytes = std::vector<uint8_t>;

// Every input starts with this many bytes: options, the header page for
// kOpenAt (counted back from the last page), the tail cut in 16-byte steps.
constexpr size_t kSessionPrefix = 3;
inline Session session_of(const uint8_t* prefix) {
  Session s;
  s.options = prefix[0];
  s.open_page = prefix[1];
  s.tail_cut = prefix[2] * 16u;
  return s;
}

// The scratch directory on a memory file system that a session's volume is
// written to when it is opened through a directory; the volume's file name.
const std::string& scratch_dir();
const char* scratch_name();
void write_scratch(const Bytes& volume);
Bytes read_scratch();
// The item names the sessions look up (present in seeds and absent).
std::span<const char* const> lookup_names();

// The base volumes of corpus/quillon_bases, expanded, in file name order:
// the pages and write targets number them so.
const std::vector<Bytes>& base_volumes();

// Decodes a compact image; stops at kMaxPages or at a truncated page.
Bytes expand(std::span<const uint8_t> compact);
// The compact image of a whole volume (trailing zeros of each page dropped).
Bytes compact(std::span<const uint8_t> volume);

// Page edits of the pages target: each a page number (modulo the pages),
// a little-endian u16 offset in the page (modulo the page size), a length
// byte (bits 0-6; bit 7: XOR instead of overwrite) and that many bytes.
void apply_edits(Bytes& volume, std::span<const uint8_t> edits);
// Edits that write the page's bytes over themselves: a seed of the pages
// target that leaves the volume as it is, so that the fuzzer mutates the
// real page.
Bytes edits_rewriting(const Bytes& volume, size_t page);

// Recomputes the stored-bytes checksum of every segment header page and then
// the checksum of every page that carries the page magic.
void reseal(Bytes& volume);

// Opens the volume read-only as the session says and reads it through the
// public calls, with every list and read capped.  Never fails: the engine
// may refuse the input, it must only not crash, leak or hang.
void run(const Session& session, Bytes volume);

// Counts what a readable archive shows, for the seed checks.
struct Census {
  int open_rc = 0;
  int unlock_rc = 0;
  uint32_t slices = 0;
  uint32_t items = 0;
  uint64_t bytes_read = 0;
  uint32_t tree_pages = 0;
  uint32_t table_version = 0;  // of the commit opened
  uint32_t state_version = 0;  // of its state record
  uint32_t names_found = 0;    // names looked up before the listing and found
};
Census census(const Session& session, Bytes volume);
// Opens the volume read-only as the session says (through the scratch
// directory with kOpenDir, else as a file in memory).
int open_volume(archive* a, const Session& session, const Bytes& volume);
// The volume as a file in memory, its bytes borrowed: they outlive the
// file, which its close call frees.
ar_io_file* memory_file(const Bytes& volume);
// The read session of run() on an archive already open (its options but
// those of the open); volume, when given, bounds the password's cost.
void read_archive(archive* a, const Session& session, const Bytes* volume, Census& result, bool count);

// The writing session: the volume opened for writing (rewrite or append)
// through a directory, a script of changes applied, committed, and the
// result reopened and read. Input of the write target: these options, the
// base volume number, the count of script steps, the steps (kStepBytes
// each), then page edits of the base (see apply_edits).
enum WriteOption : uint8_t {
  kWriteIgnoreCrc = 0x01,
  kWriteReseal = 0x02,
  kWriteUnlock = 0x04,
  kWriteAppend = 0x08,  // append mode (else rewrite)
  kWriteDedup = 0x10,   // dedup on from the start (else as stored)
  kWriteUpgrade = 0x20, // allow the upgrade of an older table
};
// A step: kind, name (index into the lookup names), size in 64-byte units,
// content seed. Kinds: put (create or overwrite), put at an offset,
// remove, dedup on/off (the size's low bit), commit, new slice, finish, and
// removal of the first slice (every tree is written whole after it).
constexpr size_t kStepBytes = 4;
constexpr size_t kMaxSteps = 24;
enum StepKind : uint8_t { kPut, kPutAt, kRemove, kDedup, kCommit, kSlice, kFinish, kRemoveFirst, kStepKinds };
struct WriteCensus {
  int open_rc = 0;
  uint32_t writes = 0;    // puts and removes that succeeded
  int commit_rc = -1;     // of the last commit
  int failed_rc = 0;      // of the first change or commit that failed
  Census reread;          // of the volume written, reopened read-only
};
WriteCensus write_session(uint8_t options, Bytes volume, std::span<const uint8_t> steps);
// The bytes a put step writes: the seed volumes' pattern, so that a step
// can write the bytes of a seed item again (found by their dedup entries).
Bytes step_bytes(uint32_t size, uint8_t seed);
// The tree table and state record versions the engine writes.
uint32_t current_table_version();
uint32_t current_state_version();

// Container archives: the outer archive's item named kContainerItem, of
// meta 0 type "zolt.nfs.0" (or "zolt.nimbus.0") and meta 5 producer
// kContainerProducer, holds the inner archive. Input of the container
// target: session options (kOpenAt and the tail cut not used: two zero
// bytes follow), then the outer volume's compact image.
constexpr const char* kContainerProducer = "Corvane Backup Gateway";
constexpr const char* kContainerItem = "qlf";
Census container_session(const Session& session, Bytes volume);

// The persistent page cache target: the volume's pages served from a cache
// file of the archive's name and commit, whose pages are the volume's with
// the edits applied; runs picks which eighths of the volume it holds.
// Input: session options, header page, tail cut (as the volume target),
// the base volume number, runs, then the edits of the cached pages.
Census pcache_session(const Session& session, Bytes volume, uint8_t runs, std::span<const uint8_t> edits);

// The side file session: a base volume with a file at its page cache's
// name ("<volume>.pcache"), checked as an open checks a page-cache or clone
// file (archive_mirrors_volume) and, with kSideRemoval, as the archive's
// removal checks it. Its pages of zeros are holes; hole_pages more follow
// its bytes, less the tail cut. Input of the side file target: these
// options, the base volume number, hole pages, tail cut in 16-byte steps,
// then the side file's compact image.
enum SideOption : uint8_t {
  kSideReseal = 0x01,      // fix the checksums of the side file's pages first
  kSideDataVolume = 0x02,  // checked as a data volume's: no volume to compare
  kSideRemoval = 0x04,     // then the archive removed
};
constexpr size_t kSidePrefix = 4;
struct SideCensus {
  int mirrors_rc = 0;  // 1 a mirror of the volume, 0 not
  int delete_rc = 0;
  bool removed = false;  // the volume and the side file are gone
};
SideCensus sidefile_session(uint8_t options, const Bytes& volume, Bytes side, uint32_t hole_pages, uint32_t tail_cut);

// The checks session: the volume's pages checked as they lie, unparsed
// (as a user checks a volume that may not open); the volume opened
// read-only as the session says and unlocked with the key, then validated
// (trees, segments, hashes, counts, space usage, orphans, volume objects,
// slices and the items they fail) and analyzed, its unused-extent map
// walked, the items of its last slice looked up with their links, notary
// state and extents in disk order (the sequential map), and its complete
// slices listed and exported into a new archive as a replication does.
// The checks target runs it on the pages target's inputs.
struct ChecksCensus {
  int pages_rc = -1;      // of the page check (-1 until it ran)
  int open_rc = 0;
  int unlock_rc = 0;
  int validation_rc = 0;  // of the first validation that failed
  uint32_t validations_failed = 0;
  int objects_rc = -1;    // of the volume objects' check (-1 until it ran)
  int analyze_rc = -1;    // (-1 until it ran)
  uint32_t problems = 0;  // the analysis found
  uint32_t corrupted = 0;    // items the slice validation names
  uint32_t unused = 0;       // unused-map extents
  uint32_t links = 0;        // names the link map gives the items
  uint32_t notarized = 0;    // items of completed notary trees, proofs read
  uint32_t notary_open = 0;  // items of the open tree, proofs read
  uint32_t seq_extents = 0;  // extents the sequential map gave
  uint32_t exported = 0;     // slices exported
  int export_rc = 0;         // of the export that stopped
};
ChecksCensus checks_session(const Session& session, Bytes volume);

}  // namespace quillon_fuzz
