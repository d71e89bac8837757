// SCSI generic transport: opening a device for a socket, running one command
// with SG_IO, turning how it ended into the socket's error code, and the
// socket's short command history.
#include <fcntl.h>
#include <time.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <ctime>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "lofc/LofcInternal.h"

namespace {

// Lowest sg driver version accepted by an open. The number holds major, minor and patch as decimal
// groups, so 30000 is 3.0.0 and 30536 is 3.5.36.
constexpr int kMinimumSgVersion = 30000;
// Asked for in bytes on every open. A refusal is only logged, so no caller may count on having
// this much.
constexpr int kReservedSize = 1048576;
constexpr uint32_t kDefaultTimeoutMs = 10000;
constexpr uint32_t kInquiryTimeoutMs = 60000;
// Retries after the first try: an ioctl that keeps failing with EDOM is issued four times, with
// pauses of 5, 10 and 15 ms between.
constexpr int kEdomRetries = 3;
// A device that keeps reporting a unit attention is given up after this many.
constexpr int kUnitAttentionAttempts = 8;

// Process-wide; set by a caller between opens, read by every open.
std::atomic<int> g_openFlags{O_RDWR};

// The direction is 0 for data going to the device, 1 for data coming from it and 2 for no data.
// lofc_lib_scsi_exec_on reads a command's direction with the same meaning.
struct Opcode {
  uint8_t code;
  uint8_t direction;
  const char* name;
};
// Entries may stand in any order, since makeOpcodeTable places each by its code. If a code were
// listed twice, the later entry would win.
constexpr Opcode kNamedOpcodes[] = {
    {0x04, 0, "FormatMedium"}, {0x07, 0, "InitElemStatus"}, {0x0A, 0, "Write(6)"}, {0x13, 0, "Verify"},
    {0x15, 0, "ModeSelect(6)"}, {0x18, 0, "Copy"}, {0x1D, 0, "SendDiagnostic"}, {0x2A, 0, "Write(10)"},
    {0x2E, 0, "WriteandVerify"}, {0x30, 0, "SearchDataHigh"}, {0x31, 0, "SearchDataEqual"},
    {0x32, 0, "SearchDataLow"}, {0x39, 0, "Compare"}, {0x3A, 0, "CopyandVerify"}, {0x3B, 0, "WriteBuffer"},
    {0x3F, 0, "WriteLong"}, {0x40, 0, "ChangeDefinition"}, {0x41, 0, "WriteSame"}, {0x4C, 0, "LogSelect"},
    {0x55, 0, "ModeSelect(10)"}, {0x5F, 0, "PersReserveOut"}, {0x83, 0, "Extended Copy"},
    {0x87, 0, "AccessCtrlOut"}, {0x8D, 0, "WriteAttrib"}, {0x9F, 0, "ServiceOut(16)"}, {0xA4, 0, "MaintenanceOut"},
    {0xA9, 0, "ServiceOut(12)"}, {0xB5, 0, "SecurityOut"}, {0xB6, 0, "SendVolumeTag"},
    {0x02, 1, "RequestBlkAddr"}, {0x03, 1, "RequestSense"}, {0x05, 1, "ReadBlockLimits"}, {0x08, 1, "Read(6)"},
    {0x12, 1, "Inquiry"}, {0x1A, 1, "ModeSense(6)"}, {0x1C, 1, "ReceiveDiagResults"}, {0x25, 1, "ReadCapacity"},
    {0x28, 1, "Read(10)"}, {0x34, 1, "Read Position"}, {0x37, 1, "ReadDefectData"}, {0x3C, 1, "ReadBuffer"},
    {0x3E, 1, "ReadLong"}, {0x44, 1, "ReportDensitySpt"}, {0x4D, 1, "LogSense"}, {0x5A, 1, "ModeSense(10)"},
    {0x5E, 1, "PersReserveIn"}, {0x84, 1, "RecvCopyRes"}, {0x86, 1, "AccessCtrlIn"}, {0x8C, 1, "Read Attrib"},
    {0x9E, 1, "ServiceIn(16)"}, {0xA0, 1, "Report LUNs"}, {0xA2, 1, "SecurityIn"}, {0xA3, 1, "MaintenanceIn"},
    {0xAB, 1, "ServiceIn(12)"}, {0xB4, 1, "RdElemStatAttchd"}, {0xB8, 1, "ReadElementStatus"},
    {0xC6, 1, "CD read play status"}, {0xC7, 1, "CD Read Track Info"},
    {0x00, 2, "TestUnitReady"}, {0x01, 2, "Rewind"}, {0x0B, 2, "SetCapacity"}, {0x0C, 2, "SeekBlock"},
    {0x10, 2, "WriteFilemarks"}, {0x11, 2, "Space"}, {0x14, 2, "RecoverBfrdData"}, {0x16, 2, "ReserveUnit"},
    {0x17, 2, "ReleaseUnit"}, {0x19, 2, "Erase"}, {0x1B, 2, "LoadUnload"}, {0x1E, 2, "Prev-AllowMediaRemoval"},
    {0x1F, 2, "MediaCensus"}, {0x2B, 2, "Locate"}, {0x2F, 2, "Verify"}, {0x33, 2, "SetLimits"},
    {0x35, 2, "SynchrCache"}, {0x36, 2, "Lck/UnlckCache"}, {0x56, 2, "Reserve(10)"}, {0x57, 2, "Release(10)"},
    {0x80, 2, "WriteFilemarks(16)"}, {0x81, 2, "ReadReverse(16)"}, {0x88, 2, "Read(16)"}, {0x8A, 2, "Write(16)"},
    {0x8F, 2, "Verify(16)"}, {0x91, 2, "Space(16)"}, {0x92, 2, "Locate(16)"}, {0x93, 2, "Erase(16)"},
    {0xA5, 2, "MoveMedium"}, {0xA6, 2, "ExchangeMedium"}, {0xA7, 2, "MoveMediumAttchd"}, {0xC0, 2, "CD Play Audio"},
    {0xC2, 2, "Enable TLR"}, {0xC4, 2, "CD Eject"},
};

// Fills all 256 slots with a placeholder of direction 2 and then overlays the named entries. An
// index of type uint8_t therefore needs no range check: 0x12 finds Inquiry, while the unnamed 0x06
// yields "CommandName" and no data transfer.
constexpr std::array<Opcode, 256> makeOpcodeTable() {
  std::array<Opcode, 256> table{};
  for (int i = 0; i < 256; ++i) table[i] = {static_cast<uint8_t>(i), 2, "CommandName"};
  for (const Opcode& o : kNamedOpcodes) table[o.code] = o;
  return table;
}
constexpr std::array<Opcode, 256> kOpcodes = makeOpcodeTable();

struct DriverText {
  uint32_t code;
  const char* text;
};
// Texts for the driver_status values that opening and executing leave in the socket. A new status
// code needs an entry here, or it is reported as "Unknown".
constexpr DriverText kDriverTexts[] = {
    {0, "Command succeeded"},
    {1, "Command didn't complete within timeout"},
    {3, "Bus free occurred unexpectedly"},
    {5, "Drive requested or supplied wrong number of bytes"},
    {9, "No response from drive during selection"},
    {16, "Some illegal phase change occurred"},
    {32, "The auto request sense didn't work.."},
    {48, "Command failed for some other reason"},
    {66, "Something we really don't understand"},
    {80, "open() call failed, check FC zoning"},
    {81, "malloc() call failed"},
    {82, "Linux open failed, no dev file"},
    {83, "Linux open failed, no sg3 driver"},
    {84, "CreateFile/open/ioctl call failed with EACCES error"},
    {85, "open/ioctl call failed with ENOMEM error"},
    {86, "Failed to open proc to get sg devices"},
    {87, "Failed to close proc to get sg devices"},
    {88, "open/ioctl call failed with EBUSY error"},
    {89, "open/ioctl call failed with EINTR error (Probably caused by SIGCHLD receipt)"},
    {90, "ioctl call failed with unfamiliar errno"},
    {91, "Command failed with SG_ERR_DID_BUS_BUSY"},
    {92, "Command failed with SG_ERR_DID_ABORT"},
    {93, "Command failed with SG_ERR_DID_PARITY"},
    {94, "Command failed with SG_ERR_DID_RESET"},
    {95, "ioctl call failed with EFAULT error (invalid buffer ptr)"},
    {96, "Bad parameter (first try) passed to driver"},
    {97, "Bad parameter (retry) passed to driver"},
    {255, "Illegal request passed to driver"},
};

// Indexed directly by the host status of the sg header, so the position of each name is its value
// and the order must not change. Values of 12 and above have no name.
constexpr const char* kHostStatusNames[] = {
    "SG_ERR_DID_OK",       "SG_ERR_DID_NO_CONNECT", "SG_ERR_DID_BUS_BUSY", "SG_ERR_DID_TIME_OUT",
    "SG_ERR_DID_BAD_TARGET", "SG_ERR_DID_ABORT",    "SG_ERR_DID_PARITY",   "SG_ERR_DID_ERROR",
    "SG_ERR_DID_RESET",    "SG_ERR_DID_BAD_INTR",   "SG_ERR_DID_PASSTHROUGH", "SG_ERR_DID_SOFT_ERROR"};

const char* hostStatusName(uint32_t status) {
  return status < std::size(kHostStatusNames) ? kHostStatusNames[status] : "Unknown";
}

// Works in 64 bits so that the borrow between seconds and microseconds comes out right: from 1 s
// 900000 us to 2 s 100000 us is 1000000 - 900000 + 100000 = 200000. A clock that was set back in
// between gives 0. The result wraps after about 71 minutes.
uint32_t elapsedMicroseconds(const timeval& start, const timeval& end) {
  const int64_t us = (static_cast<int64_t>(end.tv_sec) - start.tv_sec) * 1000000 - start.tv_usec + end.tv_usec;
  return us < 0 ? 0 : static_cast<uint32_t>(us);
}

// Five errno values have a status of their own; the rest take the caller's fallback, which is 80
// for a failed open and 90 for a failed ioctl. It only returns and logs the status, so storing it
// is up to the caller.
uint8_t errnoToDriverStatus(lodsock* sock, uint8_t fallback, const char* text, int error) {
  uint8_t status = fallback;
  switch (error) {
    case EINTR: status = 89; break;
    case ENOMEM: status = 85; break;
    case EACCES: status = 84; break;
    case EFAULT: status = 95; break;
    case EBUSY: status = 88; break;
    default: break;
  }
  char reason[100];
  // The strerror_r used here returns the text, which need not have been written into reason, so
  // the return value is printed and not the buffer.
  lodlog(sock, 4, "%s: %s errno=%d (%s) driver_status=0x%x\n", "lofc_lib_scsi_errno_to_drv_status", text, error,
         strerror_r(error, reason, sizeof reason), status);
  return status;
}

// Hex bytes, two upper-case digits and a blank each.
void hexBytes(char* out, size_t size, const uint8_t* bytes, size_t count) {
  size_t at = 0;
  out[0] = '\0';
  // One byte needs three characters plus the terminator. Stopping while four are still free keeps
  // snprintf from cutting its output, and so keeps at a true offset within the buffer.
  for (size_t i = 0; i < count && at + 4 < size; ++i) at += std::snprintf(out + at, size - at, "%02X ", bytes[i]);
}

// Writes one line for the command and, on SCSI status 2 (check condition), a second one with the
// sense bytes. The level is tested first so that no hex text is built for a line that would not be
// shown.
void logCommand(lodsock* sock, const lofc_lib_scsi_cmd& command, const lofc_lib_scsi_state& state, uint32_t timeout) {
  if (sock->log_level < 4) return;
  char cdb[26 * 3 + 1];
  hexBytes(cdb, sizeof cdb, command.cdb, std::min<uint32_t>(command.cdb_length, 16));
  lodlog(sock, 4 | LOFC_LOG_INDENT, "| %-20.20s|%s|XferLen:%5.5X|DriverStatus:%2.2X|ScsiStatus:%2.2X|Timeout_mS:%d|Time:%uuS\n",
         lofc_lib_opcode_name(command.cdb[0]), cdb, command.transferred, state.driver_status, state.scsi_status,
         static_cast<int>(timeout), state.duration_us);
  if (state.scsi_status == 2) {
    // Sense byte 7 counts the bytes that follow the first eight, so a value of 10 means 18 bytes
    // in total. That figure comes from the device, hence the further limits of what was received
    // and what the text buffer is sized for.
    size_t count = std::min<size_t>({static_cast<size_t>(state.sense[7]) + 8, static_cast<size_t>(state.sense_length), size_t{85}});
    char sense[85 * 3 + 1];
    hexBytes(sense, sizeof sense, state.sense, count);
    lodlog(sock, 4 | LOFC_LOG_INDENT, "| %-20.20s|%s| senseLength=%d\n", "AutoRequestSense", sense,
           state.sense_length);
  }
}

}  // namespace

