// The connection layer against a small loopback peer written here.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "LinkTestSupport.h"
#include "mod_lib/Tcp.h"

namespace {

constexpr uint64_t MiB = 1 << 20;

// Listens on a loopback address (port chosen by the system) and serves one
// connection with a handler on its own thread.
class LoopbackPeer {
 public:
  // On failure the descriptor is reset to -1 and the port stays 0, which callers detect through
  // ok() before they use the peer.
  explicit LoopbackPeer(const sockaddr* address, socklen_t length) {
    fd_ = socket(address->sa_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Once the socket listens, the kernel completes connections by itself, so a client may connect
    // before the serving thread has reached accept.
    if (fd_ < 0 || bind(fd_, address, length) != 0 || listen(fd_, 4) != 0) {
      if (fd_ >= 0) close(fd_);
      fd_ = -1;
      return;
    }
    sockaddr_storage bound{};
    socklen_t boundLength = sizeof bound;
    // v4() and v6() leave the port at 0, so the port the system picked is known only by asking the
    // bound socket.
    getsockname(fd_, reinterpret_cast<sockaddr*>(&bound), &boundLength);
    port_ = ntohs(bound.ss_family == AF_INET ? reinterpret_cast<sockaddr_in*>(&bound)->sin_port
                                             : reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port);
  }
  static LoopbackPeer v4() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return LoopbackPeer(reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  static LoopbackPeer v6() {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    return LoopbackPeer(reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  // Only the descriptor and port are moved, not the thread, so a peer may be moved only before
  // serve(). Clearing the source descriptor keeps its destructor from closing the socket.
  LoopbackPeer(LoopbackPeer&& other) noexcept : fd_(other.fd_), port_(other.port_) { other.fd_ = -1; }
  ~LoopbackPeer() {
    // The thread uses fd_ in accept, so it is joined before the socket is closed. The join lasts
    // as long as the handler runs: with a draining handler, the client must have closed its link
    // first.
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  uint16_t port() const { return port_; }
  // Accepts one connection and runs handler(fd) on the peer's thread.
  void serve(std::function<void(int)> handler) {
    // The thread keeps a pointer to this object, which must therefore stay in place from here on.
    // The handler is captured by value, but whatever it refers to must outlive the thread.
    thread_ = std::thread([this, handler] {
      const int client = accept(fd_, nullptr, nullptr);
      if (client < 0) return;
      handler(client);
      // Closing when the handler returns is what the client sees as the end of the stream.
      close(client);
    });
  }
  void join() {
    if (thread_.joinable()) thread_.join();
  }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
};

AddressPortType addressOf(const char* text, uint16_t port) {
  AddressPortType address{};
  // The size leaves out the terminating null, which the zero initialisation supplies. The text
  // must therefore fit in the array with a byte to spare.
  address.Address.StringSize = static_cast<uint32_t>(std::strlen(text));
  std::memcpy(address.Address.String, text, address.Address.StringSize);
  address.PortNumber = port;
  return address;
}

size_t drain(int fd) {
  std::vector<uint8_t> sink(256 * 1024);
  size_t total = 0;
  for (;;) {
    const ssize_t got = recv(fd, sink.data(), sink.size(), 0);
    // Both an orderly close (0) and an error (-1) end the loop, and the count so far is returned
    // in either case.
    if (got <= 0) return total;
    total += static_cast<size_t>(got);
  }
}

void sendAll(int fd, const uint8_t* data, size_t size) {
  while (size > 0) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise SIGPIPE
    // could end the whole test process. send may also take fewer bytes than offered, hence the
    // loop.
    const ssize_t sent = send(fd, data, size, MSG_NOSIGNAL);
    if (sent <= 0) return;
    data += sent;
    size -= static_cast<size_t>(sent);
  }
}

// A connected TCP link to a peer, closed at the end.
struct Link {
  TestLog log;
  InterfaceContext* interface = nullptr;
  int fd = -1;
  SessionOptionsType options{};
  ~Link() {
    // A test may disconnect by itself; Disconnect then sets the pointer to null, and this check
    // prevents a second disconnect.
    if (interface) osCltTcp_Disconnect(log.context(), &interface, fd);
  }
  bool connect(const char* address, uint16_t port) {
    const AddressPortType server = addressOf(address, port);
    AddressPortType connected{};
    // The link's options are passed here, so a test has to set them before it calls connect.
    fd = osCltTcp_Connect(log.context(), &server, &options, &interface, &connected);
    return fd >= 0 && interface;
  }
};

// Records every throughput delta; can fail from a chosen call on.
struct DeltaRecorder {
  std::vector<ClientThroughputStatistics> deltas;
  // Counts the calls that still succeed: 0 fails the first call, 2 fails from the third on, and a
  // negative value never fails.
  int failFromCall = -1;
  static int32_t callback(void* self, const ClientThroughputStatistics*, const ClientThroughputStatistics* delta) {
    auto* recorder = static_cast<DeltaRecorder*>(self);
    // Recorded before the result is chosen, so a failing call appears in the list too.
    recorder->deltas.push_back(*delta);
    return recorder->failFromCall >= 0 && static_cast<int>(recorder->deltas.size()) > recorder->failFromCall ? -1 : 0;
  }
};

struct Stats {
  ClientStatsContext* context = nullptr;
  DeltaRecorder recorder;
  explicit Stats(LogContextType* log) {
    EXPECT_EQ(0, osCltStats_InitStats(log, &context));
    // The context keeps the address of this object's recorder, so a Stats must not be copied or
    // moved while it is in use.
    EXPECT_EQ(0, osCltStats_UpdateCallback(context, DeltaRecorder::callback, &recorder));
  }
  ~Stats() { osCltStats_FreeStats(&context); }
};

}  // namespace

TEST(TcpConnect, ReachesLoopbackByAddressAndName) {
  // "localhost" is reached through its first resolved address; listen there.
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* resolved = nullptr;
  ASSERT_EQ(0, getaddrinfo("localhost", nullptr, &hints, &resolved));
  // The first result decides which loopback the peer listens on, because the order of IPv4 and
  // IPv6 entries depends on the system.
  const bool localhostIsV6 = resolved->ai_family == AF_INET6;
  freeaddrinfo(resolved);

  const struct {
    const char* address;
    bool v6;
    const char* expected;
  } cases[] = {{"127.0.0.1", false, "127.0.0.1"},
               {"::1", true, "::1"},
               {"localhost", localhostIsV6, localhostIsV6 ? "::1" : "127.0.0.1"}};
  for (const auto& c : cases) {
    LoopbackPeer peer = c.v6 ? LoopbackPeer::v6() : LoopbackPeer::v4();
    if (!peer.ok()) {
      // Only IPv6 may be absent; a missing IPv4 loopback fails the test.
      ASSERT_TRUE(c.v6) << "no IPv4 loopback";
      continue;  // no IPv6 loopback in this environment
    }
    // Draining holds the connection open until the client disconnects.
    peer.serve([](int fd) { drain(fd); });
    TestLog log;
    SessionOptionsType options{};
    options.SocketConnectRetries = 2;
    options.SocketSndRcvTimeoutMilliseconds = 1500;
    const AddressPortType server = addressOf(c.address, peer.port());
    AddressPortType connected{};
    InterfaceContext* interface = nullptr;
    const int fd = osCltTcp_Connect(log.context(), &server, &options, &interface, &connected);
    ASSERT_GE(fd, 0) << c.address;
    ASSERT_NE(nullptr, interface);
    EXPECT_EQ(OSCLT_INTERFACE_TYPE_TCP, interface->InterfaceType);
    // The address reported back is numeric even when the client was given a name.
    EXPECT_STREQ(c.expected, connected.Address.String);
    EXPECT_EQ(std::strlen(c.expected), connected.Address.StringSize);
    EXPECT_EQ(peer.port(), connected.PortNumber);
    EXPECT_TRUE(log.contains("Added TCP_SYNCNT socket option"));
    EXPECT_TRUE(log.contains("Timeout : 1.500000 secs."));
    // Must come before the end of the iteration, where the peer's destructor waits for the
    // draining thread.
    EXPECT_EQ(0, osCltTcp_Disconnect(log.context(), &interface, fd));
    EXPECT_EQ(nullptr, interface);
  }
}

TEST(TcpConnect, FailsOnAClosedPortAndMissingArguments) {
  uint16_t port = 0;
  {
    LoopbackPeer closed = LoopbackPeer::v4();  // bound, then closed at the end of the block
    ASSERT_TRUE(closed.ok());
    port = closed.port();
  }
  TestLog log;
  const AddressPortType server = addressOf("127.0.0.1", port);
  AddressPortType connected{};
  InterfaceContext* interface = reinterpret_cast<InterfaceContext*>(&connected);  // must be reset
  EXPECT_EQ(-1, osCltTcp_Connect(log.context(), &server, nullptr, &interface, &connected));
  EXPECT_EQ(nullptr, interface);
  // This message shows that the call got as far as connecting, so the null options were not the
  // cause of the failure.
  EXPECT_TRUE(log.contains("Error connecting client socket to IPv4 server address 127.0.0.1"));
  EXPECT_EQ(-1, osCltTcp_Connect(log.context(), nullptr, nullptr, &interface, &connected));
  EXPECT_EQ(-1, osCltTcp_Connect(log.context(), &server, nullptr, nullptr, &connected));
  EXPECT_EQ(-1, osCltTcp_Connect(log.context(), &server, nullptr, &interface, nullptr));
  EXPECT_EQ(-1, osCltTcp_Disconnect(log.context(), nullptr, 0));
  EXPECT_EQ(-1, osCltTcp_Disconnect(log.context(), &interface, 0));
}

TEST(TcpConnect, FibreChannelIdentifiersGoToTheFibreChannelLibrary) {
  TestLog log;
  const struct {
    const char* address;
    ErrorNum expected;
  } cases[] = {{"LOFC-9", OSCLT_ERR_NO_DEVICES_DISCOVERED}, {"LOFC-", OSCLT_ERR_INVALID_ADDRESS}};
  for (const auto& c : cases) {
    const AddressPortType server = addressOf(c.address, 9387);
    AddressPortType connected{};
    InterfaceContext* interface = nullptr;
    // The specific error code is returned here, unlike the plain -1 of a refused TCP connection.
    EXPECT_EQ(c.expected, osCltTcp_Connect(log.context(), &server, nullptr, &interface, &connected)) << c.address;
    EXPECT_EQ(nullptr, interface);  // freed (the sanitizer checks the memory)
  }
  EXPECT_TRUE(log.contains("Lodestar socket opened with error: 32793 (No LoFC devices discovered)"));
  EXPECT_TRUE(log.contains("Unable to initialise the Interface Context: servAddr: LOFC-9 return: -1452"));
}

TEST(TcpAddress, ClassifiesAddresses) {
  TestLog log;
  const struct {
    const char* text;
    uint32_t format;
  } cases[] = {{"LOFC-12345", 2}, {"LOFC-server", 2}, {"10.0.0.1", 0},    {"::1", 1},       {"fe80::1", 1},
               {"server.example", 9}, {"10.0.0", 9}, {"10.0.0.256", 9}, {"lofc-1", 9},     {"", 9}};
  for (const auto& c : cases) {
    const AddressPortType address = addressOf(c.text, 0);
    // 99 is none of the expected formats, so an output that was never written would show up.
    uint32_t format = 99;
    EXPECT_EQ(0, osCltTcp_GetAddressType(log.context(), &address, &format));
    EXPECT_EQ(c.format, format) << c.text;
  }
  uint32_t format = 0;
  const AddressPortType address = addressOf("x", 0);
  EXPECT_EQ(-1000, osCltTcp_GetAddressType(log.context(), nullptr, &format));
  EXPECT_EQ(-1000, osCltTcp_GetAddressType(log.context(), &address, nullptr));
}

TEST(TcpAddress, ResolvesNamesButNeverFibreChannelIdentifiers) {
  TestLog log;
  AddressPortType resolved = addressOf("old", 4321);
  const AddressPortType lofc = addressOf("LOFC-1", 0);
  EXPECT_EQ(-1403, osCltTcp_ResolveAddress(log.context(), &lofc, 0, &resolved));
  EXPECT_TRUE(log.contains("Address passed in for resolving (LOFC-1) is a LOFC address."));
  EXPECT_FALSE(log.contains("Unable to resolve"));
  const AddressPortType localhost = addressOf("localhost", 0);
  // Format 2 is the one for Fibre Channel identifiers, and a host name cannot be resolved to it.
  EXPECT_EQ(-1403, osCltTcp_ResolveAddress(log.context(), &localhost, 2, &resolved));
  ASSERT_EQ(0, osCltTcp_ResolveAddress(log.context(), &localhost, 0, &resolved));
  EXPECT_STREQ("127.0.0.1", resolved.Address.String);
  EXPECT_EQ(9u, resolved.Address.StringSize);
  // Resolving replaces the address but keeps the port that was already in the output.
  EXPECT_EQ(4321, resolved.PortNumber);
  const AddressPortType literal = addressOf("::1", 0);
  ASSERT_EQ(0, osCltTcp_ResolveAddress(log.context(), &literal, 1, &resolved));
  EXPECT_STREQ("::1", resolved.Address.String);
  // A missing log context gives -1, while the other missing arguments give -1000.
  EXPECT_EQ(-1, osCltTcp_ResolveAddress(nullptr, &literal, 1, &resolved));
  EXPECT_EQ(-1000, osCltTcp_ResolveAddress(log.context(), nullptr, 1, &resolved));
  EXPECT_EQ(-1000, osCltTcp_ResolveAddress(log.context(), &literal, 1, nullptr));
}

// A link to a peer that reads everything until the link closes.
class SendToDrainingPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(peer.ok());
    peer.serve([this](int fd) { received = drain(fd); });
    ASSERT_TRUE(link.connect("127.0.0.1", peer.port()));
    stats = std::make_unique<Stats>(link.log.context());
  }
  // Closes the link; the bytes the peer received.
  size_t closeAndCount() {
    // The order matters: disconnecting ends the peer's drain, the join waits until the handler has
    // stored its total, and only then is the count final.
    EXPECT_EQ(0, osCltTcp_Disconnect(link.log.context(), &link.interface, link.fd));
    peer.join();
    return received;
  }
  LoopbackPeer peer = LoopbackPeer::v4();
  std::atomic<size_t> received{0};
  Link link;
  std::unique_ptr<Stats> stats;
};

TEST_F(SendToDrainingPeer, SendsInMebibyteIncrementsWithOneDeltaEach) {
  TransportStatisticsType transport{};
  const std::vector<uint8_t> data(3 * MiB, 0x5A);
  // 3 MiB go out as three increments of 1 MiB, each reported with a transmit call count of 1.
  EXPECT_EQ(int64_t(3 * MiB), osCltTcp_Send(link.log.context(), &link.interface, link.fd, data.data(), data.size(),
                                             stats->context, &transport));
  ASSERT_EQ(3u, stats->recorder.deltas.size());
  for (const auto& delta : stats->recorder.deltas) {
    EXPECT_EQ(MiB, delta.WriteBytesTransmitted);
    EXPECT_EQ(1u, delta.TransmitCallCount);
    EXPECT_EQ(0u, delta.ReadBytesReceived);
  }
  EXPECT_EQ(0, osCltTcp_Send(link.log.context(), &link.interface, link.fd, data.data(), 0, stats->context, &transport));
  EXPECT_EQ(-1, osCltTcp_Send(link.log.context(), &link.interface, link.fd, nullptr, 1, nullptr, &transport));
  EXPECT_TRUE(link.log.contains("Sent a total of 3145728 bytes."));
  // The total is still exactly 3 MiB, so neither the empty send nor the rejected null buffer put
  // bytes on the wire.
  EXPECT_EQ(3 * MiB, closeAndCount());
}

TEST(TcpTransfer, ReceivesInTwoMebibyteIncrements) {
  // Declared before the peer, whose thread reads it until the peer is joined.
  std::vector<uint8_t> data(3 * MiB);
  // i * 7 repeats every 256 bytes, and i / 4096 shifts the pattern by one per 4 KiB block: byte 0
  // is 0 and byte 4096 is 1. Data displaced by one block therefore fails the comparison.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 + i / 4096);
  LoopbackPeer peer = LoopbackPeer::v4();
  ASSERT_TRUE(peer.ok());
  peer.serve([&](int fd) { sendAll(fd, data.data(), data.size()); });
  Link link;
  ASSERT_TRUE(link.connect("127.0.0.1", peer.port()));
  Stats stats(link.log.context());
  TransportStatisticsType transport{};
  std::vector<uint8_t> got(3 * MiB);
  EXPECT_EQ(int64_t(3 * MiB), osCltTcp_Read(link.log.context(), &link.interface, link.fd, got.data(), got.size(),
                                             stats.context, &transport, &link.options));
  EXPECT_EQ(data, got);
  // 3 MiB are read as 2 MiB and then the remaining 1 MiB. There is one delta per increment,
  // however the stream was split in transit.
  ASSERT_EQ(2u, stats.recorder.deltas.size());
  EXPECT_EQ(2 * MiB, stats.recorder.deltas[0].ReadBytesReceived);
  EXPECT_EQ(1 * MiB, stats.recorder.deltas[1].ReadBytesReceived);
  ClientThroughputStatistics totals{};
  ASSERT_EQ(0, osCltStats_GetStats(stats.context, &totals));
  EXPECT_EQ(2u, totals.ReceiveCallCount);
  EXPECT_EQ(3 * MiB, totals.ReadBytesReceived);
}

TEST(TcpTransfer, FailsWhenThePeerClosesOrStaysSilent) {
  {
    LoopbackPeer peer = LoopbackPeer::v4();
    ASSERT_TRUE(peer.ok());
    peer.serve([](int fd) {
      const uint8_t part[10] = {};
      sendAll(fd, part, sizeof part);  // then closes mid-frame
    });
    Link link;
    ASSERT_TRUE(link.connect("127.0.0.1", peer.port()));
    std::vector<uint8_t> buffer(100);
    // Ten of the 100 requested bytes arrive before the close; a partial read is reported as -1,
    // not as 10.
    EXPECT_EQ(-1, osCltTcp_Read(link.log.context(), &link.interface, link.fd, buffer.data(), buffer.size(), nullptr,
                                nullptr, &link.options));
    EXPECT_TRUE(link.log.contains("connection closed by peer, Socket: " + std::to_string(link.fd)));
  }
  {
    // Declared before the peer, so it outlives the thread that polls it.
    std::atomic<bool> done{false};
    LoopbackPeer peer = LoopbackPeer::v4();
    ASSERT_TRUE(peer.ok());
    peer.serve([&](int) {
      while (!done) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    });
    Link link;
    link.options.SocketPollTimeoutMilliseconds = 100;
    ASSERT_TRUE(link.connect("127.0.0.1", peer.port()));
    std::vector<uint8_t> buffer(100);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(-1, osCltTcp_Read(link.log.context(), &link.interface, link.fd, buffer.data(), buffer.size(), nullptr,
                                nullptr, &link.options));
    // Shows that the read waited for its poll timeout rather than failing at once; 90 leaves some
    // slack below the configured 100 ms.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(90));
    EXPECT_TRUE(link.log.contains("Error receiving on socket: " + std::to_string(link.fd)));
    // Releases the handler; otherwise the peer's destructor would wait for it forever.
    done = true;
  }
  {
    // A link another thread has disconnected (descriptor -1) fails at once,
    // even with no poll timeout: poll() alone would wait forever.
    LoopbackPeer peer = LoopbackPeer::v4();
    ASSERT_TRUE(peer.ok());
    peer.serve([](int) {});
    Link link;
    link.options.SocketPollTimeoutMilliseconds = 0;
    ASSERT_TRUE(link.connect("127.0.0.1", peer.port()));
    std::vector<uint8_t> buffer(100);
    // Only the argument is -1. link.fd keeps the real descriptor, so the Link destructor can still
    // close it.
    EXPECT_EQ(-1, osCltTcp_Read(link.log.context(), &link.interface, -1, buffer.data(), buffer.size(), nullptr, nullptr,
                                &link.options));
    EXPECT_TRUE(link.log.contains("Error receiving on socket: -1. Errno : " + std::to_string(EBADF)));
  }
}

TEST_F(SendToDrainingPeer, ThroughputCallbackErrorStopsTheSendAfterOneIncrement) {
  // Makes the very first delta fail.
  stats->recorder.failFromCall = 0;
  const std::vector<uint8_t> data(3 * MiB, 1);
  EXPECT_EQ(-1, osCltTcp_Send(link.log.context(), &link.interface, link.fd, data.data(), data.size(), stats->context,
                              nullptr));
  EXPECT_EQ(1u, stats->recorder.deltas.size());
  EXPECT_TRUE(link.log.contains("Error incrementing stats counters"));
  // The statistics are updated after the bytes have gone out, so the peer has the first increment
  // although the send returned -1.
  EXPECT_EQ(MiB, closeAndCount());
}

namespace {
// Atomic because the handler runs on the reader thread while the test thread reads the count.
std::atomic<int> g_signals{0};
void countSignal(int) { ++g_signals; }
}  // namespace

TEST(TcpTransfer, SignalsDoNotFailABlockedRead) {
  // Without SA_RESTART poll and recv return EINTR on every signal.
  struct sigaction action {}, previous{};
  action.sa_handler = countSignal;
  sigemptyset(&action.sa_mask);
  ASSERT_EQ(0, sigaction(SIGUSR1, &action, &previous));

  // Gates the peer: 1 releases the first 50 bytes and 2 the rest. The data thus arrives only after
  // the signal meant to precede it.
  std::atomic<int> stage{0};
  LoopbackPeer peer = LoopbackPeer::v4();
  ASSERT_TRUE(peer.ok());
  peer.serve([&](int fd) {
    const uint8_t half[50] = {1, 2, 3};
    while (stage < 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    sendAll(fd, half, sizeof half);
    while (stage < 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    sendAll(fd, half, sizeof half);
    drain(fd);
  });
  Link link;
  // Far longer than the sleeps below, which add up to 180 ms, so a timeout cannot end the read.
  link.options.SocketPollTimeoutMilliseconds = 10000;
  ASSERT_TRUE(link.connect("127.0.0.1", peer.port()));
  std::vector<uint8_t> buffer(100);
  std::atomic<int64_t> result{0};
  std::thread reader([&] {
    result = osCltTcp_Read(link.log.context(), &link.interface, link.fd, buffer.data(), buffer.size(), nullptr,
                           nullptr, &link.options);
  });
  const pthread_t readerThread = reader.native_handle();
  // Gives the reader time to block. Nothing confirms that it has, so shortening the sleeps could
  // let a signal arrive outside the intended call.
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  // Directed at the reader thread; a signal sent to the process could be handled by another thread
  // and interrupt nothing under test.
  pthread_kill(readerThread, SIGUSR1);  // in the poll
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  stage = 1;
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  pthread_kill(readerThread, SIGUSR1);  // in the recv, half the frame read
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  stage = 2;
  reader.join();
  EXPECT_EQ(100, result.load());
  // Confirms that both signals were really handled, without which the successful read would prove
  // little.
  EXPECT_EQ(2, g_signals.load());
  EXPECT_EQ(1, buffer[0]);
  // Index 50 is the first byte of the second half, so the read continued behind the first half
  // after the interruption instead of starting over.
  EXPECT_EQ(1, buffer[50]);
  // Signal handling is shared by the whole process, so the earlier action is put back for later
  // tests.
  sigaction(SIGUSR1, &previous, nullptr);
}
