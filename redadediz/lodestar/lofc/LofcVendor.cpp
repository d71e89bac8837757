// The LoFC vendor commands: discovery, connect, disconnect, send, receive and
// parameters, each one MAINTENANCE IN or OUT command with service action 0x1F.
#include <cstring>

#include "lofc/LofcInternal.h"

namespace {

// Builds the 16-byte command blocks and applies the short replies to the socket. Byte 1 keeps the
// service action in its low five bits and the operation in the top three: 0x3F is connect or
// disconnect, 0x5F data, 0x7F parameters. Connect stores the CID and transmit sequence that later
// commands carry. Sending is issued here, while receiving is split into a builder and a completion
// step for the caller to use around its own command.
constexpr uint32_t kCommandTimeoutMs = 60000;
constexpr uint32_t kSendTimeoutMs = 120000;
constexpr uint8_t kMaintenanceIn = 0xA3;
constexpr uint8_t kMaintenanceOut = 0xA4;

// Multi-byte fields go high byte first: 0x1234 is stored as 0x12, 0x34.
void putU16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
void putU32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}
uint32_t getU32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 | p[3];
}

// Gives 0 until a connected port is recorded, so lofc_lib_do_connect takes its LodN as an
// argument.
uint8_t connectedLodN(const lodsock* sock) {
  return sock->connected && sock->connected->connected_port ? sock->connected->connected_port->lodn : 0;
}
uint8_t lodnBit(uint8_t lodn) { return lodn == 1 ? 0x80 : 0; }

}  // namespace

int lofc_lib_do_lodestar_discovery(lodsock* sock, uint8_t flags, void* buffer, uint32_t length) {
  // The allocation field has 16 bits: a length of 70000 is requested as 65535, and the transfer
  // gets the same limit.
  const uint32_t allocation = std::min<uint32_t>(length, 65535);
  uint8_t cdb[16] = {kMaintenanceIn, 0x1F, flags};
  putU16(cdb + 8, static_cast<uint16_t>(allocation));
  lofc_lib_scsi_set_timeout(sock, kCommandTimeoutMs);
  return lofc_lib_scsi_cdb(sock, cdb, sizeof cdb, buffer, allocation);
}

bool lofc_lib_do_connect(uint8_t lodn, lodsock* sock, bool force) {
  sock->error = 0;
  const uint8_t family = sock->domain == 2 ? 1 : 0;
  // LodN 1, domain 2 and no force give 0x80 | 0x40 | 0x01 = 0xC1 in byte 2.
  uint8_t cdb[16] = {kMaintenanceIn, 0x3F,
                     static_cast<uint8_t>(lodnBit(lodn) | (force ? 0 : 0x40) | family)};
  putU16(cdb + 3, sock->cid);
  putU16(cdb + 5, sock->listen_port);
  cdb[7] = sock->protocol_version;
  cdb[8] = LOFC_MINOR_VERSION;
  cdb[9] = 10;
  lodlog(sock, 3, "%s: os=%u protocol=%u cid=%u listen_port=%u LoFCLib=%u.%u\n", __func__, 0u, family, sock->cid,
         sock->listen_port, sock->protocol_version, LOFC_MINOR_VERSION);
  uint8_t reply[10] = {};
  lofc_lib_scsi_set_timeout(sock, kCommandTimeoutMs);
  const int received = lofc_lib_scsi_cdb(sock, cdb, sizeof cdb, reply, sizeof reply);
  if (received < 0) return false;
  if (received < 5) {
    lodlog(sock, 1, "%s: ERROR expected >= 5 bytes response to a lodestar connect, Got %d\n", __func__, received);
    sock->error = LOFC_ERR_CONNECT_REPLY_SHORT;
    return false;
  }
  if (reply[0] != 1) {
    lodlog(sock, 1, "%s: ERROR : Invalid protocol version Got:%u Min:%u Max:%u\n", __func__, reply[0], 1u, 1u);
    sock->error = LOFC_ERR_BAD_PROTOCOL_VERSION;
    return false;
  }
  sock->protocol_version = reply[0];
  sock->cid = static_cast<uint16_t>(reply[1] << 8 | reply[2]);
  sock->tx_seq = reply[3];
  // The window sits in bytes 6 to 9, so a reply of 5 to 9 bytes is accepted but leaves the window
  // as it was.
  if (received >= 10) sock->window = std::min(getU32(reply + 6), LOFC_MAX_PACKET);
  return true;
}