uint32_t lofc_lib_opcode_direction(uint8_t opcode) { return kOpcodes[opcode].direction; }
const char* lofc_lib_opcode_name(uint8_t opcode) { return kOpcodes[opcode].name; }

// Linear search; a code without an entry, such as 2, gives "Unknown" and never null, so the result
// can go straight into a format string.
const char* lofc_lib_scsi_driver_status_text(uint32_t code) {
  for (const DriverText& t : kDriverTexts)
    if (t.code == code) return t.text;
  return "Unknown";
}

// Opens the device and checks that it is an sg node before the socket takes it over. Each failure
// after the open closes the descriptor again, returns -1 and leaves the reason in
// scsi.driver_status. The socket must not already hold a device, because fd and request are
// overwritten without being released.
int lofc_lib_scsi_open_devicefile(lodsock* sock, const char* path) {
  const lofc_device_seam& seam = lofc_seam();
  const int fd = seam.open(path, g_openFlags.load());
  if (fd < 0) {
    // errno is passed on directly after the failed open, before any logging call could change it.
    sock->scsi.driver_status =
        errnoToDriverStatus(sock, 80, "lofc_lib_scsi_open_devicefile:linux: open() failed.", errno);
    return -1;
  }
  int version = 0;
  // A node that doesn't know this ioctl and a driver that is too old are treated alike: both end
  // with driver status 83.
  if (seam.ioctl(fd, SG_GET_VERSION_NUM, &version) < 0 || version < kMinimumSgVersion) {
    lodlog(sock, 1, "%s: %s doesn't seem to be a version 3 sg device (%d)\n", __func__, path, version);
    seam.close(fd);
    sock->scsi.driver_status = 83;
    return -1;
  }
  // The variable is used twice: first for the size asked for, then for the size the driver
  // reports. The final log line shows the latter.
  int reserved = kReservedSize;
  if (seam.ioctl(fd, SG_SET_RESERVED_SIZE, &reserved) < 0) {
    char reason[100];
    lodlog(sock, 1, "%s: Unable to set reserved size to %d - %s\n", __func__, kReservedSize,
           strerror_r(errno, reason, sizeof reason));
  }
  if (seam.ioctl(fd, SG_GET_RESERVED_SIZE, &reserved) < 0) lodlog(sock, 1, "%s: Unable to get reserved size\n", __func__);
  // Each open puts the timeout back to the default, so a different one has to be set after the
  // open.
  sock->timeout_ms = kDefaultTimeoutMs;
  sock->scsi.driver_status = 0;
  // lofc_lib_scsi_exec tests this pointer to see whether a device is open. The header handed to
  // the ioctl is a local one in lofc_lib_scsi_exec_on.
  sock->request = static_cast<sg_io_hdr_t*>(std::calloc(1, sizeof(sg_io_hdr_t)));
  if (!sock->request) {
    lodlog(sock, 1, "%s:Unable to allocate memory for I/O structure\n", __func__);
    seam.close(fd);
    sock->scsi.driver_status = 81;
    return -1;
  }
  // Stored last, so that fd is set only when every earlier step has succeeded and
  // lofc_lib_scsi_close_device has something to release.
  sock->fd = fd;
  lodlog(sock, 4 | LOFC_LOG_INDENT, "%s:OPENED SCSI DEVICE: %s sg-revision: %d.%d.%d sg-reserved-size: %d bytes\n",
         __func__, path, version / 10000, (version % 10000) / 100, version % 100, reserved);
  return 0;
}

