// Section reads, parents and clones through the client's data transport
// against the loopback test server: what comes back equals the object, the
// version floors send nothing, and spoiled replies end the session.
#include <cstring>

#include "DataHandlers.h"
#include "support/lodestar/DataSessionSupport.h"

namespace lodestar_data_test {
namespace {

using lodestar_test::kOpCloneExtent;
using lodestar_test::kOpGetSectionChunks;
using lodestar_test::kOpGetSectionManifest;

// Reads an object back in sections, then clones and reads extents of parent objects, checking the
// returned bytes, the request sizes and the error codes. A section read runs in a fixed order:
// seek opens the mode, manifest reports how many bytes and chunks a section really has, chunks
// fetches them, and chunkBytes strips the record headers so the data can be compared with the
// object. The clone tests store objects on the server, open parents by key, seek to the clone mode
// and then clone. All of them work on the fixture's one session and server. A -1402 sends nothing
// and leaves the session ready, while a -1404 ends it, so tests that go on after one open a new
// session.
class SectionReadTest : public DataSessionFixture {
 public:
  // The argument and result lines run too.
  SectionReadTest() { logLevel_ = OSCLT_LOG_LEVEL_DEBUG; }

 protected:
  // Opens the read-sections mode at 0 with sections of up to 1 MiB.
  ErrorNum seek(uint32_t* agreedSection = nullptr) {
    uint32_t section = 0, manifest = 0, chunks = 0;
    uint16_t overlapping = 0;
    const auto credentials = callCredentials();
    // The final 2 is the overlap asked for; AgreedOverlapOutsideTheAskIsRefused picks its bad
    // replies around it, so the two must change together.
    const ErrorNum status = osCltTrnData_ObjectSeekToReadSections(session_, &credentials, 0, 0, 1 << 20, 1 << 20,
                                                                  2 << 20, 2, &section, &manifest, &chunks,
                                                                  &overlapping);
    if (agreedSection) *agreedSection = section;
    return status;
  }
  // The status and figures of one manifest call; records holds the raw manifest entries, 22 bytes
  // for each chunk.
  struct Manifest {
    ErrorNum status;
    uint32_t actual = 0, chunks = 0;
    uint8_t partial = 0;
    Bytes records;
  };
  Manifest manifest(uint8_t id, uint64_t offset, uint32_t size) {
    Manifest m{0};
    m.records.resize(1 << 20);
    // BufferSize goes in as the room available and comes back as the bytes received, which is why
    // records is cut to it after the call.
    BufferType buffer{static_cast<uint32_t>(m.records.size()), m.records.data()};
    uint8_t echoed = 0, version = 0;
    const auto credentials = callCredentials();
    m.status = osCltTrnData_ObjectGetSectionManifest(session_, &credentials, id, offset, size, 0, &echoed, &m.actual,
                                                     &m.chunks, &version, &m.partial, &buffer);
    m.records.resize(buffer.BufferSize);
    // The echoed id and the version mean something only on success; callers that expect a refusal
    // check the status alone.
    if (m.status == 0) {
      EXPECT_EQ(echoed, id);
      EXPECT_EQ(version, 1);
    }
    return m;
  }
  // Every chunk of the section, as the chunk data records came.
  ErrorNum chunks(uint8_t id, uint64_t offset, uint32_t size, Bytes& data, uint32_t capacity = 2 << 20,
                  uint32_t* count = nullptr) {
    // The data is given its full capacity first and cut to what arrived afterwards. A refused
    // reply must leave it empty, which SpoiledRepliesEndTheSession checks.
    data.resize(capacity);
    // An empty wanted manifest asks for all chunks of the section, so the request carries no
    // payload.
    BufferType wanted{0, nullptr}, out{capacity, data.data()};
    uint8_t echoed = 0, version = 0;
    uint32_t returned = 0;
    const auto credentials = callCredentials();
    const ErrorNum status = osCltTrnData_ObjectGetSectionChunks(session_, &credentials, id, offset, size, 0, 1, 1,
                                                                &wanted, 0, &echoed, &returned, &version, &out);
    data.resize(out.BufferSize);
    if (count) *count = returned;
    return status;
  }
};

// Opcode, response flag, status, the credentials descriptor and block.
size_t requestHead(uint8_t v) { return 6 + lodestar_test::credentialsSecureModeSize(v); }

// The bytes of the chunk data records, in order.
Bytes chunkBytes(const Bytes& records) {
  Bytes out;
  size_t at = 0;
  // Each record is a 23-byte header and its data. Bytes 20 and 21 hold the data size, high byte
  // first, so 0x10 0x00 means 4096 and the next header starts 4119 bytes further on.
  while (at + 23 <= records.size()) {
    const size_t size = size_t(records[at + 20]) << 8 | records[at + 21];
    EXPECT_EQ(records[at + 22], 0);
    out.insert(out.end(), records.begin() + long(at + 23), records.begin() + long(at + 23 + size));
    at += 23 + size;
  }
  // A tail too short for a header ends the loop with at before the end of the records, and fails
  // here.
  EXPECT_EQ(at, records.size());
  return out;
}

// Runs at version 5, the lowest that has section reads, and at 12, where the chunk request is
// longer, with replies compressed both times.
TEST_F(SectionReadTest, SectionsReadBackTheObject) {
  for (uint8_t v : {uint8_t(5), uint8_t(12)}) {
    SCOPED_TRACE(int(v));
    openWithJob(v, [](ServerConfig& s) { s.CompressReplies = true; });
    const Bytes object = seededBytes(250000, 3);
    seedObject(object);
    uint32_t agreed = 0;
    ASSERT_EQ(0, seek(&agreed));
    EXPECT_EQ(agreed, 1u << 20);
    Bytes back;
    uint64_t offset = 0;
    // Each step moves on by what the manifest says is there, not by what was asked. With full
    // sections of 100000 the offsets are 0, 100000 and 200000, and section 3 holds the last 50000
    // bytes, which makes the three GetMan calls expected below.
    for (uint8_t id = 1; offset < object.size(); ++id) {
      const Manifest m = manifest(id, offset, 100000);
      ASSERT_EQ(m.status, 0);
      EXPECT_EQ(m.records.size(), m.chunks * 22u);
      // Partial is due only when the ask runs past the end: 200000 + 100000 is more than 250000,
      // while 100000 + 100000 is not.
      EXPECT_EQ(m.partial, offset + 100000 > object.size());
      Bytes data;
      uint32_t count = 0;
      // Asks for m.actual rather than 100000, so that the last request covers only bytes the
      // object has and the chunk count must match the manifest's.
      ASSERT_EQ(0, chunks(id, offset, m.actual, data, 2 << 20, &count));
      EXPECT_EQ(count, m.chunks);
      const Bytes bytes = chunkBytes(data);
      back.insert(back.end(), bytes.begin(), bytes.end());
      offset += m.actual;
    }
    EXPECT_EQ(back, object);
    EXPECT_EQ(state(), OSCLTTRN_DATA_STATE_READY);
    EXPECT_EQ(0, close());
    EXPECT_NE(logText().find("SkRS 1 "), std::string::npos);
    EXPECT_NE(logText().find("GetMan 3 "), std::string::npos);
    server_->stop();
  }
}

TEST_F(SectionReadTest, RequestBodiesFollowTheVersion) {
  // Opcode 54: 22 body bytes at 5, 24 from 6; opcode 56: two more bytes from 12.
  struct Case {
    uint8_t version;
    size_t seekBody, chunksBody;
  } cases[] = {{5, 22, 24}, {6, 24, 24}, {11, 24, 24}, {12, 24, 26}};
  // The versions sit on both sides of each change in size, 5 and 6 for the seek, 11 and 12 for the
  // chunks. The credentials block also varies with the version, so requestHead is worked out anew
  // for each case.
  for (const auto& c : cases) {
    SCOPED_TRACE(int(c.version));
    openWithJob(c.version);
    seedObject(seededBytes(1000, 1));
    ASSERT_EQ(0, seek());
    const size_t credentials = requestHead(c.version);
    EXPECT_EQ(frames().back().Body.size(), credentials + c.seekBody);
    ASSERT_EQ(0, manifest(1, 0, 1000).status);
    // The section id travels in the frame's PayId, for the manifest and the chunk request alike.
    EXPECT_EQ(frames().back().PayId, 1);
    Bytes data;
    ASSERT_EQ(0, chunks(1, 0, 1000, data));
    EXPECT_EQ(frames().back().PayId, 1);
    EXPECT_EQ(frames().back().PayloadSize, 0u);  // all chunks, no wanted manifest
    const Bytes body = frames().back().Body;
    EXPECT_EQ(body.size(), credentials + c.chunksBody);
    // At version 12 the bytes at 20 and 21 of the operation's own 26 are 1 and 0, with four more
    // behind them.
    if (c.version >= 12) {
      EXPECT_EQ(body[credentials + 20], 1);
      EXPECT_EQ(body[credentials + 21], 0);
    }
    EXPECT_EQ(0, close());
    server_->stop();
  }
  // Below version 5 nothing is sent.
  openWithJob(4);
  // The frame count is taken after the session is open, so the frames of opening it do not count
  // as sent by the refused calls.
  const size_t sent = frames().size();
  EXPECT_EQ(-1402, seek());
  EXPECT_EQ(-1402, manifest(1, 0, 10).status);
  Bytes data;
  EXPECT_EQ(-1402, chunks(1, 0, 10, data));
  EXPECT_EQ(frames().size(), sent);
  EXPECT_EQ(state(), OSCLTTRN_DATA_STATE_READY);
  EXPECT_EQ(session_->ResponsePayloadBuffer, nullptr);
}

// Replies the client refuses: each closes the link and reports the server offline.
TEST_F(SectionReadTest, SpoiledRepliesEndTheSession) {
  struct Case {
    const char* what;
    uint8_t opcode;
    FaultKind kind;
    uint32_t capacity;
  } cases[] = {
      {"partial-data byte 2", kOpGetSectionManifest, FaultKind::BooleanTwo, 2 << 20},
      {"reserved byte set", kOpGetSectionManifest, FaultKind::ReservedNotZero, 2 << 20},
      {"manifest data size other than the payload", kOpGetSectionManifest, FaultKind::DataSizeMismatch, 2 << 20},
      {"chunk data size other than the payload", kOpGetSectionChunks, FaultKind::DataSizeMismatch, 2 << 20},
      {"chunk data above the caller's capacity", 0, FaultKind::Status, 100},
  };
  // A manifest fault already fails the first call, and the chunk request is then skipped. For the
  // chunk cases the manifest must pass and the second call gives the status.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    openWithJob(12);
    seedObject(seededBytes(5000, 2));
    ASSERT_EQ(0, seek());
    // The case with opcode 0 adds no fault, and its kind goes unused: the server answers
    // correctly, and 5000 bytes of chunks do not fit a capacity of 100.
    if (c.opcode) server_->addFault(Fault{c.opcode, 0, c.kind, 0});
    const Manifest m = manifest(1, 0, 5000);
    ErrorNum status = m.status;
    if (status == 0) {
      Bytes data;
      status = chunks(1, 0, 5000, data, c.capacity);
      EXPECT_TRUE(data.empty());
    }
    EXPECT_EQ(status, -1404);
    EXPECT_EQ(state(), OSCLTTRN_DATA_STATE_NOT_LOGGED_IN);
    EXPECT_EQ(session_->ResponsePayloadBuffer, nullptr);
    EXPECT_EQ(session_->ResponsePayloadBufferSize, 0u);
    close();
    server_->stop();
  }
}

// The overlap the server agrees must be between 1 and what was asked: the
// pipelines size their transaction slots by it.
TEST_F(SectionReadTest, AgreedOverlapOutsideTheAskIsRefused) {
  // The seek asks for an overlap of 2, so 0 and 3 are the nearest values outside the range of 1 to
  // 2.
  for (uint16_t overlap : {uint16_t(0), uint16_t(3)}) {
    SCOPED_TRACE(overlap);
    openWithJob(12);
    // The other three figures of the reply are no larger than the seek asks for, which leaves the
    // overlap as the reason for the refusal.
    server_->setHandler(
        lodestar_test::kOpSeekToReadSections,
        [overlap](const lodestar_test::Request&, TestServer&) {
          lodestar_test::Reply reply;
          lodestar_test::WireWriter(reply.Records).u32(1 << 20).u32(1 << 20).u32(1 << 20).u16(overlap);
          return reply;
        },
        true, lodestar_test::kTypeData);
    EXPECT_EQ(-1404, seek());
    EXPECT_EQ(state(), OSCLTTRN_DATA_STATE_NOT_LOGGED_IN);
    close();
    server_->stop();
  }
}

// The extent counts in the parent's own bytes: offset 100 and size 1000 name bytes 100 to 1099 of
// the object under that key.
ObjectKeyExtent keyExtent(const std::string& key, uint64_t offset, uint64_t size) {
  ObjectKeyExtent e{};
  setString(e.ObjectKey, key);
  e.ObjectExtent.Offset = offset;
  e.ObjectExtent.Size = size;
  return e;
}

// Adds parent objects to the opening of a session. A parent has to be stored with addObject and
// opened by key before clone can draw on it; one that is not open is reported in notOpen and bad,
// not in the status.
class CloneTest : public DataSessionFixture {
 public:
  // The argument and result lines run too.
  CloneTest() { logLevel_ = OSCLT_LOG_LEVEL_DEBUG; }

