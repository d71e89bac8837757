// Replies that break the wire rules: each fails with its code, and the link
// is closed or the session kept as the rules say. Requests with bad
// arguments fail before anything is sent.
#include "support/lodestar/DataSessionSupport.h"
#include "mod_transport/ProtocolStatus.h"

namespace lodestar_data_test {
namespace {

// The operation a row runs after the session is set up for it.
enum class Operation { Properties, SeekToReadBytes, ReadBytes, OverlappedSeek, OverlappedResponse };

// Rows fill these members by position, and the ones with defaults come last so that a row states
// only what differs. A row that sets a late member must spell out the ones before it: the
// containing-size row writes 12 and an empty change just to reach its 10. New members belong at
// the end, or every row shifts.
struct BadReply {
  const char* what;
  Operation operation;
  // With Opcode 0 no fault is queued; such a row gets its bad reply from change or containing
  // instead.
  Fault fault;
  ErrorNum expected;
  // True expects a dropped link and a refused follow-up; false expects the next seek and the close
  // to succeed.
  bool closed;
  ErrorNum logged = 0;  // the reader's or the reply check's own code, when there is one
  uint8_t version = 12;
  // Adjusts the server's settings for this row only; an empty function means the defaults.
  std::function<void(ServerConfig&)> change = {};
  uint32_t containing = 4096;  // read bytes: the caller's buffer
};

// Keeps setting up apart from running, so that the test can queue the fault between the two and
// the set-up requests are answered normally.
class BadReplyTest : public DataSessionFixture {
 protected:
  // Runs the row's operation; the overlapped response first sends one request
  // in slot 3, and hands a reply for any other slot to the unmatched-slot step.
  ErrorNum run(const BadReply& row) {
    const auto credentials = callCredentials();
    uint32_t agreed = 0, inFlight = 0;
    switch (row.operation) {
      case Operation::Properties: {
        StringType software{};
        setString(software, "5.2.0-test");
        ServerPropertiesType properties{};
        return osCltTrnData_GetServerProperties(session_, &credentials, &software, &properties);
      }
      case Operation::SeekToReadBytes:
        return osCltTrnData_ObjectSeekToReadBytes(session_, &credentials, 0, 4096, &agreed);
      case Operation::ReadBytes: {
        Bytes buffer(4096);
        // Asks for 1000 of the 2000 seeded bytes, so the payload fits the default containing size
        // of 4096, while a containing size of 10 is too small for it.
        BufferType data{1000, buffer.data()};
        uint8_t partial = 0;
        return osCltTrnData_ObjectReadBytes(session_, &credentials, 0, &partial, &data, row.containing);
      }
      case Operation::OverlappedSeek:
        // Asks for 100 requests in flight. The row raises the server's maximum to 100 as well, so
        // the reply can agree to a number above 64.
        return osCltTrnData_ObjectSeekToReadOverlappedExtents(session_, &credentials, 0, 1 << 20, 100, &agreed,
                                                              &inFlight);
      case Operation::OverlappedResponse: {
        ObjectKeyExtent extent{};
        setString(extent.ObjectKey, "object");
        extent.ObjectExtent = {0, 1000};
        // Has to precede the request: without this step the request finds the session in the ready
        // state and fails with -1404.
        if (ErrorNum s = osCltTrnData_PreAsyncRequest(session_)) return s;
        if (ErrorNum s = osCltTrnData_ObjectReadOverlappedExtentBytesRequest(session_, &credentials, &extent, 3))
          return s;
        Bytes buffer(4096);
        BufferType data{0, buffer.data()};
        uint32_t slot = 0;
        ErrorNum soft = 0;
        const ErrorNum s = osCltTrnData_ObjectReadOverlappedExtentBytesResponse(session_, &slot, &soft, &data, 4096);
        // The slot counts only when the response call succeeded. The request went out in slot 3,
        // so a reply accepted with slot 64 ends here, and the code of this step becomes the row's
        // result.
        if (s == 0 && slot != 3) return osCltTrnData_AsyncSlotNumberNotFound(session_, slot);
        return s;
      }
    }
    // Reached only by an Operation value without a case above; no row expects -1, so such a row
    // fails.
    return -1;
  }