// Can be called again without harm: after the first call fd is -1 and the function returns 0. The
// request is freed and fd reset even if close reports an error, and that error is what the caller
// gets back.
int lofc_lib_scsi_close_device(lodsock* sock) {
  // A receive waiting on the target still uses the descriptor.
  lofc_lib_wait_receive_idle(sock);
  if (sock->fd < 0) return 0;
  const int result = lofc_seam().close(sock->fd);
  std::free(sock->request);
  sock->request = nullptr;
  sock->fd = -1;
  lodlog(sock, 4 | LOFC_LOG_INDENT, "%s:CLOSED SCSI DEVICE: Card %d, Addr %d, LUN %d\n", __func__,
         static_cast<int>(sock->card), static_cast<int>(sock->bus), static_cast<int>(sock->lun));
  return result;
}

// Holds for all later commands on the socket until the next change or the next open.
// lofc_lib_do_TUR and the inquiry functions set their own value and don't put the old one back.
void lofc_lib_scsi_set_timeout(lodsock* sock, uint32_t milliseconds) { sock->timeout_ms = milliseconds; }

// Returns the flags it replaces, so that a caller can restore them afterwards. The setting covers
// later opens on every socket of the process; descriptors already open keep their mode.
int lofc_lib_scsi_set_open_mode(int flags) {
  return g_openFlags.exchange(flags);
}

