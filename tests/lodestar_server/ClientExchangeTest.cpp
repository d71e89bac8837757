// The client's own link, frame, checksum, compression and record functions
// against the test server: a login and a GetServerProperties at every version
// 4 to 12, compression on and off. The server's records are written by its
// own code, so any table either side misreads shows up here.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <filesystem>

#include "support/temp_dir.h"
#include "TestServer.h"
#include "mod_lib/BufferCompress.h"
#include "mod_lib/PasswordHash.h"
#include "mod_lib/SessionLog.h"
#include "mod_lib/SessionOptions.h"
#include "mod_lib/Tcp.h"
#include "mod_transport/BidSupportRecords.h"
#include "mod_transport/CmdTransport.h"
#include "mod_transport/CredentialsRecords.h"
#include "mod_transport/FrameChecksum.h"
#include "mod_transport/FrameHeader.h"
#include "mod_transport/ListRecords.h"
#include "mod_transport/ObjectRecords.h"
#include "mod_transport/ObjectStoreRecords.h"
#include "mod_transport/ServerRecords.h"

namespace lodestar_test {
namespace {

// Frame limit passed to the client's framing calls, and the base from which exchange() sizes its
// buffers.
constexpr uint32_t kLimit = 20000;

// Works for each client string type that pairs StringSize with a String array. The whole struct is
// cleared first, so a shorter text is followed by zeros. The text must fit in String, since its
// length is not checked here.
template <typename S>
void setString(S& s, const std::string& text) {
  std::memset(&s, 0, sizeof s);
  s.StringSize = uint32_t(text.size());
  std::memcpy(s.String, text.data(), text.size());
}

// Takes the length from StringSize and not from a terminator, so a wrong size from the unframing
// code shows up in the comparison.
std::string textOf(const StringType& s) { return std::string(s.String, s.StringSize); }

// Holds one client log and at most one open connection. Tests that need the server create and
// start server_ themselves, then call connect(), exchange() and disconnect() in that order; the
// codec and compressor tests need only the log.
class ClientExchangeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp_.path().empty());
    dir_ = tmp_.path();
    SessionLogLevelType levels{};
    for (auto& l : levels.LogLevel) l = 5;  // errors only
    ASSERT_EQ(0, osCltTbl_InitTubeLogContext(&log_, OSCLT_LOG_MODULE_TXC, "T", 1, "server-test",
                                             (dir_ + "/client.log").c_str(), &levels, 16 << 20, 0));
    // The numbers set here differ from each other, so a field read from the wrong offset is
    // unlikely to match what the test expects.
    ServerCapabilities& c = cfg_.Properties.Capabilities;
    c.SupportTeaming = false;
    c.MaximumMetadataSizePerObject = 12345;
    c.MaximumObjectsPerListIteration = 77;
    // Index 1 must arrive as SupportHighBWWrite in the client's fixed block modes, which the login
    // test expects to be false while SupportLowBWWrite stays true.
    c.ModesFixedBlock[1] = false;
    // Index 6 must arrive as SupportCloneExtent in the client's teaming modes without dedupe.
    c.TeamingModesNoDedupe[6] = false;
    c.CapabilitiesExtendedBitMask = 5;
    c.SupportScratchPadOpenParent = false;
    c.MaximumDataSessions = 31;
    cfg_.Properties.SerialNumber = "SERIAL-42";
    cfg_.Properties.CurrentCopyJobThrottleBytesPerSecond = 999;
    cfg_.Properties.IsServerStorageEncrypted = true;
    // Only the window at index 2 is set, so reading it back as active with start minute 59 checks
    // both the array stride and the field order.
    cfg_.Properties.CopyJobBlackoutPolicy.Primary[2] = BlackoutWindow{true, 23, 59, 0, 0};
    cfg_.Properties.CopyJobThrottlePolicy.GeneralBandwidthThrottleBytesPerSecond = 4242;
    // Third is the hour and last the year: the client must read back Hours 7 and Year 2027.
    cfg_.Properties.SystemTimeUTC = WireDate{5, 6, 7, 8, 9, 2027};
  }
  // Runs before the members are destroyed, so the log is released while tmp_ still exists.
  void TearDown() override {
    osCltTbl_CleanTubeLogContext(&log_);
  }

  // Frames the body that write() puts from offset 32, sends it, and reads,
  // restores and checks the reply with the client's functions.
  Bytes exchange(uint8_t version, uint32_t exchId, bool compress, const std::function<uint8_t*(uint8_t*)>& write) {
    Bytes msg(kLimit + OSCLT_FRAME_BUFFER_SLACK);
    // Counts from the start of the buffer, so the 32 header bytes are included. A login body of 6
    // + 64 bytes gives 102.
    uint32_t size = uint32_t(write(msg.data()) - msg.data());
    TransportStatisticsType stats{};
    // Works in place: size goes in as the plain frame length and comes back as the number of bytes
    // to send, which is why the send below uses it.
    EXPECT_EQ(0, osCltTrnPrv_FrameHeader(&log_, version, 1, kLimit, msg.data(), &size, nullptr, nullptr, 0, exchId, 0,
                                         OSCLT_PROTOCOL_TYPE_COMMAND, 0, compress, &stats));
    EXPECT_EQ(int64_t(size), osCltTcp_Send(&log_, &iface_, fd_, msg.data(), size, nullptr, &stats));
    Bytes in(kLimit + OSCLT_FRAME_BUFFER_SLACK);
    // The header has to be read alone first, because only its FrameSize tells how much follows. A
    // short read returns an empty reply, which callers notice by checking its size.
    if (osCltTcp_Read(&log_, &iface_, fd_, in.data(), 32, nullptr, &stats, &options_) != 32) return {};
    FrameHeader h{};
    EXPECT_EQ(0, osCltTrnPrv_ReadFrameHeader(&log_, in.data(), &h));
    EXPECT_EQ(h.ExchId, exchId);
    EXPECT_EQ(h.PayloadSize, 0u);
    // 36 is the header plus the four bytes that start a reply: opcode, a 1 and a 16-bit result.
    // The upper bound keeps the next read inside the buffer.
    if (h.FrameSize < 36 || h.FrameSize > kLimit + 6144) return {};
    if (osCltTcp_Read(&log_, &iface_, fd_, in.data() + 32, h.FrameSize - 32, nullptr, &stats, &options_) !=
        int64_t(h.FrameSize - 32))
      return {};
    uint32_t frameSize = h.FrameSize;
    if (h.Flags & OSCLT_FRAME_FLAG_BODY_PAYLOAD_COMPRESSED) {
      uint32_t bodySize = 0;
      // Expands the body in place behind the header. The room given is kLimit + 10208, so with the
      // header the buffer needs at least kLimit + 10240 bytes.
      EXPECT_EQ(0, osCltBufferCompress_Decompress(&log_, in.data() + 32, kLimit + 10208, h.FrameSize - 32, &bodySize));
      // From here on the restored length counts, not h.FrameSize, which is still the length on the
      // wire.
      frameSize = bodySize + 32;
    }
    // The checksum covers the uncompressed frame, so this must come after decompression. The kind
    // is chosen by the version in the reply's header and not by the argument, which is 0 for a
    // login.
    if (h.ProtocolVersion <= 4)
      EXPECT_EQ(0, osCltTrnPrv_ValidateChecksum(&log_, in.data(), frameSize, nullptr, 0));
    else
      EXPECT_EQ(0, osCltTrnPrv_ValidateChecksumMT(&log_, 1, in.data(), frameSize, nullptr, 0));
    // Cuts off the unused buffer, so callers can compare reply.size() with an exact length and use
    // it as the end of the last record.
    in.resize(frameSize);
    return in;
  }

  // Needs a started server_ for its port. It fills iface_ and fd_, which the later send, read and
  // disconnect calls use.
  void connect() {
    AddressPortType address{};
    setString(address.Address, "127.0.0.1");
    address.PortNumber = server_->port();
    AddressPortType connected{};
    fd_ = osCltTcp_Connect(&log_, &address, &options_, &iface_, &connected);
    ASSERT_GE(fd_, 0);
  }
  // A negative fd_ means no connection, so a repeated call does nothing.
  void disconnect() {
    if (fd_ >= 0) osCltTcp_Disconnect(&log_, &iface_, fd_);
    fd_ = -1;
  }

  // Declared first and therefore destroyed last, after server_.
  vault_test::TempDir tmp_{"lodestar-server"};
  std::string dir_;
  LogContextType log_{};
  SessionOptionsType options_{};
  // Also the source of the vendor, identifier and password the client logs in with. Changes made
  // through server_->configure() are for the server and are not read back from here.
  ServerConfig cfg_;
  std::unique_ptr<TestServer> server_;
  InterfaceContext* iface_ = nullptr;
  int fd_ = -1;
};

