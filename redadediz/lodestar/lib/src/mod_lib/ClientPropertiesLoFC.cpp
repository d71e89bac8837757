// The list of Fibre Channel servers this machine reaches, from the Fibre
// Channel library's discovery.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "lofc/lodestar.h"
#include "mod_lib/ClientProperties.h"
#include "mod_lib/ErrorRanking.h"
#include "mod_lib/SessionLog.h"

namespace {

constexpr int kNoDevices = -0x8019;

// The library hands back the context given to the discovery call as a void pointer. The cast holds
// only because listServers passes its LogContextType there.
void libraryLog(void* logContext, const char* line, uint32_t level) {
  osCltTbl_LoFCLibraryLog(static_cast<LogContextType*>(logContext), line, level);
}

// Frees the device arrays discovery allocated for the records.
void releaseRecords(lofc_lib_server_record* records, int count) {
  if (!records) return;
  // Expects the count the array was allocated with. Records the library did not fill are zero from
  // calloc, and freeing their null device pointers does nothing.
  for (int i = 0; i < count; ++i)
    for (lofc_lib_server_port& port : records[i].ports) std::free(port.devices);
  std::free(records);
}

// Clears the whole structure, not just the string, so other fields have to be set after this call.
// The length is not checked against String; callers bound it with strnlen.
template <typename S>
void setCounted(S& s, const char* text, size_t length) {
  std::memset(&s, 0, sizeof s);
  std::memcpy(s.String, text, length);
  s.StringSize = static_cast<uint32_t>(length);
}

// Fills one zeroed output entry. On failure the device arrays made so far stay attached to it, and
// listServers frees them with the whole array.
ErrorNum copyServer(LogContextType* log, const lofc_lib_server_record& record, LoFCServerType& server) {
  // An identifier longer than 127 characters is cut short, whereas an overlong alias below fails
  // the whole listing.
  setCounted(server.Identifier, record.identifier, strnlen(record.identifier, 127));
  const size_t aliasLength = strnlen(record.alias, sizeof record.alias);
  // strnlen returns the full array size only if it found no terminating zero.
  if (aliasLength == sizeof record.alias) {
    OSCLT_LOG_FAIL(log, OSCLT_ERR_INTERNAL_ERROR, "Alias string too long");
    return OSCLT_ERR_INTERNAL_ERROR;
  }
  setCounted(server.Alias, record.alias, aliasLength);
  // Spreads the low four bits into one byte each: a value of 5 becomes 1, 0, 1, 0.
  for (int bit = 0; bit < 4; ++bit) server.SupportsProtocol[bit] = (record.supported_protocols >> bit) & 1;
  // Ports beyond the 16 slots of the output are dropped.
  server.PortCount = std::min<uint8_t>(record.port_count, OSCLT_LOFC_MAX_SERVER_PORTS);
  for (uint8_t p = 0; p < server.PortCount; ++p) {
    const lofc_lib_server_port& from = record.ports[p];
    LoFCServerPortType& to = server.Ports[p];
    to.PeripheralType = from.peripheral_type;
    // The names are copied byte by byte as they lie in memory, eight bytes each, with no change of
    // byte order.
    std::memcpy(to.WorldWideNames, &from.wwnn, 8);
    std::memcpy(to.WorldWideNames + 8, &from.wwpn, 8);
    // Devices the library could not list are not reported.
    const uint32_t devices = from.devices ? from.device_count : 0;
    to.DeviceCount = devices;
    if (devices == 0) continue;
    to.pDevices = static_cast<LoFCServerDeviceType*>(std::calloc(devices, sizeof(LoFCServerDeviceType)));
    if (!to.pDevices) {
      // The count was set before the allocation, so it is taken back to keep it from describing a
      // null array.
      to.DeviceCount = 0;
      OSCLT_LOG_FAIL(log, OSCLT_CLTERR_MALLOC_FAILURE, "Failed to allocate output path array");
      return OSCLT_CLTERR_MALLOC_FAILURE;
    }
    for (uint32_t d = 0; d < devices; ++d) {
      LoFCServerDeviceType& device = to.pDevices[d];
      // Cutting at 62 leaves at least two zero bytes in the 64-byte field. The round trip is
      // stored afterwards because setCounted clears it.
      setCounted(device, from.devices[d].name, strnlen(from.devices[d].name, 62));
      device.RoundTripMicroseconds = from.devices[d].round_trip_us;
    }
  }
  return OSCLT_ERR_SUCCESS;
}

// Asks discovery twice: once without a buffer for the number of servers, then with an array of
// that size. The outputs are written only for a full or an empty list; after an error they keep
// their old values.
ErrorNum listServers(LogContextType* log, uint32_t libraryLevel, LoFCServerType** servers, uint32_t* count) {
  if (!servers) {
    OSCLT_LOG_FAIL(log, OSCLT_CLTERR_NULL_PARAMETER, "pLoFCServersArray is NULL");
    return OSCLT_CLTERR_NULL_PARAMETER;
  }
  if (!count) {
    OSCLT_LOG_FAIL(log, OSCLT_CLTERR_NULL_PARAMETER, "pNumLoFCServersReturned is NULL");
    return OSCLT_CLTERR_NULL_PARAMETER;
  }
  auto empty = [&] {
    *servers = nullptr;
    *count = 0;
    return OSCLT_ERR_SUCCESS;
  };
  // Library errors are negative. The sign is removed and the low 16 bits are looked up, so -0x8005
  // is mapped as 0x8005, with the internal error passed as the fallback.
  auto mapped = [&](int answer) {
    const ErrorNum status =
        osCltRelOps_map_lofc_err_to_osclt_err(static_cast<uint32_t>(-answer) & 0xFFFF, OSCLT_ERR_INTERNAL_ERROR);
    OSCLT_LOG_GOTO(log, status);
    return status;
  };
  const int level = static_cast<int>(libraryLevel);
  const int first = lodestar_discover_servers_extended(nullptr, 0, nullptr, log, level);
  if (first == kNoDevices || first == 0) return empty();
  if (first < 0) return mapped(first);

  auto* records = static_cast<lofc_lib_server_record*>(std::calloc(static_cast<size_t>(first), sizeof(lofc_lib_server_record)));
  if (!records) {
    OSCLT_LOG_FAIL(log, OSCLT_CLTERR_MALLOC_FAILURE, "Failed to allocate discovery server array");
    return OSCLT_CLTERR_MALLOC_FAILURE;
  }
  const int second = lodestar_discover_servers_extended(nullptr, first, records, log, level);
  // The servers can change between the two calls, so the second answer is judged afresh. The
  // records are freed on this path whether it ends as an error or as an empty list.
  if (second == kNoDevices || second <= 0) {
    releaseRecords(records, first);
    return second < 0 && second != kNoDevices ? mapped(second) : empty();
  }
  // The smaller answer wins: 3 then 5 gives 3, as only three records fit, and 3 then 2 gives 2.
  const uint32_t found = static_cast<uint32_t>(std::min(first, second));
  auto* out = static_cast<LoFCServerType*>(std::calloc(found, sizeof(LoFCServerType)));
  if (!out) {
    releaseRecords(records, first);
    OSCLT_LOG_FAIL(log, OSCLT_CLTERR_MALLOC_FAILURE, "Failed to allocate output server array");
    return OSCLT_CLTERR_MALLOC_FAILURE;
  }
  ErrorNum status = OSCLT_ERR_SUCCESS;
  for (uint32_t i = 0; i < found && status == OSCLT_ERR_SUCCESS; ++i) status = copyServer(log, records[i], out[i]);
  // Released before the status is tested, so success and failure share this one release; the
  // output holds its own copies by now.
  releaseRecords(records, first);
  if (status != OSCLT_ERR_SUCCESS) {
    // Entries not reached by the loop are still zero, so the full count can be freed.
    osClt_FreeLoFCServerArray(out, found);
    return status;
  }
  *servers = out;
  *count = found;
  return OSCLT_ERR_SUCCESS;
}

}  // namespace

