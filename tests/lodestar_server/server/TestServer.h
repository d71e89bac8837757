// A RedadEdiz server stand-in on loopback for the Lodestar client's tests:
// the frame engine, login and negotiation, the credentials check of every
// request, the command handlers of the object operations, scripted faults and
// a bounded journal of the frames received. It is a strict peer: a request
// that breaks the wire layout is refused (README.md lists how each refusal is
// answered). Handlers for further opcodes plug in with setHandler().
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "DataModel.h"
#include "Frame.h"
#include "JobModel.h"
#include "Model.h"
#include "Records.h"

namespace lodestar_test {

inline constexpr uint8_t kOpLogin = 1;
inline constexpr uint8_t kOpLogout = 3;
inline constexpr uint8_t kOpGetServerProperties = 35;
inline constexpr uint8_t kOpListObjectStores = 36;
inline constexpr uint8_t kOpCreateObjectStore = 37;
inline constexpr uint8_t kOpModifyObjectStore = 38;
inline constexpr uint8_t kOpDeleteObjectStore = 39;
inline constexpr uint8_t kOpListObjects = 40;
inline constexpr uint8_t kOpCreateObject = 41;
inline constexpr uint8_t kOpModifyObjectMeta = 42;
inline constexpr uint8_t kOpDeleteObject = 43;
inline constexpr uint8_t kOpListObjectDataJobs = 44;
inline constexpr uint8_t kOpListOriginObjectCopyJobs = 45;
inline constexpr uint8_t kOpListDestinationObjectCopyJobs = 46;
inline constexpr uint8_t kOpQueueObjectCopyJob = 47;
inline constexpr uint8_t kOpCancelOriginObjectCopyJob = 48;
inline constexpr uint8_t kOpCancelDestinationObjectCopyJob = 49;
inline constexpr uint8_t kOpListObjectsCount = 50;
inline constexpr uint8_t kOpListObjectDataJobsCount = 51;
inline constexpr uint8_t kOpListOriginObjectCopyJobsCount = 52;
inline constexpr uint8_t kOpListDestinationObjectCopyJobsCount = 53;
inline constexpr uint8_t kOpSetServerProperties = 54;
inline constexpr uint8_t kOpSetClientPermissionsChecking = 55;
inline constexpr uint8_t kOpTeamedGetUUID = 64;
inline constexpr uint8_t kOpTeamedGetDefaultTeamingPolicy = 65;
inline constexpr uint8_t kOpTeamedModeSession = 66;
inline constexpr uint8_t kOpListClientPermissions = 56;
inline constexpr uint8_t kOpCreateClientPermissions = 57;
inline constexpr uint8_t kOpModifyClientPermissions = 58;
inline constexpr uint8_t kOpModifyClientPassword = 59;
inline constexpr uint8_t kOpDeleteClientPermissions = 60;
inline constexpr uint8_t kOpListObjectStoreClientPermissions = 61;
inline constexpr uint8_t kOpAddObjectStoreClientPermission = 62;
inline constexpr uint8_t kOpRemoveObjectStoreClientPermission = 63;
// The pseudo-opcode under which faults count accepted connections.
inline constexpr uint8_t kOpConnect = 0;

// Protocol statuses the engine answers with on its own.
inline constexpr uint16_t kStatusMalformedRequest = 2;
inline constexpr uint16_t kStatusPermissionDenied = 101;
inline constexpr uint16_t kStatusNegotiationFailure = 310;
inline constexpr uint16_t kStatusNotSupported = 316;
inline constexpr uint16_t kStatusInvalidCredentials = 2000;

struct Endpoint {
  std::string Address = "127.0.0.1";
  uint16_t Port = 0;  // 0: the system picks one
};

// An untied policy with the bid tuning a fresh server offers.
inline TeamingPolicy defaultTeamingPolicy() {
  TeamingPolicy t;
  t.AllowAddTeamMembers = t.AllowRemoveTeamMembers = t.AllowDegradedOperation = true;
  t.BidProperties = {16, 60, 80, 64, 1, 10, 0};
  return t;
}

// What this member's answers to teamed bids report as its space: the disk,
// and what is added to the figures its store holds, so that tests steer a
// client's space measures and quota checks without writing that much data.
struct BidSpace {
  uint64_t DiskCapacity = uint64_t(1) << 40;
  // Unset: the capacity less what the store's size on disk comes to.
  std::optional<uint64_t> DiskSpaceFree;
  uint64_t ExtraUserDataStored = 0, ExtraSizeOnDisk = 0;
};

struct ServerConfig {
  std::vector<Endpoint> Listen{Endpoint{}};
  // Versions the server speaks; ChosenVersion, when set, is answered whatever
  // the client offered (to test the client's own range check).
  uint8_t MinVersion = 4, MaxVersion = 12;
  std::optional<uint8_t> ChosenVersion;
  // Sent in the login reply from version 11; secure-session support is
  // advertised exactly when KeyLength is not 0.
  SecureSession Secure;
  uint16_t LoginStatus = 0;
  // What TeamedGetDefaultTeamingPolicy answers.
  TeamingPolicy DefaultTeamingPolicy = defaultTeamingPolicy();
  // Expected credentials; the password is the clear one, from which the
  // plain-mode and secure-mode hashes are derived.
  bool CheckCredentials = true;
  std::string Vendor = "LoopbackVendor", Identifier = "loopback-client", Password = "loopback-password";
  ServerProperties Properties;
  // Added to the server's clock: that of the properties' SystemTimeUTC and SystemTimeLocal
  // (when not set), so that members can disagree, and that of immutability stamps.
  int64_t ClockOffsetSeconds = 0;
  // What an origin copy job listing suggests as the wait before the next poll.
  uint32_t SuggestedWaitPeriodBeforeNextPoll = 30;
  // How many parents a data session may hold open; unset: the
  // MaximumOpenParentsPerCloneSession the capabilities advertise. Set apart
  // from it to show a client that trusts the advertised value.
  std::optional<uint64_t> MaximumOpenParentsAccepted;
  // Teamed bids: the space figures answered.
  BidSpace Bid;
  // Teamed bids of sections starting in one of these [offset, offset + size)
  // ranges report every key chunk as held here, so that tests choose the
  // members a section goes to.
  std::vector<std::pair<uint64_t, uint64_t>> ClaimedBids;
  // The largest section a seek to write sections agrees, below what the
  // capabilities allow, so that members of a team can agree different
  // sizes; 0: the capabilities' limit alone.
  uint32_t WriteSectionSizeLimit = 0;
  // Data sessions: what StartObjectDataJob hands out.
  uint64_t DefaultImplicitFlushFrequency = 0;
  KeyHashPolicy KeyHash;
  // From version 5, for opcodes 35 and 38 and frames above 5120 bytes only.
  bool CompressReplies = false;
  bool ReplyChecksumsOff = false;  // from version 8
  uint32_t MaxFrameSize = 64u << 20;
  // Once a frame has begun, the rest of it must arrive within this time.
  uint32_t StallTimeoutMs = 10000;
  // The journal keeps the most recent frames within both limits.
  size_t JournalFrames = 4096;
  size_t JournalBytes = 64u << 20;
  // False: entries keep no payload, for a journal read for its records only,
  // where a copy of every payload would cost more than serving it.
  bool JournalPayloads = true;
  // One line per connection and per refused frame; null: silent.
  std::function<void(const std::string&)> Log;
};

enum class FaultKind {
  Status,                   // Value: the protocol status; the reply carries nothing after it
  Delay,                    // Value: milliseconds before the reply
  Drop,                     // close the connection instead of replying
  Refuse,                   // (opcode kOpConnect) reset the Call-th connection right after accepting it
  WrongExchangeId,          // Value or ExchId + 1
  PayloadSizeNotZero,       // a one-byte payload behind the body
  BadChecksum,              // checksum byte 0 inverted
  CompressedFlag,           // flag bit 1 on a body that is not compressed
  ChecksumsOffFlag,         // flag bit 0 with the checksum the version asks for
  WrongType,                // Value or 1 in byte 30
  WrongVersion,             // Value or the session's version + 1 in byte 31
  OpcodeOutsideSet,         // Value or 2 as the reply's opcode
  OpcodeNotRequest,         // Value or another valid opcode (35, or 36 for a 35 request)
  ResponseFlagZero,         // byte 33 = 0
  FrameSizeTooLarge,        // Value or 0x7FFFFFF0 in FrameSize
  FrameSizeTooSmall,        // Value or 31 in FrameSize
  TrailingByte,             // one byte more in the body
  WrongNestedSize,          // the reply's first nested size + 1
  BooleanTwo,               // a boolean of the reply's records = 2
  ReservedNotZero,          // a reserved byte = 1
  CountAboveArray,          // the reply's count above the requested array size
  MetaLengthAboveCapacity,  // a meta length above the requested meta capacity
  MetaOffsetOutsideMeta,    // a meta offset at or past the end of the meta bytes
  CloseMidFrame,            // half the reply, then the connection closes
  DataSizeMismatch,         // Value or the payload size + 1 in a reply's data-size field
  ShortFlush,               // (ObjectFlush) the object loses its last Value bytes (or 1) before the answer
  FlushOtherSize,           // (ObjectFlush) the answer reports the size plus Value (or 1); the object is unchanged
  // (TeamedObjectGetExtentRegions) the answer spoiled:
  RegionReverseOrder,       // its second region starts where its first did
  RegionZeroSized,          // its first region is 0 bytes long
  RegionElsewhere,          // its extent starts one byte after the asked offset
  RegionLonger,             // its extent is one byte longer than asked
  RegionWraps,              // its second region ends past 2^64
  OtherJobTeaming,          // (StartObjectDataJob) the job teaming record answered names another job
  CloneMore,                // (CloneExtent) the answer claims Value (or 1) bytes more than were cloned
};

struct Fault {
  uint8_t Opcode = 0;
  // The n-th call of Opcode on this instance, from 1, counted since the
  // instance started or its faults were last cleared; 0: every call.
  uint32_t Call = 1;
  FaultKind Kind = FaultKind::Status;
  uint64_t Value = 0;
};

// The first of the faults of that kind, or null.
inline const Fault* has(std::span<const Fault> faults, FaultKind kind) {
  for (const auto& f : faults)
    if (f.Kind == kind) return &f;
  return nullptr;
}

// One frame as received; Body and Payload after decompression, kept only
// for frames that were served.
struct JournalEntry {
  uint64_t Connection = 0;
  uint8_t Opcode = 0, Version = 0, Type = 0, Flags = 0, PayId = 0;
  uint32_t ExchId = 0, FrameSize = 0, PayloadSize = 0;
  Bytes HeaderBytes, Body, Payload;
  std::string Error;    // why the frame was refused; empty when it was served
  bool Closed = false;  // the refusal closed the link instead of answering
};

struct Session {
  uint64_t Connection = 0;
  bool LoggedIn = false;
  uint8_t Version = 0, Type = 0;
  uint32_t NextExchId = 0;      // every frame carries the previous one's id plus one
  bool PropertiesRead = false;  // the read at open has been answered
  // Overlapped read replies held back while further requests were already
  // here: the requests the server has in hand and not answered.
  uint32_t UnansweredReads = 0;
  Endpoint Local;               // this end of the connection, as the client connected to it
  Endpoint Peer;                // the client's end
  // A data session's job and mode; handlers change it through the pointer.
  std::shared_ptr<DataSession> Data = std::make_shared<DataSession>();
};

// Where, within a reply's records (from frame byte 36), the fields lie that
// the record-level faults spoil, and the spoiled value of the u32 ones.
struct U32Mark {
  size_t Offset = 0;
  uint32_t Spoiled = 0;
};
struct ReplyMarks {
  std::optional<U32Mark> NestedSize, Count, MetaLength, MetaOffset, DataSize;
  std::optional<size_t> Boolean, Reserved;
};

struct Reply {
  uint16_t Status = 0;
  Bytes Records;  // behind the status
  ReplyMarks Marks;
  std::string Refusal;  // set: the request was refused for this reason
  Bytes Payload;        // sent behind the body (data sessions)
  // Or, when Payload is empty, the payload as slices of object bytes, which
  // never change once stored: sent from where they lie, without a copy.
  std::vector<ChunkBytes> SharedPayload;
  size_t payloadSize() const;
};
inline Reply refuse(uint16_t status, std::string why) { return Reply{status, {}, {}, std::move(why)}; }

// What was worked out for a store-section request while its payload arrived:
// each chunk record in payload order with where its bytes lie and, for a raw
// one, their SHA-1 and their place in one block that holds them end to end.
// The handler still makes every check; it only takes the work from here.
struct PreparedChunks {
  struct Record {
    size_t At = 0;  // the stored bytes' offset in the payload
    uint32_t Size = 0;
    bool Raw = false;
    Sha1 Hash{};
  };
  std::deque<Record> Records;  // stays in place while helpers fill it
};

struct Request {
  const Session& session;
  uint8_t Opcode;
  uint32_t ExchId;
  std::span<const uint8_t> Body;  // from the opcode byte, uncompressed
  std::span<const uint8_t> Payload;
  size_t RecordsOffset;  // where the operation's own records start in Body
  Credentials ClientCredentials;
  uint8_t PayId = 0;
  uint32_t PayloadSizeSent = 0;  // as it crossed the wire, compressed or not
  const PreparedChunks* Prepared = nullptr;
  // The faults spoiling this call; the few a handler carries out itself.
  std::span<const Fault> Faults;
  // Set when Payload was received (or restored) into a block of its own,
  // which a handler may keep instead of copying its bytes.
  std::shared_ptr<const uint8_t> PayloadBlock;
};

class TestServer;
using Handler = std::function<Reply(const Request&, TestServer&)>;

class TestServer {
 public:
  explicit TestServer(ServerConfig config = {});
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  // Binds and listens on every endpoint (loopback only) and starts serving.
  // Throws std::runtime_error when an address is not loopback or cannot be bound.
  void start();
  // Stops accepting, closes every connection and joins every thread.
  void stop();
  // Serves one stream already connected (a socket pair, say) on the calling
  // thread, without start(), until the peer stops or the session ends; the
  // descriptor is closed then. local is the end the peer "connected to".
  void serveStream(int fd, const Endpoint& local);