// Runs one command and sorts its outcome into state. Descriptor, timeout and state are parameters,
// and sock serves only for logging, so a command can be run without touching sock->scsi. Returns
// the bytes moved, which may be 0, or -1. On -1 the reason is in state, and command->transferred
// should not be relied on.
int lofc_lib_scsi_exec_on(lodsock* sock, int fd, uint32_t timeout_ms, lofc_lib_scsi_state& state,
                          lofc_lib_scsi_cmd* command) {
  sg_io_hdr_t io{};
  io.interface_id = 'S';
  io.dxfer_direction = command->direction == 0   ? SG_DXFER_TO_DEV
                       : command->direction == 1 ? SG_DXFER_FROM_DEV
                                                 : SG_DXFER_NONE;
  io.cmd_len = static_cast<unsigned char>(std::min<uint32_t>(command->cdb_length, 16));
  io.cmdp = command->cdb;
  io.mx_sb_len = LOFC_SENSE_SIZE;
  io.sbp = state.sense;
  // With direction 2 the caller's buffer and length are dropped, and the transfer count comes out
  // as 0 whatever length was passed.
  io.dxferp = command->direction <= 1 ? command->data : nullptr;
  io.dxfer_len = command->direction <= 1 ? command->length : 0;
  io.timeout = timeout_ms;
  io.flags = 2;

  const lofc_device_seam& seam = lofc_seam();
  timeval end{};
  const bool started = lofc_now(&state.start);
  int result = -1;
  int error = 0;
  for (int attempt = 0;; ++attempt) {
    result = seam.ioctl(fd, SG_IO, &io);
    // Saved at once, since the log call and the sleep below may overwrite errno.
    error = result < 0 ? errno : 0;
    // Only EDOM is tried again; success, any other error or the fourth failure leaves the loop.
    // The measured duration therefore includes failed tries and their pauses.
    if (result >= 0 || error != EDOM || attempt >= kEdomRetries) break;
    lodlog(sock, 3, "%s:linux: ioctl(SG_IO) attempt %d failed with errno=EDOM, retrying....", "lofc_lib_scsi_exec",
           attempt);
    lofc_lib_msleep(static_cast<uint32_t>(5 * (attempt + 1)));
  }
  const bool ended = lofc_now(&end);
  state.duration_us = started && ended ? elapsedMicroseconds(state.start, end) : 0;

  // Stands for "no status from the device". Branches below that don't replace it make the command
  // fail, and since it isn't 2, the error code is then built from driver_status.
  state.scsi_status = 0xFF;
  int residual = io.resid;
  if (result < 0) {
    char reason[100];
    lodlog(sock, 1, "ioctl failed %d (%s)\n", error, strerror_r(error, reason, sizeof reason));
    state.driver_status = errnoToDriverStatus(sock, 90, "lofc_scsi_exec:linux:ioctl(SG_IO) failed.", error);
  } else {
    const uint32_t d = io.driver_status & 0x0F;
    // The order of the tests matters. Driver value 5 comes before everything else, and the listed
    // host errors come before driver value 8, so sense data does not hide a lost connection or a
    // timeout. The host numbers are the indexes of kHostStatusNames: 1, no connect, becomes 9,
    // while 2 and 3, busy and timeout, both become 1.
    const uint32_t h = io.host_status;
    if (d == 5) {
      // Called for its log line only; the status it returns is dropped and 255 is stored instead.
      errnoToDriverStatus(sock, 90, "lofc_scsi_exec:linux:ioctl(SG_IO) failed.", errno);
      state.driver_status = 255;
    } else if (h == 0) {
      // The transport had no complaint, so the device's own status decides: 0 is success and 2
      // announces sense data.
      state.driver_status = 0;
      state.scsi_status = io.status;
    } else if (h == 1) {
      state.driver_status = 9;
    } else if (h == 2 || h == 3) {
      state.driver_status = 1;
    } else if (h == 5) {
      state.driver_status = 92;
    } else if (h == 6) {
      state.driver_status = 93;
    } else if (h == 8) {
      state.driver_status = 94;
    } else if (h == 7 && io.driver_status == 0x27 && io.resid == -1) {
      // This one combination of host error, driver status and residual counts as a complete
      // success, and the full length is reported as moved.
      state.scsi_status = 0;
      state.driver_status = 0;
      residual = 0;
    } else if (d == 8) {
      // Driver value 8 says that sense data is present. The device's answer then counts for more
      // than a host error not handled above.
      state.driver_status = 0;
      state.scsi_status = io.status;
    } else {
      // Whatever is left gets the general status 66, so the raw header fields are logged as the
      // only trace of what happened.
      state.driver_status = 66;
      const char* f = "lofc_lib_scsi_exec";
      lodlog(sock, 4, "%s:linux: ioctl failed: Driver status : 0x%2.2X", f, io.driver_status);
      lodlog(sock, 4, "%s:linux: ioctl failed: Host status   : 0x%2.2X (%s)", f, h, hostStatusName(h));
      lodlog(sock, 4, "%s:linux: ioctl failed: Data xfer len : 0x%X", f, io.dxfer_len);
      lodlog(sock, 4, "%s:linux: ioctl failed: Data residue  : 0x%X", f, static_cast<unsigned>(io.resid));
      lodlog(sock, 4, "%s:linux: ioctl failed: SCSI status   : 0x%X", f, io.status);
      lodlog(sock, 4, "%s:linux: ioctl failed: Sense length  : 0x%X", f, io.sb_len_wr);
    }
    // Runs after the branches because it needs the scsi_status they chose. Sense bytes 12 and 13
    // form the 16-bit code, so 0x29 and 0x00 become 0x2900. Both bytes exist only from a length of
    // 14 on; a shorter answer gives 0, which lofc_lib_scsi_error_code turns into an error of its
    // own.
    if (d == 8) {
      if (state.scsi_status == 2) {
        state.sense_length = std::min<uint8_t>(io.sb_len_wr, LOFC_SENSE_SIZE);
        // Bytes the device did not write are not read as its status.
        state.ascq = state.sense_length >= 14 ? static_cast<uint16_t>(state.sense[12] << 8 | state.sense[13]) : 0;
      } else {
        state.sense_length = 0;
      }
    }
  }
  // A residual outside the transfer is the driver's mistake, not bytes moved.
  const uint32_t length = io.dxfer_len;
  // For a length of 512, a residual of 100 gives 412 bytes moved, a residual of 512 or 600 gives
  // 0, and a negative one counts as none left over, giving 512.
  command->transferred = residual <= 0 ? length : static_cast<uint32_t>(residual) >= length ? 0 : length - residual;
  logCommand(sock, *command, state, timeout_ms);
  return state.scsi_status != 0 || state.driver_status != 0 ? -1 : static_cast<int>(command->transferred);
}