  // Brings the session to where the row's operation can run.
  void prepare(const BadReply& row) {
    const auto credentials = callCredentials();
    uint32_t agreed = 0, inFlight = 0;
    seedObject(seededBytes(2000, 1));
    if (row.operation == Operation::ReadBytes) {
      // A failed ASSERT leaves only this helper, not the test, so the row still goes on to run and
      // may report further failures that stem from this one.
      ASSERT_EQ(0, osCltTrnData_ObjectSeekToReadBytes(session_, &credentials, 0, 4096, &agreed));
    }
    if (row.operation == Operation::OverlappedResponse) {
      // Asks for 8 in flight, which leaves room for the one request that run sends in slot 3.
      ASSERT_EQ(0, osCltTrnData_ObjectSeekToReadOverlappedExtents(session_, &credentials, 0, 1 << 20, 8, &agreed,
                                                                  &inFlight));
    }
  }
};

TEST_F(BadReplyTest, RepliesCloseTheLinkOrKeepTheSession) {
  // Open has read the properties once already.
  auto fault = [](uint8_t opcode, FaultKind kind, uint64_t value = 0) {
    // The second member picks which request with that opcode meets the fault. For 38 it is the
    // second, the one run sends; for the others it is the first, which holds only while
    // openWithJob and prepare send none with the row's opcode.
    return Fault{opcode, opcode == 38 ? 2u : 1u, kind, value};
  };
  // Taken from the client's own translation, so the row checks that status 2607 passes through it
  // rather than pinning a number.
  const ErrorNum partialData = osCltTrnPrv_TranslateProtocolStatusToLocal(2607);
  // In this table each -1404 closes the link, and so does -1420 for rejected credentials. The
  // wrong opcodes (-1405), the plain server status (-1401) and the translated 2607 keep the
  // session. The two flipped-checksum rows differ in version and in ReplyChecksumsOff: the same
  // fault fails in one and returns 0 in the other.
  const BadReply rows[] = {
      {"exchange id + 1", Operation::SeekToReadBytes, fault(43, FaultKind::WrongExchangeId), -1404, true, -9303},
      {"flipped checksum", Operation::SeekToReadBytes, fault(43, FaultKind::BadChecksum), -1404, true, -9300},
      {"flipped checksum unchecked at 8 with checksums off", Operation::SeekToReadBytes,
       fault(43, FaultKind::BadChecksum), 0, false, 0, 8, [](ServerConfig& s) { s.ReplyChecksumsOff = true; }},
      {"compressed flag at version 4", Operation::SeekToReadBytes, fault(43, FaultKind::CompressedFlag), -1404, true,
       -9211, 4},
      {"payload on opcode 38", Operation::Properties, fault(38, FaultKind::PayloadSizeNotZero), -1404, true, -9302},
      {"opcode 39 answering a 38", Operation::Properties, fault(38, FaultKind::OpcodeNotRequest, 39), -1405, false},
      {"opcode 42 answering a 43", Operation::SeekToReadBytes, fault(43, FaultKind::OpcodeNotRequest, 42), -1405,
       false},
      {"server status", Operation::SeekToReadBytes, fault(43, FaultKind::Status, 1), -1401, false},
      {"invalid credentials", Operation::SeekToReadBytes, fault(43, FaultKind::Status, 2000), -1420, true},
      {"trailing byte", Operation::SeekToReadBytes, fault(43, FaultKind::TrailingByte), -1404, true, -9221},
      {"frame size too large", Operation::SeekToReadBytes, fault(43, FaultKind::FrameSizeTooLarge), -1404, true,
       -9301},
      {"response flag 0", Operation::SeekToReadBytes, fault(43, FaultKind::ResponseFlagZero), -1404, true, -9332},
      {"protocol version + 1", Operation::SeekToReadBytes, fault(43, FaultKind::WrongVersion), -1404, true, -9305},
      {"server closes mid-frame", Operation::SeekToReadBytes, fault(43, FaultKind::CloseMidFrame), -1404, true,
       -9213},
      {"partial-data byte 2", Operation::ReadBytes, fault(47, FaultKind::BooleanTwo), -1404, true, -9400},
      {"data size other than the payload", Operation::ReadBytes, fault(47, FaultKind::PayloadSizeNotZero), -1404,
       true, -9216},
      {"payload above the containing size", Operation::ReadBytes, {}, -1404, true, -9302, 12, {}, 10},
      {"in flight above 64 agreed", Operation::OverlappedSeek, {}, -1404, true, -9216, 12,
       [](ServerConfig& s) { s.Properties.Capabilities.MaximumOverlappedReadRequestsInFlight = 100; }},
      {"reply slot 65", Operation::OverlappedResponse, fault(80, FaultKind::CountAboveArray), -1404, true, -9788},
      {"a slot not held", Operation::OverlappedResponse, fault(80, FaultKind::CountAboveArray, 64), -1404, true},
      {"overlapped data size other than the payload", Operation::OverlappedResponse,
       fault(80, FaultKind::PayloadSizeNotZero), -1404, true, -9216},
      {"failed overlapped read", Operation::OverlappedResponse, fault(80, FaultKind::Status, 2607), partialData,
       false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    // Settings changed for one row, such as the maximum of 100, must not carry over to the next.
    config_ = ServerConfig{};
    openWithJob(row.version, row.change);
    prepare(row);
    if (row.fault.Opcode) server_->addFault(row.fault);
    // Read after prepare, so that a later rise is owed to the faulty exchange and not to the
    // set-up.
    const uint32_t rxBefore = session_->RxExchangeId;
    EXPECT_EQ(run(row), row.expected);
    // Done before the follow-up requests below, so that a fault still queued cannot spoil them.
    server_->clearFaults();
    // The caller sees only the outer code, such as -1404; the inner one, such as -9303, is looked
    // for in the log. Rows with 0 here have no inner code to check.
    if (row.logged) {
      EXPECT_NE(logText().find("GOTO ReturnStatus = " + std::to_string(row.logged)), std::string::npos);
    }
    if (row.closed) {
      EXPECT_EQ(session_->SocketFD, -1);
      EXPECT_EQ(state(), OSCLTTRN_DATA_STATE_NOT_LOGGED_IN);
      // A closed session sends nothing more.
      const size_t before = frames().size();
      const auto credentials = callCredentials();
      uint32_t agreed = 0;
      EXPECT_EQ(-1404, osCltTrnData_ObjectSeekToReadBytes(session_, &credentials, 0, 4096, &agreed));
      EXPECT_EQ(-1404, close());
      EXPECT_EQ(frames().size(), before);
    } else {
      // The reply was read whole: the ids move on and the session serves on.
      EXPECT_GT(session_->RxExchangeId, rxBefore);
      // Matters for the failed overlapped read: its request was in flight, and the failed reply
      // must still count it off.
      EXPECT_EQ(session_->AsyncRequestsInFlight, 0u);
      const auto credentials = callCredentials();
      uint32_t agreed = 0;
      EXPECT_EQ(state(), OSCLTTRN_DATA_STATE_READY);
      EXPECT_EQ(0, osCltTrnData_ObjectSeekToReadBytes(session_, &credentials, 0, 4096, &agreed));
      EXPECT_EQ(0, close());
    }
    // Holds on both paths: close clears the pointer even when it answers -1404.
    EXPECT_EQ(session_, nullptr);
    server_->stop();
  }
  // The reader's refusals are logged under its own name.
  for (const char* text : {"CHECK_RESPONSE_FLAG responseFlag=0", "Protocol versions do not match"}) {
    // The two texts stem from the rows with response flag 0 and protocol version + 1, so this
    // check depends on those rows having run.
    EXPECT_NE(lodestar_test::lineWith(logText(), text).find("osCltTrnDataPrv_ReadParseHeaderOpcode : Ln "),
              std::string::npos)
        << text;
  }
}

// A session out of the ready state, or without its link, sends nothing and
// answers -1404; the refusal is logged under the operation's name.
TEST_F(BadReplyTest, UnreadySessionsSendNothing) {
  struct Case {
    const char* name;
    uint32_t state;
    bool unlink;
    const char* logged;
  } cases[] = {
      {"logged in, not ready", OSCLTTRN_DATA_STATE_LOGGED_IN, false,
       "Client transport state machine is in invalid state : 1."},
      {"no link", OSCLTTRN_DATA_STATE_READY, true, "Server is offline."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    config_ = ServerConfig{};
    openWithJob(12);
    const auto credentials = callCredentials();
    const size_t before = frames().size();
    // Kept because the unlink case only hides the descriptor; the connection itself stays open and
    // is put back for the close.
    const int32_t fd = session_->SocketFD;
    session_->State = c.state;
    if (c.unlink) session_->SocketFD = -1;
    uint32_t agreed = 0;
    EXPECT_EQ(-1404, osCltTrnData_ObjectSeekToReadBytes(session_, &credentials, 0, 4096, &agreed));
    EXPECT_EQ(frames().size(), before);
    EXPECT_NE(lodestar_test::lineWith(logText(), c.logged).find("osCltTrnData_ObjectSeekToReadBytes : Ln "),
              std::string::npos);
    if (c.unlink) {
      // A missing link leaves the state alone, so restoring the descriptor is enough for a normal
      // close.
      EXPECT_EQ(state(), OSCLTTRN_DATA_STATE_READY);
      session_->SocketFD = fd;
      EXPECT_EQ(close(), 0);
    } else {
      // A wrong state also drops the link.
      EXPECT_EQ(session_->SocketFD, -1);
      EXPECT_EQ(close(), -1404);
    }
    server_->stop();
  }
}

// Null arguments and a request out of order fail before anything is sent.
TEST_F(BadReplyTest, BadArgumentsSendNothing) {
  openWithJob(12);
  const auto credentials = callCredentials();
  const size_t before = frames().size();
  // Unchanged ids show that no exchange was begun, beyond the frame count showing that none
  // arrived.
  const uint32_t tx = session_->TxExchangeId, rx = session_->RxExchangeId;
  uint32_t a = 0, b = 0, c = 0;
  uint16_t d = 0;
  uint8_t e = 0, f = 0, g = 0;
  uint64_t size = 0, stored = 0;
  JobStatisticsType statistics{};
  ClientPipelineStatisticsType pipeline{};
  ObjectDataJobType job{};
  BufferType buffer{0, nullptr};
  ObjectKeyExtent extent{};
  setString(extent.ObjectKey, "object");
  EXPECT_EQ(-1000, osCltTrnData_FinishObjectDataJob(session_, &credentials, nullptr, &job));
  EXPECT_EQ(-1000, osCltTrnData_ObjectFlush(session_, &credentials, 0, &pipeline, 0, 0, &size, nullptr, &statistics));
  // The null stands in the place of the agreed chunk data size, the third of the four outputs.
  EXPECT_EQ(-1000, osCltTrnData_ObjectSeekToWriteSections(session_, &credentials, 0, 0, 0, 1, 1, 1, 1, &a, &b, nullptr,
                                                         &d));
  EXPECT_EQ(-1000, osCltTrnData_ObjectMatchSection(session_, &credentials, 1, 0, 0, 0, 1, &buffer, 0, &e, &a, &f,
                                                   nullptr));
  EXPECT_EQ(-1000, osCltTrnData_ObjectStoreSection(session_, nullptr, 1, 0, 0, 0, 0, 0, 1, 1, &buffer, 0, &e, &f,
                                                   &g));
  EXPECT_EQ(-1000, osCltTrnData_ObjectSeekToReadOverlappedExtents(session_, &credentials, 0, 1, 1, &a, nullptr));
  // Nulls are checked before the state: this call gives -1000, while the same request with
  // credentials gives -1404 further down.
  EXPECT_EQ(-1000, osCltTrnData_ObjectReadOverlappedExtentBytesRequest(session_, nullptr, &extent, 0));
  EXPECT_EQ(-1000, osCltTrnData_ObjectReadOverlappedExtentBytesResponse(session_, &a, nullptr, &buffer, 0));
  // A request without the pre-request step finds the session in state 2.
  EXPECT_EQ(frames().size(), before);
  EXPECT_EQ(session_->TxExchangeId, tx);
  EXPECT_EQ(session_->RxExchangeId, rx);
  EXPECT_EQ(state(), OSCLTTRN_DATA_STATE_READY);
  // Has to stay last, because the wrong state drops the link and the calls above need a ready
  // session.
  EXPECT_EQ(-1404, osCltTrnData_ObjectReadOverlappedExtentBytesRequest(session_, &credentials, &extent, 0));
  EXPECT_EQ(frames().size(), before);
  EXPECT_EQ(session_->SocketFD, -1);
  (void)c;
  (void)stored;
}

}  // namespace
}  // namespace lodestar_data_test