// One server handles all 18 rounds, nine versions with compression off and then on. Each round is
// a full session on its own connection: login, properties, logout.
TEST_F(ClientExchangeTest, LoginAndServerPropertiesAtEveryVersion) {
  server_ = std::make_unique<TestServer>(cfg_);
  server_->start();
  // Secure mode with compression, plain mode without.
  for (bool compress : {false, true}) {
    for (uint8_t v = 4; v <= 12; ++v) {
      SCOPED_TRACE(std::to_string(v) + (compress ? " compressed" : " plain"));
      // Must come before connect(), so the new session sees these settings. Secure is reset in
      // each round, and the key is filled in only for the compressed ones.
      server_->configure([&](ServerConfig& c) {
        c.MaxVersion = v;
        c.CompressReplies = compress;
        c.Secure = SecureSession{};
        if (compress) {
          c.Secure.KeyLength = 32;
          c.Secure.HashingIterations = 10000;
          c.Secure.Key.fill(0x3C);
        }
      });
      connect();
      // Login: 0C 00 04 00 and 64 zero bytes.
      Bytes reply = exchange(0, 0, false, [](uint8_t* m) {
        uint8_t* p = m + 32;
        *p++ = 1;
        *p++ = 0;
        *p++ = 12;
        *p++ = 0;
        *p++ = 4;
        *p++ = 0;
        return p + 64;
      });
      // Up to version 10 the reply ends after the 2 version bytes: 32 + 4 + 2 = 38. From 11 a
      // 4-byte size and a 72-byte secure session record follow: 38 + 4 + 72 = 114.
      ASSERT_EQ(reply.size(), v <= 10 ? 38u : 114u);
      // The client offers 4 to 12 each time, so the server's MaxVersion decides the result.
      ASSERT_EQ(reply[36], v);
      SecureSessionAncilliariesType secure{};
      // Below version 11 secure stays zeroed, and its zero KeyLength later skips the secure mode
      // hash.
      if (v > 10) {
        const uint8_t* cursor = reply.data() + 42;
        ASSERT_EQ(0, osCltTrnPrv_UnframeOSSecureSessionRecord(&log_, v, reply.data(), &cursor, 72,
                                                              uint32_t(reply.size()), &secure));
        EXPECT_EQ(secure.KeyLength, compress ? 32u : 0u);
        EXPECT_EQ(secure.HashingIterations, compress ? 10000u : 0u);
      }

      // The credentials as a client session makes them.
      CredentialsSecureModeType creds{};
      setString(creds.ClientCredentials.VendorString, cfg_.Vendor);
      setString(creds.ClientCredentials.ProductVersionString, "5.2.0");
      setString(creds.ClientCredentials.IdentifierString, cfg_.Identifier);
      setString(creds.ClientCredentials.PasswordString, cfg_.Password);
      // Hashes in place, with the identifier as further input. The password must already be in the
      // buffer, because the call gets no other copy of it.
      ASSERT_EQ(0, osCltCrypt_HashPasswordString(&log_, uint32_t(cfg_.Identifier.size()), cfg_.Identifier.c_str(),
                                                 &creds.ClientCredentials.PasswordString.StringSize,
                                                 creds.ClientCredentials.PasswordString.String));
      // Starts from the plain password in cfg_, as the copy in ClientCredentials is hashed by now.
      // The key length and iterations come from the login reply, so the login has to be done
      // first.
      if (v >= 11 && secure.KeyLength) {
        ASSERT_EQ(0, osCltCrypt_HashPasswordStringSecureMode(
                         &log_, &secure, uint32_t(cfg_.Password.size()), cfg_.Password.c_str(),
                         &creds.PasswordSecureModeHashed.StringSize, creds.PasswordSecureModeHashed.String));
      }
      // Version 4 requests go out plain even in the compressed rounds, while CompressReplies is
      // still on for the server.
      const bool packs = compress && v >= 5;
      reply = exchange(v, 1, packs, [&](uint8_t* m) {
        uint8_t* p = m + 32;
        *p++ = kOpGetServerProperties;
        *p++ = 0;
        // Writes the high byte first: 300 becomes 00 00 01 2C.
        auto u32 = [&](uint32_t x) {
          for (int shift = 24; shift >= 0; shift -= 8) *p++ = uint8_t(x >> shift);
        };
        // A string takes 260 bytes whatever its length: a 4-byte size and a 256-byte field padded
        // with zeros. The text must not be longer than 256 bytes.
        auto str = [&](const std::string& t) {
          u32(uint32_t(t.size()));
          std::memset(p, 0, 256);
          std::memcpy(p, t.data(), t.size());
          p += 256;
        };
        const uint32_t credSize = OSCLTTRN_CLIENT_CREDENTIALS_SECURE_MODE_RECORD_SIZE(v);
        u32(credSize);
        // Moves p past the record itself, so the strings below follow directly.
        EXPECT_EQ(0, osCltTrnPrv_FrameOSClientCredentialsSecureModeRecord(&log_, v, kLimit, m, &p, credSize, &creds));
        str(OSCLTTRN_CLIENT_SOFTWARE_VERSION);  // the read at open names the client's build
        str("---------------");
        if (v >= 6) {  // the address and port the client connected to
          str("127.0.0.1");
          *p++ = uint8_t(server_->port() >> 8);
          *p++ = uint8_t(server_->port());
        }
        // The version steps add up: a version 9 request has these eight bytes after the address
        // and port that came with version 6.
        if (v >= 9) {
          u32(0);
          u32(0);
        }
        return p;
      });
      ASSERT_GE(reply.size(), 40u);
      EXPECT_EQ(reply[32], kOpGetServerProperties);
      // The request carries 0 in this byte, the reply 1.
      EXPECT_EQ(reply[33], 1);
      ASSERT_EQ(reply[34] << 8 | reply[35], 0);
      const uint32_t size = getU32At(reply, 36);
      // The size the server wrote must equal the client's own record size for this version, or the
      // two sides disagree on the layout.
      ASSERT_EQ(size, OSCLTTRN_SERVER_PROPERTIES_RECORD_SIZE(v));
      // make_unique zeroes the struct, so a field the version doesn't carry reads as 0 or false
      // unless the codec sets it.
      auto props = std::make_unique<ServerPropertiesType>();
      const uint8_t* cursor = reply.data() + 40;
      ASSERT_EQ(0, osCltTrnPrv_UnframeOSServerPropertiesRecord(&log_, v, reply.data(), &cursor, size,
                                                               uint32_t(reply.size()), props.get()));
      // The record must end exactly where the frame ends, so a missing or extra field fails here
      // even if the values below match.
      EXPECT_EQ(cursor, reply.data() + reply.size());
      const ServerPropertiesType& p = *props;
      const ServerCapabilitiesType& c = p.ServerCapabilities;
      EXPECT_EQ(p.NegotiatedProtocolVersion, v);
      EXPECT_EQ(textOf(p.SerialNumber), "SERIAL-42");
      EXPECT_EQ(p.SystemTimeUTC.Year, 2027);
      EXPECT_EQ(p.SystemTimeUTC.Hours, 7);
      EXPECT_EQ(c.MaximumMetadataSizePerObject, 12345u);
      EXPECT_EQ(c.MaximumObjectsPerListIteration, 77u);
      EXPECT_EQ(p.CopyJobBlackoutPolicy.PrimaryBlackoutWindow[2].Active, 1);
      EXPECT_EQ(p.CopyJobBlackoutPolicy.PrimaryBlackoutWindow[2].BlackoutWindowStartTimeMinutesLocal, 59);
      EXPECT_EQ(p.CopyJobThrottlePolicy.GeneralBandwidthThrottleBytesPerSecond, 4242u);
      EXPECT_EQ(p.CurrentCopyJobThrottleBytesPerSecond, 999u);
      EXPECT_TRUE(c.SupportDataSessionModesForStorageModeVariableBlock.SupportHighBWRead);
      if (v >= 5) {
        EXPECT_EQ(c.MaximumDataSessions, 31u);
        EXPECT_EQ(c.MinimumProtocolVersion, 4u);
        // Stays 12 even when MaxVersion is lower, such as 5: the record reports the supported
        // range, not the version agreed for this session.
        EXPECT_EQ(c.MaximumProtocolVersion, 12u);
        EXPECT_TRUE(c.SupportDataSessionModesForStorageModeFixedBlock.SupportLowBWWrite);
        EXPECT_FALSE(c.SupportDataSessionModesForStorageModeFixedBlock.SupportHighBWWrite);
        EXPECT_TRUE(p.IsServerStorageEncrypted);
      }
      if (v >= 6) {
        EXPECT_FALSE(c.SupportTeaming);
        EXPECT_TRUE(c.SupportTeamingDataSessionModesForStorageModeNoDedupe.SupportRawRead);
        EXPECT_FALSE(c.SupportTeamingDataSessionModesForStorageModeNoDedupe.SupportCloneExtent);
      }
      EXPECT_EQ(c.SupportScratchPadRedundancy, v >= 7);
      EXPECT_EQ(c.SupportSecureSessionMode, v >= 11 && compress);  // advertised only in secure mode
      EXPECT_EQ(c.SupportScratchPadOpenParent, false);
      EXPECT_EQ(c.CapabilitiesExtendedBitMask, v >= 12 ? 5u : 0u);

      reply = exchange(v, 2, false, [](uint8_t* m) {
        m[32] = kOpLogout;
        m[33] = 0;
        return m + 34;
      });
      EXPECT_EQ(reply.size(), 36u);
      disconnect();
      // The journal keeps growing over the rounds, so only its last three entries belong to this
      // one.
      const auto j = server_->journal();
      ASSERT_GE(j.size(), 3u);
      EXPECT_EQ(j[j.size() - 3].Opcode, kOpLogin);
      EXPECT_EQ(j[j.size() - 2].Opcode, kOpGetServerProperties);
      // An empty error shows that the server accepted the credentials and parsed the request.
      EXPECT_TRUE(j[j.size() - 2].Error.empty());
      EXPECT_EQ(j.back().Opcode, kOpLogout);
    }
  }
}