// Runs the command on the socket's own descriptor, timeout and state. Without an open device it
// returns -1 before sock->scsi is touched, so the state there still belongs to an earlier command.
int lofc_lib_scsi_exec(lodsock* sock, lofc_lib_scsi_cmd* command) {
  if (!sock->request) {
    lodlog(sock, 1, "%s: no allocated I/O structure!\n,", __func__);
    return -1;
  }
  return lofc_lib_scsi_exec_on(sock, sock->fd, sock->timeout_ms, sock->scsi, command);
}

// For commands whose direction the caller knows better than the opcode table. A command block
// longer than 16 bytes is cut to 16 without an error.
int lofc_lib_scsi_ext_general(lodsock* sock, const uint8_t* cdb, uint32_t cdb_length, void* buffer, uint32_t length,
                              uint32_t direction) {
  lofc_lib_scsi_cmd command{};
  command.cdb_length = std::min<uint32_t>(cdb_length, 16);
  std::memcpy(command.cdb, cdb, command.cdb_length);
  command.data = buffer;
  command.length = length;
  command.direction = direction;
  return lofc_lib_scsi_exec(sock, &command);
}

// Takes the direction from the first command byte, so cdb must hold at least one byte. An opcode
// missing from the table runs without data and ignores the buffer; such a command needs
// lofc_lib_scsi_ext_general.
int lofc_lib_scsi_general(lodsock* sock, const uint8_t* cdb, uint32_t cdb_length, void* buffer, uint32_t length) {
  return lofc_lib_scsi_ext_general(sock, cdb, cdb_length, buffer, length, lofc_lib_opcode_direction(cdb[0]));
}