  std::vector<Endpoint> endpoints() const;  // with the ports actually bound
  uint16_t port(size_t index = 0) const { return endpoints().at(index).Port; }

  // Changes the configuration; connections pick it up at their next frame.
  void configure(const std::function<void(ServerConfig&)>& change);
  ServerConfig config() const;

  // Command and data sessions number their operations apart, so a handler
  // serves one protocol type.
  void setHandler(uint8_t opcode, Handler handler, bool carriesCredentials = true, uint8_t type = kTypeCommand);
  void addFault(const Fault& fault);
  void clearFaults();

  std::vector<JournalEntry> journal() const;
  void clearJournal();
  uint64_t connectionsAccepted() const;
  // Times accept failed for lack of descriptors or memory and the server waited.
  uint64_t acceptBackoffs() const;
  // Test aid: the most command requests (logouts aside) being served at one
  // time over all connections, since the start or the last reset.
  uint32_t commandsInFlightPeak() const { return commandsInFlightPeak_; }
  void resetCommandsInFlightPeak() { commandsInFlightPeak_ = 0; }
  // Parents the data sessions of a store hold open now, over all
  // connections; the handlers report each open and close (count < 0).
  uint64_t openParents(const std::string& store) const;
  void parentsOpened(const std::string& store, int64_t count);