// The records the server writes with its own code, read by the client's
// codecs, and the list filter the client writes, read by the server.
TEST_F(ClientExchangeTest, RecordsAgreeWithTheClientCodecs) {
  ObjectRecord o;
  o.Id = 9;
  o.Key = "dir/object";
  o.TagList = "keep hot";
  o.DataStored = 1234;
  o.MetaSize = 16;
  o.MetaOffset = 32;
  o.Mode = {2, 4096};
  o.DataLastModifiedDateUTC = {1, 2, 3, 4, 5, 2026};
  o.Teaming.DataSegmentDuplication = 3;
  o.ScratchPadSizeOnDisk = 77;
  ObjectStoreRecord st;
  st.Key = "store";
  st.Description = "loopback";
  st.NumObjects = 12;
  st.Teaming.TeamMembers[1] = {true, "127.0.0.3", 9387, 9388};
  st.StoreTeaming.TeamMemberIndex = 1;
  st.SecureEraseOverwriteCount = 3;
  for (uint8_t v = 4; v <= 12; ++v) {
    SCOPED_TRACE(int(v));
    Bytes b;
    writeObjectRecord(b, o, v);
    auto obj = std::make_unique<ObjectType>();
    const uint8_t* cursor = b.data();
    uint32_t metaOffset = 0;
    // The metadata offset comes back through its own argument and is not a field of the object.
    ASSERT_EQ(0, osCltTrnPrv_UnframeOSObjectRecord(&log_, v, b.data(), &cursor, OSCLTTRN_OBJECT_RECORD_SIZE(v),
                                                   uint32_t(b.size()), obj.get(), &metaOffset));
    EXPECT_EQ(cursor, b.data() + b.size());
    EXPECT_EQ(obj->Id, 9u);
    // Reads up to the terminator, so it also checks that the rest of the field was zero filled.
    EXPECT_EQ(std::string(obj->Key.String), "dir/object");
    EXPECT_EQ(std::string(obj->TagList.String), "keep hot");
    EXPECT_EQ(obj->Meta.BufferSize, 16u);
    EXPECT_EQ(metaOffset, 32u);
    EXPECT_EQ(obj->StorageMode.FixedBlockSizeUsed, 4096u);
    EXPECT_EQ(obj->DataLastModifiedDateUTC.Year, 2026);
    // Later versions add fields: DataStored from 5, teaming from 6, scratch pad size from 7. An
    // older record must leave them at zero.
    EXPECT_EQ(obj->DataStored, v >= 5 ? 1234u : 0u);
    EXPECT_EQ(obj->ObjectTeaming.DataSegmentDuplication, v >= 6 ? 3u : 0u);
    EXPECT_EQ(obj->ScratchPadSizeOnDisk, v >= 7 ? 77u : 0u);

    // The writers append, so the buffer is emptied to make the next record start at offset 0 and
    // end at b.size().
    b.clear();
    writeObjectStoreRecord(b, st, v);
    auto store = std::make_unique<ObjectStoreType>();
    cursor = b.data();
    ASSERT_EQ(0,
              osCltTrnPrv_UnframeOSObjectStoreRecord(&log_, v, b.data(), &cursor, OSCLTTRN_OBJECT_STORE_RECORD_SIZE(v),
                                                     uint32_t(b.size()), store.get()));
    EXPECT_EQ(cursor, b.data() + b.size());
    EXPECT_EQ(std::string(store->Key.String), "store");
    EXPECT_EQ(std::string(store->Description.String), "loopback");
    EXPECT_EQ(store->ObjectStoreStatus.NumObjects, 12u);
    EXPECT_EQ(store->ObjectStoreStatus.IsOnline, 1);
    EXPECT_EQ(store->TeamingPolicy.TeamMembers.TeamMember[1].ServerAddress.ServerDataPort, v >= 6 ? 9388 : 0);
    EXPECT_EQ(store->ObjectStoreTeaming.TeamMemberIndex, v >= 6 ? 1 : 0);
    EXPECT_EQ(uint32_t(store->SecureEraseOverwriteCount), v >= 7 ? 3u : 0u);

    b.clear();
    writeListHandle(b, ListHandle{5, true, 42, {}}, v);
    ListHandleType handle{};
    cursor = b.data();
    ASSERT_EQ(0, osCltTrnPrv_UnframeOSListHandleRecord(&log_, v, b.data(), &cursor, OSCLTTRN_LIST_HANDLE_RECORD_SIZE(v),
                                                       uint32_t(b.size()), &handle));
    EXPECT_EQ(handle.WaypointID, 42u);
    EXPECT_EQ(handle.Magic, v >= 5 ? 5u : 0u);

    // Here the direction turns round: the client frames the filter and the server's reader parses
    // it.
    auto filter = std::make_unique<ObjectListFilterType>();
    filter->KeyFilter.ExactMatch = 1;
    setString(filter->KeyFilter.Key, "dir/");
    setString(filter->TagListFilter.TagList, "keep");
    setString(filter->NegativeTagListFilter.TagList, "cold");
    filter->CreatedDatePeriodFilter.EndDate = DateType{0, 0, 0, 31, 12, 2030};
    Bytes out(4096);
    uint8_t* writeCursor = out.data();
    ASSERT_EQ(0, osCltTrnPrv_FrameOSObjectListFilter(&log_, v, uint32_t(out.size()), out.data(), &writeCursor,
                                                     OSCLTTRN_OBJECT_LIST_FILTER_RECORD_SIZE(v), filter.get()));
    // Trimmed to what was written, so remaining() == 0 below proves the reader consumed the whole
    // filter.
    out.resize(size_t(writeCursor - out.data()));
    WireReader r(out);
    const ObjectListFilter f = readObjectListFilter(r, v);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r.remaining(), 0u);
    EXPECT_TRUE(f.Key.ExactMatch);
    EXPECT_EQ(f.Key.Key, "dir/");
    EXPECT_EQ(f.Tags.TagList, "keep");
    // The negative tag filter is carried from version 5 on; before that the reader must return it
    // empty.
    EXPECT_EQ(f.NegativeTags.TagList, v >= 5 ? "cold" : "");
    EXPECT_EQ(f.Created.End.Year, 2030);
  }
}