// Has two sources for the code: the sense data if the device reported status 2, otherwise
// LOFC_ERR_DRIVER plus the driver status. Call it only after a failure, because a successful state
// would also produce LOFC_ERR_DRIVER.
uint16_t lofc_lib_scsi_error_code(lodsock* sock, const lofc_lib_scsi_state& state) {
  if (state.scsi_status != 2) {
    const uint16_t code = static_cast<uint16_t>(LOFC_ERR_DRIVER + state.driver_status);
    lodlog(sock, 2, "%s: WARNING : %04X (%s)\n", "lofc_lib_set_scsi_error", code,
           lofc_lib_scsi_driver_status_text(state.driver_status));
    return code;
  }
  // A check condition without a code must not turn into 0, as 0 means success in sock->error.
  const uint16_t code = state.ascq == 0 ? static_cast<uint16_t>(LOFC_ERR_ZERO_SENSE) : state.ascq;
  uint32_t level = 1;
  switch (code) {
    // Only the log level depends on the code: these are shown at level 4, a closed connection at 3
    // and everything else at 1. The returned value is the same either way.
    case 0xCA09: case 0xCA0B: case 0xCA0C: case 0xCA0D: case 0xCA0E: case 0xCA11: case 0xCA12: level = 4; break;
    case 0xCA04: level = 3; break;
    default: break;
  }
  char text[100];
  lodlog(sock, level, "%s: ASCQ %04Xh (%s)\n", "lofc_lib_set_scsi_error", code,
         lodestar_error_text(code, text, sizeof text));
  return code;
}