  StoreModel& model() { return model_; }
  DataModel& dataModel() { return dataModel_; }
  JobModel& jobs() { return jobs_; }

  // What the server expects in the password fields of a request.
  static std::string plainModeHash(const std::string& password, const std::string& identifier);
  static std::string secureModeHash(const std::string& password, const SecureSession& secure);

 private:
  struct Connection;
  struct Route {
    Handler handler;
    bool credentials;
  };

  void workerLoop();
  // Lets a worker take the listener's next connection again.
  void rearm(int listener, size_t index);
  void serve(Connection& c, bool untilStopped = true);
  bool serveFrame(Connection& c, Session& s);
  // Sends the overlapped read replies held back; false when the link failed.
  bool sendHeld(Connection& c, Session& s);
  // Accepts one connection into *accepted (null when none or refused);
  // false when accept failed for lack of resources and the worker must wait.
  bool acceptOne(int listener, Connection** accepted);
  Reply dispatch(Session& s, const Request& r, bool& closeAfter);
  Reply login(Session& s, std::span<const uint8_t> body);
  std::optional<Reply> checkCredentials(const Session& s, std::span<const uint8_t> body, Credentials& out,
                                        size_t& recordsOffset) const;
  std::vector<Fault> faultsFor(uint8_t opcode);
  void log(const std::string& line) const;
  void record(JournalEntry e, std::span<const uint8_t> payload = {});

