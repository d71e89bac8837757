/*
 * Calls the client transport's operations with small fixed requests so that their handling of a
 * server's reply can be run, and packs and unpacks the bytes of such replies. Each function in
 * kOperations builds its arguments locally, makes one transport call on the session's command or
 * data context and hands back the status; the values read from the reply are dropped. A caller
 * takes an entry from replyOperations, gets a protocol version from replyVersion, brings the
 * context to the entry's state and then calls run. Apart from the session the functions share
 * nothing, so what carries over between calls lives in the transport context.
 */
#include "ReplyOperations.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <vector>

namespace lodestar_fuzz {
namespace {

// Arrays and buffers of exactly the size the caller declares, so that a
// reader that writes past them is caught.
template <typename T>
std::vector<T> array(const ReplySession& s) {
  // The records are value-initialized and sit in one heap block, so Room 3 gives three of them
  // with nothing spare behind. Callers pass the same Room to the transport as the capacity, and
  // the two must stay equal: a larger capacity would announce space that does not exist.
  return std::vector<T>(s.Room);
}

// Byte buffers grow with Room in steps of 512: Room 1 gives 512 bytes, Room 3 gives 1536 and Room
// 7 gives 3584.
uint32_t bytesRoom(const ReplySession& s) { return 512u * s.Room; }

// Fills any type with a String array and a StringSize, which is why keys and plain strings share
// it. The length is not checked against the array, so text must fit; the callers pass short
// literals and the version constant.
template <typename S>
void setText(S& s, const char* text) {
  // The size leaves out the terminator, and none is copied: "store" gives StringSize 5 and five
  // bytes. Bytes after the text keep what they held, which is zero for the value-initialized
  // objects used here.
  s.StringSize = static_cast<uint32_t>(std::strlen(text));
  std::memcpy(s.String, text, s.StringSize);
}

// Returns the key by value, so callers keep it in a local that lives through the transport call it
// is passed to by address.
KeyType key(const char* text) {
  KeyType k{};
  setText(k, text);
  return k;
}

// The three results the paged list calls write through pointers. A fresh one per call means every
// listing begins with a value-initialized handle, as a first page, and never continues an earlier
// one.
struct Listed {
  ListHandleType handle{};
  bool partial = false;
  uint32_t count = 0;
};

// ---- Command session.

ErrorNum cmdLogin(const ReplySession& s) { return osCltTrnCmdPrv_ServerLogin(s.Command); }

// Sends the client's own version string as the software name. The properties record goes on the
// heap through make_unique, which also value-initializes it, so fields the reply leaves untouched
// have a defined value.
ErrorNum cmdServerProperties(const ReplySession& s) {
  StringType software{};
  setText(software, OSCLTTRN_CLIENT_SOFTWARE_VERSION);
  auto properties = std::make_unique<ServerPropertiesType>();
  return osCltTrnCmd_GetServerProperties(s.Command, s.Credentials, &software, 0, properties.get());
}

// Unlike the other listings this one has two outputs limited separately: the object array by Room
// entries, and one metadata buffer of 512 * Room bytes that serves the whole page. A reply can
// therefore run out of either one first.
ErrorNum cmdListObjects(const ReplySession& s) {
  const KeyType store = key("store");
  ObjectListFilterType filter{};
  auto objects = array<ObjectType>(s);
  std::vector<uint8_t> meta(bytesRoom(s));
  BufferType metaBuffer{static_cast<uint32_t>(meta.size()), meta.data()};
  Listed l;
  // The lowest bit of Room also drives the first flag, so both of its values are reached without
  // another input byte: Room 3 passes true, Room 4 passes false. The vectors must outlive this
  // call, since only their addresses are handed over.
  return osCltTrnCmd_ListObjects(s.Command, s.Credentials, &store, &filter, (s.Room & 1) != 0, false, s.Room,
                                 objects.data(), &metaBuffer, &l.handle, &l.partial, &l.count);
}

// The count operations have no array to fill, so Room has no effect on them; the reply ends in a
// single 64-bit number.
ErrorNum cmdListObjectsCount(const ReplySession& s) {
  const KeyType store = key("store");
  ObjectListFilterType filter{};
  uint64_t count = 0;
  return osCltTrnCmd_ListObjectsCount(s.Command, s.Credentials, &store, &filter, &count);
}

// Two parallel arrays receive the page. Only one capacity is passed for both, so they must be
// given the same length.
ErrorNum cmdListObjectStores(const ReplySession& s) {
  ObjectStoreListFilterType filter{};
  auto stores = array<ObjectStoreType>(s);
  auto properties = array<ObjectStoreProperties>(s);
  Listed l;
  return osCltTrnCmd_ListObjectStores(s.Command, s.Credentials, &filter, s.Room, stores.data(), properties.data(),
                                      &l.handle, &l.partial, &l.count);
}

ErrorNum cmdListDataJobs(const ReplySession& s) {
  const KeyType store = key("store");
  ObjectDataJobListFilterType filter{};
  auto jobs = array<ObjectDataJobType>(s);
  Listed l;
  return osCltTrnCmd_ListObjectDataJobs(s.Command, s.Credentials, &store, &filter, 0, s.Room, jobs.data(), &l.handle,
                                        &l.partial, &l.count);
}

ErrorNum cmdListDataJobsCount(const ReplySession& s) {
  const KeyType store = key("store");
  ObjectDataJobListFilterType filter{};
  uint64_t count = 0;
  return osCltTrnCmd_ListObjectDataJobsCount(s.Command, s.Credentials, &store, &filter, &count);
}

// Takes one more output than the destination listing below, the wait value, so the two calls are
// not interchangeable although their filter and job types match.
ErrorNum cmdListOriginCopyJobs(const ReplySession& s) {
  const KeyType store = key("store");
  ObjectCopyJobListFilterType filter{};
  auto jobs = array<ObjectCopyJobType>(s);
  Listed l;
  uint32_t wait = 0;
  return osCltTrnCmd_ListOriginObjectCopyJobs(s.Command, s.Credentials, &store, &filter, false, s.Room, jobs.data(),
                                              &l.handle, &l.partial, &l.count, &wait);
}

ErrorNum cmdListDestinationCopyJobs(const ReplySession& s) {
  const KeyType store = key("store");
  ObjectCopyJobListFilterType filter{};
  auto jobs = array<ObjectCopyJobType>(s);
  Listed l;
  return osCltTrnCmd_ListDestinationObjectCopyJobs(s.Command, s.Credentials, &store, &filter, false, s.Room,
                                                   jobs.data(), &l.handle, &l.partial, &l.count);
}

ErrorNum cmdListOriginCopyJobsCount(const ReplySession& s) {
  const KeyType store = key("store");
  ObjectCopyJobListFilterType filter{};
  uint64_t count = 0;
  return osCltTrnCmd_ListOriginObjectCopyJobsCount(s.Command, s.Credentials, &store, &filter, &count);
}

ErrorNum cmdListClientPermissions(const ReplySession& s) {
  auto permissions = array<ClientPermissionsType>(s);
  Listed l;
  return osCltTrnCmd_ListClientPermissions(s.Command, s.Credentials, s.Room, permissions.data(), &l.handle, &l.partial,
                                           &l.count);
}

// The page is an array of StringType, filled with identifiers, and not of the permission records
// that the client listing above uses.
ErrorNum cmdListStoreClients(const ReplySession& s) {
  const KeyType store = key("store");
  auto identifiers = array<StringType>(s);
  Listed l;
  return osCltTrnCmd_ListObjectStoreClientPermissions(s.Command, s.Credentials, &store, s.Room, identifiers.data(),
                                                      &l.handle, &l.partial, &l.count);
}

ErrorNum cmdTeamedUuid(const ReplySession& s) {
  TeamingUUIDType uuid{};
  return osCltTrnCmd_TeamedGetUUID(s.Command, s.Credentials, &uuid);
}

ErrorNum cmdTeamedPolicy(const ReplySession& s) {
  TeamingPolicyType policy{};
  return osCltTrnCmd_TeamedGetDefaultTeamingPolicy(s.Command, s.Credentials, &policy);
}

// The literal 1 is the number of UUIDs behind &uuid, a single local. Raising it without turning
// uuid into an array would let the call read past it.
ErrorNum cmdTeamedModeSession(const ReplySession& s) {
  const KeyType store = key("store");
  TeamingUUIDType uuid{};
  ObjectStoreType result{};
  return osCltTrnCmd_TeamedModeSession(s.Command, s.Credentials, &store, 1, &uuid, &result);
}

// ---- Data session.

ErrorNum dataLogin(const ReplySession& s) { return osCltTrnDataPrv_ServerLogin(s.Data); }

ErrorNum dataServerProperties(const ReplySession& s) {
  StringType software{};
  setText(software, OSCLTTRN_CLIENT_SOFTWARE_VERSION);
  auto properties = std::make_unique<ServerPropertiesType>();
  return osCltTrnData_GetServerProperties(s.Data, s.Credentials, &software, properties.get());
}

// The call with the most outputs: server properties, store, object, flush frequency, hash policy
// and job id all come from one reply. The three large records are held by unique_ptr, so they are
// freed on return whatever the status is.
ErrorNum dataStartJob(const ReplySession& s) {
  const KeyType store = key("store"), object = key("object");
  StringType reference{};
  setText(reference, "job");
  ObjectDataJobTeamingType teaming{};
  auto properties = std::make_unique<ServerPropertiesType>();
  auto storeRecord = std::make_unique<ObjectStoreType>();
  auto objectRecord = std::make_unique<ObjectType>();
  uint64_t flushFrequency = 0, jobId = 0;
  KeyHashPolicyType hashPolicy{};
  return osCltTrnData_StartObjectDataJob(s.Data, s.Credentials, &store, &object, &reference, &teaming, properties.get(),
                                         storeRecord.get(), objectRecord.get(), &flushFrequency, &hashPolicy, &jobId);
}

ErrorNum dataFinishJob(const ReplySession& s) {
  ClientPipelineStatisticsType statistics{};
  auto job = std::make_unique<ObjectDataJobType>();
  return osCltTrnData_FinishObjectDataJob(s.Data, s.Credentials, &statistics, job.get());
}

// The offsets and sizes in the request are zero, and size and stored are outputs that start at
// zero too.
ErrorNum dataFlush(const ReplySession& s) {
  ClientPipelineStatisticsType statistics{};
  uint64_t size = 0, stored = 0;
  auto job = std::make_unique<JobStatisticsType>();
  return osCltTrnData_ObjectFlush(s.Data, s.Credentials, 0, &statistics, 0, 0, &size, &stored, job.get());
}

// Asks for a range of 1u << 20 bytes, 1 MiB, and passes Room where other operations pass a
// capacity. The four outputs are plain numbers, so no buffer depends on Room here.
ErrorNum dataSeekToReadSections(const ReplySession& s) {
  uint32_t section = 0, manifest = 0, chunk = 0;
  uint16_t overlap = 0;
  return osCltTrnData_ObjectSeekToReadSections(s.Data, s.Credentials, 0, 0, 1u << 20, 1u << 16, 1u << 20, s.Room,
                                               &section, &manifest, &chunk, &overlap);
}

// Sent as the transaction id by the section operations and used again as payId in their
// kOperations rows. Both uses must hold the same number, because these replies echo the id of the
// request; a differing row would describe a reply to some other transaction.
constexpr uint8_t kTransaction = 3;

// The descriptor gives the full size of the vector as its room, 1024 bytes for Room 2, and the
// same object takes the reply's payload. The transaction id that comes back lands in its own
// variable, apart from the constant that was sent.
ErrorNum dataSectionManifest(const ReplySession& s) {
  std::vector<uint8_t> manifest(bytesRoom(s));
  BufferType payload{static_cast<uint32_t>(manifest.size()), manifest.data()};
  uint8_t transaction = 0, version = 0, partial = 0;
  uint32_t actual = 0, chunks = 0;
  return osCltTrnData_ObjectGetSectionManifest(s.Data, s.Credentials, kTransaction, 0, 1u << 20, 0, &transaction,
                                               &actual, &chunks, &version, &partial, &payload);
}

// Has a buffer in each direction: a fixed, zero-filled request of 22 bytes and a payload buffer
// that follows Room. The request's length is passed twice, in the descriptor and as an argument,
// and both are taken from unmatched.size() so that they cannot drift apart.
ErrorNum dataSectionChunks(const ReplySession& s) {
  std::array<uint8_t, 22> unmatched{};
  const BufferType request{static_cast<uint32_t>(unmatched.size()), unmatched.data()};
  std::vector<uint8_t> data(bytesRoom(s));
  BufferType payload{static_cast<uint32_t>(data.size()), data.data()};
  uint8_t transaction = 0, version = 0;
  uint32_t returned = 0;
  return osCltTrnData_ObjectGetSectionChunks(s.Data, s.Credentials, kTransaction, 0, 1u << 20, 1, 1, 0, &request,
                                             static_cast<uint32_t>(unmatched.size()), &transaction, &returned, &version,
                                             &payload);
}

// The capacity is given both in the descriptor and as the last argument, from the same vector.
// dataOverlappedResponse below differs in this.
ErrorNum dataReadBytes(const ReplySession& s) {
  std::vector<uint8_t> data(bytesRoom(s));
  BufferType payload{static_cast<uint32_t>(data.size()), data.data()};
  uint8_t partial = 0;
  return osCltTrnData_ObjectReadBytes(s.Data, s.Credentials, 0, &partial, &payload, static_cast<uint32_t>(data.size()));
}

ErrorNum dataSeekToReadBytes(const ReplySession& s) {
  uint32_t agreed = 0;
  return osCltTrnData_ObjectSeekToReadBytes(s.Data, s.Credentials, 0, 1u << 20, &agreed);
}

// Shared by the clone and the parent read so that both name the same key and the same range,
// offset 0 and length 1024.
ObjectKeyExtent parentExtent() {
  ObjectKeyExtent extent{};
  extent.ObjectKey = key("parent");
  extent.ObjectExtent = {0, 1024};
  return extent;
}

// One parent extent is paired with one child extent of equal length, matching the count of 1. The
// failing extent is reported through bad, a whole ObjectKeyExtent with its key, next to three
// separate flags.
ErrorNum dataCloneExtent(const ReplySession& s) {
  const ObjectKeyExtent parent = parentExtent();
  const ObjectExtent child{0, 1024};
  uint8_t partial = 0, past = 0, notOpen = 0;
  uint64_t cloned = 0;
  ObjectKeyExtent bad{};
  return osCltTrnData_ObjectCloneExtent(s.Data, s.Credentials, 1, &parent, &child, &partial, &past, &notOpen, &cloned,
                                        &bad);
}

ErrorNum dataOpenParent(const ReplySession& s) {
  const KeyType parent = key("parent");
  auto object = std::make_unique<ObjectType>();
  return osCltTrnData_ObjectOpenParent(s.Data, s.Credentials, &parent, object.get());
}

ErrorNum dataReadParentBytes(const ReplySession& s) {
  const ObjectKeyExtent parent = parentExtent();
  std::vector<uint8_t> data(bytesRoom(s));
  BufferType payload{static_cast<uint32_t>(data.size()), data.data()};
  uint8_t partial = 0;
  return osCltTrnData_ObjectReadParentExtentBytes(s.Data, s.Credentials, &parent, &partial, &payload,
                                                  static_cast<uint32_t>(data.size()));
}

ErrorNum dataTeamedModeSession(const ReplySession& s) {
  const KeyType store = key("store"), object = key("object");
  TeamingUUIDType uuid{};
  auto storeRecord = std::make_unique<ObjectStoreType>();
  auto objectRecord = std::make_unique<ObjectType>();
  return osCltTrnData_TeamedModeSession(s.Data, s.Credentials, &store, 1, &uuid, &object, storeRecord.get(),
                                        objectRecord.get());
}

// Follows the shape of dataSectionChunks, with a request buffer, a payload buffer and the
// transaction constant, but also takes a statistics record from the reply. The request size again
// comes from the array itself in both places.
ErrorNum dataBidSection(const ReplySession& s) {
  std::array<uint8_t, 22> manifest{};
  const BufferType request{static_cast<uint32_t>(manifest.size()), manifest.data()};
  std::vector<uint8_t> matched(bytesRoom(s));
  BufferType payload{static_cast<uint32_t>(matched.size()), matched.data()};
  BidSpaceStatisticsType statistics{};
  uint8_t transaction = 0, version = 0;
  uint32_t count = 0;
  return osCltTrnData_TeamedObjectBidSection(s.Data, s.Credentials, kTransaction, 0, 1u << 20, 1, 20, 1, &request,
                                             static_cast<uint32_t>(manifest.size()), &statistics, &transaction, &count,
                                             &version, &payload);
}

// Room is passed as the maximum number of regions and is the length of the regions vector, so a
// reply announcing more than Room regions meets the end of the allocation at once.
ErrorNum dataExtentRegions(const ReplySession& s) {
  const ObjectExtent extent{0, 1u << 20};
  auto regions = array<TeamMemberObjectRegionType>(s);
  uint8_t blank = 0, partial = 0, partialResults = 0;
  ObjectExtent actual{};
  uint32_t count = 0;
  const KeyType parent = key("parent");
  return osCltTrnData_TeamedObjectGetExtentRegions(s.Data, s.Credentials, &extent, s.Room, &parent, &blank, &partial,
                                                   &partialResults, &actual, &count, regions.data());
}

// The literal 2 must match the number of entries in offsets, which name partitions 1 and 2, each
// at offset 0. The records share one byte buffer, so its limit is in bytes and not in records.
ErrorNum dataScratchPadRead(const ReplySession& s) {
  const KeyType object = key("object");
  const PartitionOffsetType offsets[] = {{1, 0}, {2, 0}};
  std::vector<uint8_t> records(bytesRoom(s));
  BufferType buffer{static_cast<uint32_t>(records.size()), records.data()};
  uint32_t count = 0;
  uint8_t partial = 0;
  return osCltTrnData_ScratchPadRead(s.Data, s.Credentials, &object, 2, offsets, &buffer, &count, &partial);
}

// Room sets the length of the request as well as of the result: both vectors have Room elements,
// and the one count passed covers the two of them.
ErrorNum dataScratchPadStat(const ReplySession& s) {
  const KeyType object = key("object");
  std::vector<uint16_t> partitions(s.Room);
  // Numbers the partitions from 1, not 0: Room 3 asks for 1, 2 and 3.
  for (size_t i = 0; i < partitions.size(); ++i) partitions[i] = static_cast<uint16_t>(i + 1);
  auto stats = array<PartitionStatType>(s);
  uint16_t returned = 0;
  return osCltTrnData_ScratchPadStat(s.Data, s.Credentials, &object, s.Room, partitions.data(), stats.data(),
                                     &returned);
}

ErrorNum dataVerifyExtent(const ReplySession& s) {
  const ObjectExtent extent{0, 4096};
  VerifyChecksumType checksum{};
  return osCltTrnData_VerifyExtent(s.Data, s.Credentials, &extent, 1, &checksum);
}

ErrorNum dataSeekOverlapped(const ReplySession& s) {
  uint32_t size = 0, inFlight = 0;
  return osCltTrnData_ObjectSeekToReadOverlappedExtents(s.Data, s.Credentials, 0, 1u << 20, s.Room, &size, &inFlight);
}

// Reads a reply without sending a request in this call, so it takes no credentials and its table
// row needs the overlapped state instead of the ready one. The soft status is delivered apart from
// the returned status, and slot tells which outstanding read was answered.
ErrorNum dataOverlappedResponse(const ReplySession& s) {
  std::vector<uint8_t> data(bytesRoom(s));
  // The size starts at 0 here, while the other payload buffers start at their full length; the
  // capacity reaches the call only through the last argument.
  BufferType payload{0, data.data()};
  uint32_t slot = 0;
  ErrorNum soft = 0;
  return osCltTrnData_ObjectReadOverlappedExtentBytesResponse(s.Data, &slot, &soft, &payload,
                                                              static_cast<uint32_t>(data.size()));
}

ErrorNum dataSeekToClone(const ReplySession& s) {
  return osCltTrnData_ObjectSeekToCloneExtents(s.Data, s.Credentials, 0, 0, s.Room);
}

ErrorNum dataSeekToReadParent(const ReplySession& s) {
  uint32_t agreed = 0;
  return osCltTrnData_ObjectSeekToReadParentExtents(s.Data, s.Credentials, 0, 1u << 20, &agreed);
}

// Shorthands for the table. Most operations need a ready session; the two logins and the
// overlapped response name their states in full.
constexpr int32_t kCmdReady = OSCLTTRN_CMD_STATE_READY;
constexpr int32_t kDataReady = OSCLTTRN_DATA_STATE_READY;

// Rows are filled by position in the order of ReplyOperation's fields: name, data, opcode,
// firstVersion, payId, state, run. The data flag must suit the function, since it decides which
// context is set. Opcodes are unique only within one kind of session: 1 is the login of both, and
// 64 is cmd-teamed-uuid or data-teamed-mode-session. No firstVersion may exceed the last version
// in replyVersion.
const ReplyOperation kOperations[] = {
    {"cmd-login", false, 1, 3, 0, OSCLTTRN_CMD_STATE_NOT_LOGGED_IN, cmdLogin},
    {"cmd-server-properties", false, 35, 3, 0, kCmdReady, cmdServerProperties},
    {"cmd-list-objects", false, 40, 3, 0, kCmdReady, cmdListObjects},
    {"cmd-list-objects-count", false, 50, 5, 0, kCmdReady, cmdListObjectsCount},
    {"cmd-list-stores", false, 36, 3, 0, kCmdReady, cmdListObjectStores},
    {"cmd-list-data-jobs", false, 44, 3, 0, kCmdReady, cmdListDataJobs},
    {"cmd-list-data-jobs-count", false, 51, 5, 0, kCmdReady, cmdListDataJobsCount},
    {"cmd-list-origin-copy-jobs", false, 45, 3, 0, kCmdReady, cmdListOriginCopyJobs},
    {"cmd-list-destination-copy-jobs", false, 46, 3, 0, kCmdReady, cmdListDestinationCopyJobs},
    {"cmd-list-origin-copy-jobs-count", false, 52, 5, 0, kCmdReady, cmdListOriginCopyJobsCount},
    {"cmd-list-client-permissions", false, 56, 5, 0, kCmdReady, cmdListClientPermissions},
    {"cmd-list-store-clients", false, 61, 5, 0, kCmdReady, cmdListStoreClients},
    {"cmd-teamed-uuid", false, 64, 6, 0, kCmdReady, cmdTeamedUuid},
    {"cmd-teamed-policy", false, 65, 6, 0, kCmdReady, cmdTeamedPolicy},
    {"cmd-teamed-mode-session", false, 66, 6, 0, kCmdReady, cmdTeamedModeSession},
    {"data-login", true, 1, 3, 0, OSCLTTRN_DATA_STATE_NOT_LOGGED_IN, dataLogin},
    {"data-server-properties", true, 38, 4, 0, kDataReady, dataServerProperties},
    {"data-start-job", true, 39, 4, 0, kDataReady, dataStartJob},
    {"data-finish-job", true, 40, 4, 0, kDataReady, dataFinishJob},
    {"data-flush", true, 48, 4, 0, kDataReady, dataFlush},
    {"data-seek-to-read-sections", true, 54, 5, 0, kDataReady, dataSeekToReadSections},
    {"data-section-manifest", true, 55, 5, kTransaction, kDataReady, dataSectionManifest},
    {"data-section-chunks", true, 56, 5, kTransaction, kDataReady, dataSectionChunks},
    {"data-read-bytes", true, 47, 4, 0, kDataReady, dataReadBytes},
    {"data-seek-to-read-bytes", true, 43, 4, 0, kDataReady, dataSeekToReadBytes},
    {"data-clone-extent", true, 58, 5, 0, kDataReady, dataCloneExtent},
    {"data-open-parent", true, 59, 5, 0, kDataReady, dataOpenParent},
    {"data-read-parent-bytes", true, 75, 7, 0, kDataReady, dataReadParentBytes},
    {"data-teamed-mode-session", true, 64, 6, 0, kDataReady, dataTeamedModeSession},
    {"data-bid-section", true, 65, 6, kTransaction, kDataReady, dataBidSection},
    {"data-extent-regions", true, 68, 6, 0, kDataReady, dataExtentRegions},
    {"data-scratch-pad-read", true, 70, 8, 0, kDataReady, dataScratchPadRead},
    {"data-scratch-pad-stat", true, 71, 8, 0, kDataReady, dataScratchPadStat},
    {"data-verify-extent", true, 78, 10, 0, kDataReady, dataVerifyExtent},
    {"data-seek-overlapped", true, 79, 12, 0, kDataReady, dataSeekOverlapped},
    {"data-overlapped-response", true, 80, 12, 0, OSCLTTRN_DATA_STATE_OVERLAPPED, dataOverlappedResponse},
    {"data-seek-to-clone", true, 57, 5, 0, kDataReady, dataSeekToClone},
    {"data-seek-to-read-parent", true, 74, 7, 0, kDataReady, dataSeekToReadParent},
};

}  // namespace

// The span views a constant array with static lifetime, so it stays valid for the whole run and
// owns nothing.
std::span<const ReplyOperation> replyOperations() { return kOperations; }

// Run-length coding of zeros only: 5 0 0 0 7 becomes 5 0 2 7. A lone zero grows to two bytes, 0 0,
// so data without longer runs can come out larger than it went in.
std::vector<uint8_t> packReply(std::span<const uint8_t> plain) {
  std::vector<uint8_t> packed;
  for (size_t at = 0; at < plain.size();) {
    if (plain[at] != 0) {
      packed.push_back(plain[at++]);
      continue;
    }
    // The current byte is already known to be zero, so the run starts at 1. It stops at 256, the
    // most one count byte can express, and the bounds test comes before the read. A run of 300
    // zeros is written as 0 255 0 43.
    size_t run = 1;
    while (run < 256 && at + run < plain.size() && plain[at + run] == 0) run++;
    packed.push_back(0);
    // Storing run - 1 uses the whole byte, 0 to 255 for runs of 1 to 256, since an empty run never
    // occurs.
    packed.push_back(static_cast<uint8_t>(run - 1));
    at += run;
  }
  return packed;
}

// Reverses packReply when limit is at least the plain length. Any byte sequence is accepted, which
// matters because the input may be arbitrary, and the result never grows beyond limit; a limit of
// 0 gives an empty vector.
std::vector<uint8_t> unpackReply(std::span<const uint8_t> packed, size_t limit) {
  std::vector<uint8_t> plain;
  for (size_t at = 0; at < packed.size() && plain.size() < limit; at++) {
    if (packed[at] != 0) {
      plain.push_back(packed[at]);
    } else if (at + 1 < packed.size()) {
      // The pre-increment steps onto the count and the loop's own increment then steps past it, so
      // a count is not taken for data. The minimum cuts a run short at the limit: 5 0 2 7 with
      // limit 3 gives 5 0 0.
      plain.resize(std::min(limit, plain.size() + packed[++at] + size_t{1}), 0);
    } else {
      // A zero at the very end has no count after it and stands for one zero byte.
      plain.push_back(0);
    }
  }
  return plain;
}

// Maps any byte into firstVersion to 13, both included. For firstVersion 3 there are 11 versions,
// so choice 200 gives 3 + 200 % 11 = 5; for 12 only 12 and 13 remain. A firstVersion of 14 would
// make the divisor zero.
uint8_t replyVersion(const ReplyOperation& operation, uint8_t choice) {
  constexpr uint8_t kLast = 13;
  return static_cast<uint8_t>(operation.firstVersion + choice % (kLast - operation.firstVersion + 1));
}

}  // namespace lodestar_fuzz