void lofc_lib_set_scsi_error(lodsock* sock) { sock->error = lofc_lib_scsi_error_code(sock, sock->scsi); }

// Copies 16 bytes whatever the command's length, so cdb must be a padded block of that size. The
// error 0xFFFF marks a command that has not ended. A start of 0 marks an empty slot, which is how
// the entry also looks if the clock can't be read.
void lofc_lib_history_start(lodsock* sock, uint32_t slot, const uint8_t* cdb, uint32_t length) {
  lofc_lib_history_entry& e = sock->history[slot];
  timeval now{};
  e.start = lofc_now(&now) ? now.tv_sec : 0;
  e.end = 0;
  std::memcpy(e.cdb, cdb, 16);
  e.length = length;
  e.error = 0xFFFF;
}

// Has to run after sock->error is final for this command. On success the requested length is
// replaced by the bytes moved, for example 512 by 412; after a failure the requested length stays.
void lofc_lib_history_end(lodsock* sock, uint32_t slot, uint32_t transferred) {
  lofc_lib_history_entry& e = sock->history[slot];
  timeval now{};
  e.error = sock->error;
  e.end = lofc_now(&now) ? now.tv_sec : 0;
  if (sock->error == 0) e.length = transferred;
}

// Runs a command with history and error code. sock->error is written only on failure, so the
// caller must clear it first, or a successful command is recorded with the previous error.
int lofc_lib_scsi_cdb(lodsock* sock, const uint8_t* cdb, uint32_t cdb_length, void* buffer, uint32_t length) {
  uint8_t full[16] = {};
  // Zero padding gives the history a full 16 bytes and keeps the read within a shorter caller's
  // block.
  std::memcpy(full, cdb, std::min<uint32_t>(cdb_length, 16));
  const bool record = sock->log_level >= 3;
  const uint32_t slot = sock->history_index;
  if (record) {
    lofc_lib_history_start(sock, slot, full, length);
    // The index moves on before the command runs, and the end is recorded through the saved slot.
    // After the last slot it returns to 0 and overwrites the oldest entry.
    sock->history_index = (slot + 1) % LOFC_HISTORY_ENTRIES;
  }
  lofc_lib_scsi_cmd command{};
  std::memcpy(command.cdb, full, sizeof full);
  command.cdb_length = std::min<uint32_t>(cdb_length, 16);
  command.data = buffer;
  command.length = length;
  command.direction = lofc_lib_opcode_direction(full[0]);
  const int result = lofc_lib_scsi_exec(sock, &command);
  if (result < 0) lofc_lib_set_scsi_error(sock);
  if (record) lofc_lib_history_end(sock, slot, command.transferred);
  return result;
}