  mutable std::mutex mutex_;
  ServerConfig config_;
  std::vector<int> listeners_;
  std::vector<Endpoint> bound_;
  int wake_[2] = {-1, -1};
  // The listeners, one-shot, and the wake pipe: an idle worker waits here and
  // accepts the connection it is woken for itself.
  int epoll_ = -1;
  std::vector<std::unique_ptr<Connection>> connections_;
  // The workers and how many of them are not serving a connection.
  std::vector<std::thread> workers_;
  size_t idleWorkers_ = 0;
  bool workersQuit_ = false;
  std::map<std::pair<uint8_t, uint8_t>, Route> routes_;  // by (type, opcode)
  std::condition_variable stopping_;
  std::vector<Fault> faults_;
  std::map<uint8_t, uint32_t> calls_;
  std::deque<JournalEntry> journal_;
  size_t journalBytes_ = 0;
  uint64_t accepted_ = 0, backoffs_ = 0;
  std::map<std::string, uint64_t> openParents_;  // by store
  std::atomic<bool> running_{false};
  std::atomic<uint32_t> commandsInFlight_{0}, commandsInFlightPeak_{0};
  StoreModel model_;
  DataModel dataModel_;
  JobModel jobs_;
};

// Up to 64 instances for teamed stores: each on its own loopback address
// 127.0.0.(2 + index) with the given ports, or all on 127.0.0.1 with
// system-chosen ports. Instance i answers serial number LOOPBACK000(i+1)
// (four digits), since a team refuses members that share one.
class ServerGroup {
 public:
  ServerGroup(size_t count, const ServerConfig& base, bool ownAddresses, std::vector<uint16_t> ports = {0});
  TestServer& operator[](size_t i) { return *servers_.at(i); }
  size_t size() const { return servers_.size(); }
  void stop();

 private:
  std::vector<std::unique_ptr<TestServer>> servers_;
};

}  // namespace lodestar_test