bool lofc_lib_do_disconnect(lodsock* sock) {
  sock->error = 0;
  if (sock->fd < 0) return false;
  uint8_t cdb[16] = {kMaintenanceOut, 0x3F, lodnBit(connectedLodN(sock))};
  putU16(cdb + 3, sock->cid);
  lofc_lib_scsi_set_timeout(sock, kCommandTimeoutMs);
  if (lofc_lib_scsi_cdb(sock, cdb, sizeof cdb, nullptr, 0) < 0) return false;
  // The CID is cleared only after the command succeeds; on failure the socket still holds it.
  sock->cid = 0;
  return true;
}

// With CRC on, bytes 6 to 9 carry the checksum in place of the length. tx_seq is sent but not
// advanced here. A middle packet with CRC on LodN 1 has byte 2 = 0x80 | 0x10 | 0x20 = 0xB0.
int lofc_lib_send_packet(lodsock* sock, const uint8_t* data, uint32_t length, bool first, bool last, bool resend) {
  sock->error = 0;
  const bool crc = sock->options & LODESTAR_OPTION_CRC32C;
  uint8_t cdb[16] = {kMaintenanceOut, 0x5F,
                     static_cast<uint8_t>(lodnBit(connectedLodN(sock)) | (first ? 0x04 : 0) | (resend ? 0x02 : 0) |
                                          (last ? 0 : 0x10) | (crc ? 0x20 : 0))};
  putU16(cdb + 3, sock->cid);
  cdb[5] = sock->tx_seq;
  putU32(cdb + 6, crc ? lofc_lib_crc32c(data, length) : length);
  lofc_lib_scsi_set_timeout(sock, kSendTimeoutMs);
  return lofc_lib_scsi_cdb(sock, cdb, sizeof cdb, const_cast<uint8_t*>(data), length);
}

// Fills the block without issuing it. While a checksum of earlier data is pending, bytes 6 to 9
// return it to the target in place of the requested length, and bit 0x20 marks that.
void lofc_lib_recv_cdb(lodsock* sock, uint32_t length, uint8_t wait_seconds, uint8_t cdb[16]) {
  std::memset(cdb, 0, 16);
  const bool crc = sock->options & LODESTAR_OPTION_CRC32C;
  cdb[0] = kMaintenanceIn;
  cdb[1] = 0x5F;
  cdb[2] = static_cast<uint8_t>(lodnBit(connectedLodN(sock)) | (crc ? 0x10 : 0) | (sock->rx_crc_pending ? 0x20 : 0));
  putU16(cdb + 3, sock->cid);
  cdb[5] = sock->rx_seq;
  putU32(cdb + 6, sock->rx_crc_pending ? sock->rx_crc : length);
  cdb[10] = wait_seconds;
}

void lofc_lib_recv_done(lodsock* sock, const uint8_t* buffer, int received) {
  // An empty or failed receive keeps the pending checksum, so the next receive command carries it
  // again.
  if (received < 1) return;
  if (sock->options & LODESTAR_OPTION_CRC32C) {
    sock->rx_crc = lofc_lib_crc32c(buffer, static_cast<size_t>(received));
    sock->rx_crc_pending = 1;
    lodlog(sock, 3, "%s: Rxed CRC32C:%08X\n", "lofc_lib_recv_packet", sock->rx_crc);
  } else {
    sock->rx_crc = 0;
    sock->rx_crc_pending = 0;
  }
}

void lofc_lib_get_parameters(lodsock* sock) {
  sock->error = 0;
  uint8_t cdb[16] = {kMaintenanceIn, 0x7F, lodnBit(connectedLodN(sock))};
  putU16(cdb + 3, sock->cid);
  cdb[9] = 8;
  uint8_t reply[8] = {};
  lofc_lib_scsi_set_timeout(sock, kCommandTimeoutMs);
  const int received = lofc_lib_scsi_cdb(sock, cdb, sizeof cdb, reply, sizeof reply);
  // A negative result leaves the window alone and sets no code here.
  if (received >= 0) {
    const bool refused = reply[0] != 0 && reply[1] != 8 && reply[2] != 1 && reply[3] != 6;
    if (received < 8 || refused)
      sock->error = LOFC_ERR_BAD_PARAMETER;
    else
      sock->window = getU32(reply + 4);
  }
  if (sock->error != 0)
    lodlog(sock, 1, "%s: ERROR: CID:%u During window change lodsock->error=%04X\n", __func__, sock->cid, sock->error);
}