void lofc_lib_print_history(lodsock* sock) {
  for (uint32_t i = 0; i < LOFC_HISTORY_ENTRIES; ++i) {
    // history_index is the slot to be written next, which in a full ring is the oldest one, so
    // starting there prints oldest first. In a ring not yet full, the unused slots are skipped by
    // their zero start.
    const lofc_lib_history_entry& e = sock->history[(sock->history_index + i) % LOFC_HISTORY_ENTRIES];
    if (e.start == 0) continue;
    const time_t start = static_cast<time_t>(e.start);
    const time_t end = static_cast<time_t>(e.end);
    tm startTm{}, endTm{};
    char startText[64] = "", endText[32] = "";
    if (localtime_r(&start, &startTm)) std::strftime(startText, sizeof startText, "%d %b %Y %H:%M:%S", &startTm);
    // An entry that never ended has an end of 0, so its end text is the local time of the epoch;
    // the error FFFF tells it apart.
    if (localtime_r(&end, &endTm)) std::strftime(endText, sizeof endText, "%H:%M:%S", &endTm);
    const uint8_t* c = e.cdb;
    lodlog(sock, 3 | LOFC_LOG_INDENT,
           "CID:%u History: %s : %s : %02X %02X %02X %02X %02X %02X %02X %02X %02X %02X %02X %02X Length:%08u "
           "error:%04X\n",
           sock->cid, startText, endText, c[0], c[1], c[2], c[3], c[4], c[5], c[6], c[7], c[8], c[9], c[10], c[11],
           e.length, e.error);
  }
}

// Six zero bytes are the Test Unit Ready command. It is repeated, without a pause, only while the
// device answers with a sense code of 0x29xx, such as 0x2900; any other failure returns -1 at
// once. The 60 second timeout stays set on the socket.
int lofc_lib_do_TUR(lodsock* sock) {
  lofc_lib_scsi_set_timeout(sock, 60000);
  const uint8_t cdb[6] = {};
  for (int attempt = 0; attempt < kUnitAttentionAttempts; ++attempt) {
    if (lofc_lib_scsi_general(sock, cdb, sizeof cdb, nullptr, 0) >= 0) return 0;
    if (sock->scsi.scsi_status != 2 || (sock->scsi.ascq >> 8) != 0x29) return -1;
  }
  return -1;
}

// The allocation length has a single byte in this command form, so a request for 1000 bytes is cut
// to 255. The transfer length is cut with it, so both always agree.
int lofc_lib_scsi_evpd_inquiry(lodsock* sock, int evpd, uint8_t page, void* buffer, uint32_t length) {
  const uint32_t allocation = std::min<uint32_t>(length, 255);
  const uint8_t cdb[6] = {0x12, static_cast<uint8_t>(evpd ? 1 : 0), page, 0, static_cast<uint8_t>(allocation), 0};
  lofc_lib_scsi_set_timeout(sock, kInquiryTimeoutMs);
  return lofc_lib_scsi_general(sock, cdb, sizeof cdb, buffer, allocation);
}

// Uses command bytes 3 and 4 for the allocation length, high byte first: 1000 is 0x03E8 and
// becomes 0x03, 0xE8. The limit is thus 65535 bytes.
int lofc_lib_scsi_ext_inquiry(lodsock* sock, int evpd, uint8_t page, void* buffer, uint32_t length) {
  const uint32_t allocation = std::min<uint32_t>(length, 0xFFFF);
  const uint8_t cdb[6] = {0x12, static_cast<uint8_t>(evpd ? 1 : 0), page, static_cast<uint8_t>(allocation >> 8),
                          static_cast<uint8_t>(allocation), 0};
  lofc_lib_scsi_set_timeout(sock, kInquiryTimeoutMs);
  return lofc_lib_scsi_general(sock, cdb, sizeof cdb, buffer, allocation);
}

// Reads a big-endian number of one to four bytes: 0x01, 0x02 with a count of 2 gives 258. A null
// pointer gives 0. A count outside that range, 0 included, returns the first byte, so one byte
// must be readable even then.
uint32_t lofc_lib_scsi_getvalue(const uint8_t* bytes, uint32_t count) {
  if (!bytes) return 0;
  if (count < 1 || count > 4) return bytes[0];
  uint32_t value = 0;
  for (uint32_t i = 0; i < count; ++i) value = value << 8 | bytes[i];
  return value;
}