 protected:
  // Writes straight into the server's model, so no frame is sent. A non-zero at leaves a hole
  // before the bytes, which reads back as zeros.
  void addObject(const std::string& key, const Bytes& bytes, uint64_t at = 0) {
    lodestar_test::StoredObject o;
    o.Key = key;
    ASSERT_EQ(server_->model().createObject("store", o), 0);
    server_->dataModel().withObject("store", server_->model().object("store", key)->Id,
                                    [&](lodestar_test::StoreData&, lodestar_test::ObjectData& d) { d.Data.write(at, bytes); });
  }
  // The record is optional for the caller only; without one the call fills a local record that is
  // dropped.
  ErrorNum openParent(const std::string& key, ObjectType* record = nullptr) {
    KeyType k{};
    setString(k, key);
    ObjectType local{};
    const auto credentials = callCredentials();
    return osCltTrnData_ObjectOpenParent(session_, &credentials, &k, record ? record : &local);
  }
  ErrorNum closeParent(const std::string& key) {
    KeyType k{};
    setString(k, key);
    const auto credentials = callCredentials();
    return osCltTrnData_ObjectCloseParent(session_, &credentials, &k);
  }
  // The results start at 9, a value no flag should have, so one that the call never wrote fails a
  // check for 0 or 1.
  struct Cloned {
    ErrorNum status;
    uint8_t partial = 9, past = 9, notOpen = 9;
    uint64_t bytes = 9;
    ObjectKeyExtent bad{};
  };
  // The parents' extents are laid end to end into the child extent at offset, so size should be
  // the sum of theirs.
  Cloned clone(const std::vector<ObjectKeyExtent>& parents, uint64_t offset, uint64_t size) {
    Cloned c{0};
    const ObjectExtent child{offset, size};
    // The array is required even for no parents.
    const ObjectKeyExtent none{};
    const auto credentials = callCredentials();
    c.status = osCltTrnData_ObjectCloneExtent(session_, &credentials, uint32_t(parents.size()),
                                              parents.empty() ? &none : parents.data(), &child,
                                              &c.partial, &c.past, &c.notOpen, &c.bytes, &c.bad);
    return c;
  }
};

// Two parents opened, three extents cloned, a parent extent read, the parents closed.
TEST_F(CloneTest, ParentsCloneAndRead) {
  openWithJob(7);
  const Bytes a = seededBytes(4000, 5), b = seededBytes(3000, 6);
  addObject("parent-a", a);
  addObject("parent-b", b, 1000);
  ObjectType record{};
  ASSERT_EQ(0, openParent("parent-a", &record));
  EXPECT_EQ(std::string(record.Key.String), "parent-a");
  ASSERT_EQ(0, openParent("parent-b"));
  const auto credentials = callCredentials();
  ASSERT_EQ(0, osCltTrnData_ObjectSeekToCloneExtents(session_, &credentials, 0, 1, 64));
  // The sizes 1000, 1500 and 10 add up to the child's 2510. Parent-b has its data from 1000 on, so
  // its extent from 500 to 1999 gives 500 zeros and then the first 1000 bytes of b.
  const Cloned c = clone({keyExtent("parent-a", 100, 1000), keyExtent("parent-b", 500, 1500),
                          keyExtent("parent-a", 0, 10)},
                         0, 2510);
  ASSERT_EQ(c.status, 0);
  EXPECT_EQ(c.bytes, 2510u);
  // The flags are unsigned, so their sum is 0 only if each of them is 0.
  EXPECT_EQ(c.partial + c.past + c.notOpen, 0);
  EXPECT_EQ(c.bad.ObjectKey.StringSize, 0u);  // the empty key passes
  // The count, three parents of 284 bytes and the child extent.
  EXPECT_EQ(frames().back().Body.size(), requestHead(7) + 4 + 3 * 284 + 20);
  Bytes expected(a.begin() + 100, a.begin() + 1100);
  // Growing from 1000 to 1500 bytes adds just the 500 zeros of the hole.
  expected.resize(1500, 0);  // parent-b's hole
  expected.insert(expected.end(), b.begin(), b.begin() + 1000);
  expected.insert(expected.end(), a.begin(), a.begin() + 10);
  EXPECT_EQ(objectBytes(), expected);

  // A parent not open stops the clone and is named.
  const Cloned stopped = clone({keyExtent("nobody", 0, 10)}, 2510, 10);
  // The call itself succeeds although nothing could be cloned, and the session stays usable for
  // the parent reads that follow.
  ASSERT_EQ(stopped.status, 0);
  EXPECT_EQ(stopped.notOpen, 1);
  EXPECT_EQ(std::string(stopped.bad.ObjectKey.String), "nobody");
  EXPECT_EQ(stopped.bad.ObjectExtent.Size, 10u);

  uint32_t agreed = 0;
  ASSERT_EQ(0, osCltTrnData_ObjectSeekToReadParentExtents(session_, &credentials, 0, 1 << 20, &agreed));
  EXPECT_EQ(agreed, 1u << 20);
  Bytes buffer(4096);
  BufferType out{0, buffer.data()};
  uint8_t partial = 9;
  // Parent-b ends at 1000 + 3000 = 4000, so 1000 bytes from 3500 on yield only 500, starting at
  // index 2500 of b, and the read is marked partial.
  const ObjectKeyExtent tail = keyExtent("parent-b", 3500, 1000);
  ASSERT_EQ(0, osCltTrnData_ObjectReadParentExtentBytes(session_, &credentials, &tail, &partial, &out, 4096));
  EXPECT_EQ(partial, 1);
  ASSERT_EQ(out.BufferSize, 500u);
  EXPECT_TRUE(std::equal(buffer.begin(), buffer.begin() + 500, b.begin() + 2500));
  ASSERT_EQ(0, osCltTrnData_TeamedObjectSkipParentExtentBytes(session_, &credentials, &tail, &partial));
  EXPECT_EQ(partial, 1);

  EXPECT_EQ(0, closeParent("parent-a"));
  EXPECT_EQ(0, closeParent("parent-b"));
  EXPECT_EQ(-3216, closeParent("parent-a"));  // not open: the server's status, session kept
  EXPECT_EQ(state(), OSCLTTRN_DATA_STATE_READY);
  EXPECT_EQ(0, close());
  // Clone counts 2 because the clone stopped by the parent that was not open is counted as well.
  for (const char* counter : {"SkCln 1 ", "Clone 2 ", "SkRdPrnt 1 ", "RdPrntBytes 1 ", "SkipPrntBytes 1 "})
    EXPECT_NE(logText().find(counter), std::string::npos) << counter;
}

TEST_F(CloneTest, FloorsKeysAndSpoiledReplies) {
  openWithJob(6);
  const auto credentials = callCredentials();
  uint32_t agreed = 0;
  uint8_t partial = 0;
  Bytes buffer(10);
  BufferType out{0, buffer.data()};
  const ObjectKeyExtent e = keyExtent("object", 0, 1);
  const size_t sent = frames().size();
  // Parent reads need version 7; clones run from 5.
  EXPECT_EQ(-1402, osCltTrnData_ObjectSeekToReadParentExtents(session_, &credentials, 0, 100, &agreed));
  EXPECT_EQ(-1402, osCltTrnData_ObjectReadParentExtentBytes(session_, &credentials, &e, &partial, &out, 10));
  EXPECT_EQ(-1402, osCltTrnData_TeamedObjectSkipParentExtentBytes(session_, &credentials, &e, &partial));
  // Missing arguments give -1000, not the version's -1402, and send nothing either; the session
  // must still be ready for the seek below.
  EXPECT_EQ(-1000, osCltTrnData_ObjectCloneExtent(session_, &credentials, 0, nullptr, nullptr, nullptr, nullptr,
                                                  nullptr, nullptr, nullptr));
  EXPECT_EQ(frames().size(), sent);
  ASSERT_EQ(0, osCltTrnData_ObjectSeekToCloneExtents(session_, &credentials, 0, 0, 8));
  // No parents: a body of the count and the child extent.
  EXPECT_EQ(0, clone({}, 0, 0).status);
  // The 24 bytes are 4 for the count and 20 for the child extent, the same parts as in
  // ParentsCloneAndRead without its 3 * 284.
  EXPECT_EQ(frames().back().Body.size(), requestHead(6) + 24);
  // Opening a parent at 6 answers the record of 955 bytes.
  addObject("parent", seededBytes(10, 1));
  EXPECT_EQ(0, openParent("parent"));
  // A reply record of another version's size: 956 bytes at 6.
  addObject("parent2", seededBytes(10, 2));
  server_->addFault(Fault{lodestar_test::kOpOpenParent, 0, FaultKind::WrongNestedSize, 0});
  EXPECT_EQ(-1404, openParent("parent2"));
  EXPECT_NE(logText().find("CHECK_OS_OBJECT_RECORD_SIZE"), std::string::npos);
  close();
  server_->stop();
  openWithJob(6);
  addObject("parent", seededBytes(10, 1));
  // A key whose size is not its text is refused before sending, and ends the session.
  ObjectKeyExtent bad = keyExtent("parent", 0, 1);
  // The text has 6 characters but the size says 3. The parent was never opened here, yet the
  // answer is -1404 and not the notOpen flag, because the key is checked before the request goes
  // out.
  bad.ObjectKey.StringSize = 3;
  const auto credentials6 = callCredentials();
  ASSERT_EQ(0, osCltTrnData_ObjectSeekToCloneExtents(session_, &credentials6, 0, 0, 8));
  const size_t before = frames().size();
  EXPECT_EQ(-1404, clone({bad}, 0, 1).status);
  EXPECT_EQ(frames().size(), before);
  EXPECT_EQ(state(), OSCLTTRN_DATA_STATE_NOT_LOGGED_IN);
  close();
  server_->stop();

  // A bad-parent record of 281 bytes.
  openWithJob(7);
  server_->addFault(Fault{kOpCloneExtent, 0, FaultKind::WrongNestedSize, 0});
  const auto again = callCredentials();
  ASSERT_EQ(0, osCltTrnData_ObjectSeekToCloneExtents(session_, &again, 0, 0, 8));
  // The reply carries a bad-parent record even when no parent is at fault, so a clone without
  // parents is enough to reach the size check.
  const Cloned c = clone({}, 0, 0);
  EXPECT_EQ(c.status, -1404);
  EXPECT_NE(logText().find("CHECK_OS_OBJECT_KEY_EXTENT_RECORD_SIZE"), std::string::npos);
}

}  // namespace
}  // namespace lodestar_data_test