// Both directions of the region format: the client's compressor read by the
// server, the server's compressor (replies above) read by the client.
TEST_F(ClientExchangeTest, ClientCompressedBodiesDecodeOnTheServer) {
  // Only the last size exceeds the 0x40000 (262144) passed to the compressor.
  for (size_t n : {size_t(200), size_t(5121), size_t(300000)}) {
    SCOPED_TRACE(n);
    Bytes data(n);
    // Every seventh byte is the low byte of its index and the rest are 'x': i = 7 gives 7, i = 259
    // gives 3. The data compresses well, yet a misplaced part would be noticed.
    for (size_t i = 0; i < n; ++i) data[i] = uint8_t(i % 7 == 0 ? i : 'x');
    Bytes buffer = data;
    // Compression happens in place, so the buffer must first grow to the worst-case size. The
    // original stays in data for the comparison.
    buffer.resize(osCltBufferCompress_Bound(n));
    uint32_t packed = 0;
    ASSERT_EQ(0, osCltBufferCompress_Compress(&log_, buffer.data(), uint32_t(buffer.size()), uint32_t(n), 0x40000, 4,
                                              &packed));
    buffer.resize(packed);
    std::string why;
    auto plain = decompressRegions(buffer, n, &why);
    ASSERT_TRUE(plain) << why;
    EXPECT_EQ(*plain, data);
  }
}

// The frame writer must compress opcode 35 whenever compression is on, though
// a command request has no payload and so no payload room to check.
TEST_F(ClientExchangeTest, Opcode35RequestGoesCompressed) {
  server_ = std::make_unique<TestServer>(cfg_);
  server_->start();
  connect();
  // Same 102-byte login as above, but it sets only the nonzero bytes and relies on the message
  // buffer starting out zeroed.
  exchange(0, 0, false, [](uint8_t* m) {
    m[32] = 1;
    m[34] = 12;
    m[36] = 4;
    return m + 102;
  });
  // The body is just the opcode and a zero byte. The reply is ignored, because the test looks only
  // at how the request arrived.
  exchange(12, 1, true, [](uint8_t* m) {
    m[32] = kOpGetServerProperties;
    return m + 34;
  });
  const auto j = server_->journal();
  ASSERT_EQ(j.size(), 2u);
  // Checks the flags the server received, so it covers what was really sent and not just what
  // exchange() asked for.
  EXPECT_EQ(j[1].Flags & kFlagCompressed, kFlagCompressed);
  disconnect();
}

}  // namespace
}  // namespace lodestar_test