ErrorNum osClt_ListConnectedLoFCServers(const SessionLogDescriptorType* logDescriptor, LoFCServerType** servers,
                                        uint32_t* count) {
  // No log context exists yet, so this error is only returned, not logged.
  if (!logDescriptor) return OSCLT_CLTERR_NULL_PARAMETER;
  // The length is bounded by the field, so an ID that fills it without a terminating zero is still
  // read correctly; the string then supplies the terminator for c_str.
  const std::string logId(logDescriptor->SessionLogId.String,
                          strnlen(logDescriptor->SessionLogId.String, sizeof logDescriptor->SessionLogId.String));
  const std::string logFile(logDescriptor->LogFile.String,
                            strnlen(logDescriptor->LogFile.String, sizeof logDescriptor->LogFile.String));
  LogContextType log{};
  const int32_t made = osCltTbl_InitTubeLogContext(&log, OSCLT_LOG_MODULE_LOFC, "FC", 0, logId.c_str(),
                                                   logFile.c_str(), &logDescriptor->SessionLogLevel,
                                                   logDescriptor->MaxLogFileSize, logDescriptor->MaxLogRotations);
  if (made != 0) return made;
  const uint32_t level =
      osCltTbl_LoFCSetLibraryLoggingLevel(logDescriptor->SessionLogLevel.LogLevel[OSCLT_LOG_MODULE_LOFC]);
  // Installed before discovery starts, so the library's lines from both calls can reach the
  // context on this stack frame.
  lodestar_setlogfunc(libraryLog);
  OSCLT_LOG_ENTERING(&log, OSCLT_LOG_LEVEL_INFO);
  // The status is held so that the leaving line and the clean-up run for errors too.
  const ErrorNum status = listServers(&log, level, servers, count);
  OSCLT_LOG_LEAVING(&log, OSCLT_LOG_LEVEL_INFO);
  osCltTbl_CleanTubeLogContext(&log);
  return status;
}

void osClt_FreeLoFCServerArray(LoFCServerType* servers, uint32_t count) {
  if (!servers) return;
  // Visits all port slots and not just PortCount. This relies on the array coming zeroed from the
  // listing call, with the count returned by it.
  for (uint32_t i = 0; i < count; ++i)
    for (LoFCServerPortType& port : servers[i].Ports) std::free(port.pDevices);
  std::free(servers);
}
