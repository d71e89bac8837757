// A simulated RedadEdiz Fibre Channel target behind the Fibre Channel
// library's device seam: SCSI generic devices with their INQUIRY and page
// 0x83 images, the targets they serve, and the LoFC vendor commands, with
// CHECK CONDITIONs, host statuses and system errors injectable per command.
// Each connection's byte streams go to an endpoint: an echo, or a relay to
// a TCP server such as the loopback test server.
#pragma once

#include <scsi/sg.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_dir.h"
#include "lofc/lodestar_seam.h"

namespace lofc_sim {

using Bytes = std::vector<uint8_t>;

class Endpoint {
 public:
  virtual ~Endpoint() = default;
  virtual void write(const uint8_t* data, size_t size) = 0;
  // Up to max bytes; waits up to waitMs for the first; 0 when none came.
  virtual size_t read(uint8_t* data, size_t max, int waitMs) = 0;
};

// Hands back whatever it is sent.
class EchoEndpoint : public Endpoint {
 public:
  void write(const uint8_t* data, size_t size) override;
  size_t read(uint8_t* data, size_t max, int waitMs) override;

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<uint8_t> bytes_;
};

// A TCP connection to 127.0.0.1:port.
class RelayEndpoint : public Endpoint {
 public:
  explicit RelayEndpoint(uint16_t port);
  ~RelayEndpoint() override;
  void write(const uint8_t* data, size_t size) override;
  size_t read(uint8_t* data, size_t max, int waitMs) override;

 private:
  int fd_ = -1;
};

enum class Command { Any, TestUnitReady, Inquiry, Discovery, Connect, Disconnect, Send, Receive, Parameters, Other };

struct Fault {
  Command command = Command::Any;
  std::string device;      // empty: any device
  uint32_t skip = 0;       // matching commands let through first
  uint32_t times = 1;      // then applied this many times
  uint16_t checkCondition = 0;  // ASC/ASCQ of a CHECK CONDITION
  uint8_t senseLength = 18;
  std::optional<uint32_t> senseWord;  // sense bytes 16 to 19 (the resend offset)
  uint8_t hostStatus = 0;
  int systemError = 0;                // SG_IO fails with this errno
  bool emptyReply = false;            // a receive answered with no bytes
};

struct Instance {
  std::string identifier;
  std::string alias;
  uint8_t protocols = 0x83;
  uint8_t lun8 = 0;
  uint8_t lodn = 0;
};

struct Device {
  std::string name;  // "sg3"
  bool charDevice = true;
  int sysfsType = 3;  // -1: no type file
  int sgVersion = 30536;
  uint8_t peripheral = 3;
  std::string vendor = "RZ      ", product = "RedadEdiz LoFC  ", revision = "LOD1";
  uint64_t wwnn = 0, wwpn = 0;
  std::vector<Instance> instances;
  std::optional<Bytes> discoveryReply;  // replaces the one made from instances
  std::optional<Bytes> page83;          // replaces the one made from wwnn and wwpn
  bool refuseUnforced = false;          // a node that answers 0xCA0B unless forced
  std::string backing;                  // real file the descriptor is opened on
};

// What the library put in one SG_IO request.
struct Request {
  std::string device;
  sg_io_hdr_t header{};
  Bytes cdb;
};

class Simulator {
 public:
  Simulator();  // installs itself as the library's device seam
  ~Simulator();
  Simulator(const Simulator&) = delete;
  Simulator& operator=(const Simulator&) = delete;

  Device& addDevice(const std::string& name, uint64_t wwnn, uint64_t wwpn, std::vector<Instance> instances);
  Device& device(const std::string& name);
  // A directory entry that is no device of ours ("st0", "sga", ...).
  void addEntry(const std::string& name, bool charDevice, int sysfsType);
  void addFault(const Fault& fault);
  void setEndpoint(std::function<std::unique_ptr<Endpoint>()> make);

  std::vector<Request> requests() const;
  void clearRequests();
  std::vector<uint32_t> sleeps() const;
  uint32_t scans() const { return scans_; }
  uint32_t connects() const;
  uint32_t protocolErrors() const { return protocolErrors_; }
  std::vector<std::string> connectOrder() const;  // device of each connect command
  uint32_t window = 524288;           // announced by connect and parameters
  size_t connectReplyBytes = 10;      // how much of the connect reply the target sends
  uint8_t connectVersion = 1;         // protocol version in the connect reply
  uint32_t commandMicroseconds = 200;  // how long every command takes on the clock
  int receiveWaitLimitMs = 3000;       // real wait for data behind one receive

  // Seam slots.
  void* openDir(const char* path);
  int readDir(void* dir, ::lofc_dir_entry* entry);
  void closeDir(void* dir);
  int deviceType(const char* name);
  int open(const char* path, int flags);
  int ioctl(int fd, unsigned long request, void* argument);
  int close(int fd);
  int clock(::timeval* now);
  void sleep(uint32_t milliseconds);

 private:
  struct Connection {
    uint16_t cid = 0;
    std::shared_ptr<Endpoint> endpoint;
    uint8_t tx = 0, rx = 0;
    Bytes pending;  // bytes of the send call in progress
  };
  struct Entry {
    std::string name;
    bool charDevice;
    int sysfsType;
  };
  int serve(Device& dev, sg_io_hdr_t& io);
  void checkCondition(sg_io_hdr_t& io, uint16_t ascq, uint8_t senseLength = 18,
                      std::optional<uint32_t> word = std::nullopt);
  std::optional<Fault> takeFault(Command command, const std::string& device);
  void finish(sg_io_hdr_t& io, size_t transferred);
  Command kindOf(const uint8_t* cdb) const;

  mutable std::mutex mutex_;
  vault_test::TempDir tmp_{"lofc-sim"};
  std::string dir_;
  std::vector<std::unique_ptr<Device>> devices_;
  std::vector<Entry> entries_;
  std::map<int, Device*> open_;
  std::vector<Fault> faults_;
  std::map<uint16_t, Connection> connections_;
  uint16_t nextCid_ = 0x101;
  std::function<std::unique_ptr<Endpoint>()> makeEndpoint_;
  std::vector<Request> requests_;
  std::vector<uint32_t> sleeps_;
  std::vector<std::string> connectOrder_;
  std::atomic<uint32_t> scans_{0};
  std::atomic<uint32_t> protocolErrors_{0};
  std::atomic<int64_t> clockUs_{1700000000LL * 1000000};
};

uint32_t crc32c(const uint8_t* data, size_t size);

}  // namespace lofc_sim
