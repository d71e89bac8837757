// Discovery: the SCSI generic devices under /dev that lead to RedadEdiz LoFC
// targets, each target with one port per device that reaches it, and the
// target and port lists of a socket.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>

#include "lofc/LofcInternal.h"

namespace {

constexpr char kDeviceDirectory[] = "/dev";
constexpr char kDevicePrefix[] = "sg";
constexpr uint32_t kNotedDevices = 256;
constexpr size_t kDiscoveryReply = 1000;
constexpr size_t kInquirySize = 255;

uint64_t getU64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = v << 8 | p[i];
  return v;
}

void freePorts(lofc_lib_port* port) {
  while (port) {
    lofc_lib_port* next = port->next;
    std::free(port->device);
    std::free(port);
    port = next;
  }
}

void freeTarget(lofc_lib_target* target) {
  freePorts(target->ports);
  std::free(target);
}

uint32_t countTargets(const lodsock* sock) {
  uint32_t n = 0;
  for (const lofc_lib_target* t = sock->targets; t; t = t->next) ++n;
  return n;
}

// A device busy in this process is listed from the cache's record of it.
void scavenge(const char* path, lodsock* sock, lodsock* cache_sock) {
  lodlog(sock, 3 | LOFC_LOG_ENTRY, "%s (%s)\n", "lofc_lib_catsock_scavenge", path);
  bool found = false;
  for (const lofc_lib_target* t = cache_sock ? cache_sock->targets : nullptr; t && !found; t = t->next) {
    for (const lofc_lib_port* p = t->ports; p && !found; p = p->next) {
      if (std::strcmp(p->device, path) != 0) continue;
      found = true;
      lofc_lib_add_target_port(sock, t->protocols, t->identifier, t->alias, path,
                               {p->lun8, p->lodn, p->wwnn, p->wwpn, p->spdt, p->round_trip});
      lodlog(sock, 3, "ERROR:%s: Recovered info for device: %s\n", "lofc_lib_catsock_scavenge", path);
    }
  }
  if (!found) lodlog(sock, 3, "ERROR:%s: Nothing found in cache for device: %s\n", "lofc_lib_catsock_scavenge", path);
  lodlog(sock, 3 | LOFC_LOG_RETURN, "%s()\n", "lofc_lib_catsock_scavenge");
}

bool permittedName(const char* name) {
  return std::strcmp(name, ".") != 0 && std::strcmp(name, "..") != 0 && std::strlen(name) >= 2 &&
         std::strncmp(name, kDevicePrefix, 2) == 0;
}

void checkPeripheralType(lodsock* sock, const char* path, uint8_t page, uint8_t byte0) {
  const int type = byte0 & 0x1F;
  if (type != 3)
    lodlog(sock, 2, "%s:non-AIX:Wrong peripheral device type for device:%s page 0x%x: expected %d, got %d\n",
           "lofc_lib_check_peripheral_device_type", path, page, 3, type);
}

struct Noted {
  uint16_t error;
  char path[32];
};

void doScan(lodsock* sock, void* dir) {
  const lofc_device_seam& seam = lofc_seam();
  lodlog(sock, 3 | LOFC_LOG_ENTRY, "%s (dir_name=%s, devname=%s)\n", "lofc_lib_do_scan", kDeviceDirectory,
         kDevicePrefix);
  lodsock scratch;
  lofc_lib_catsock_init(&scratch);
  lofc_lib_cache_read(&scratch);
  static_assert(sizeof(Noted) * kNotedDevices < 16384);
  Noted noted[kNotedDevices];
  uint32_t entries = 0, charType = 0, permitted = 0, rightType = 0, tried = 0;
  bool readFailed = false;
  for (;;) {
    lofc_dir_entry entry{};
    const int read = seam.read_dir(dir, &entry);
    if (read == 0) break;
    if (read < 0) {
      const int error = errno;
      sock->error = static_cast<uint16_t>(LOFC_ERR_READDIR + (error & 0xFF));
      lodlog(sock, 1, "%s: readdir_r error, errno:%d entries_found=%d match_entries_found=%d\n", "lofc_lib_do_scan",
             error, static_cast<int>(entries), static_cast<int>(tried));
      readFailed = true;
      break;
    }
    ++entries;
    entry.name[sizeof entry.name - 1] = '\0';
    if (!entry.is_char_device) continue;
    ++charType;
    if (!permittedName(entry.name)) continue;
    ++permitted;
    const int type = seam.device_type(entry.name);
    if (type < 0) {
      lodlog(sock, 4 | LOFC_LOG_INDENT, "%s: Returning true for %s after failing to open sys/class file\n",
             "lofc_lib_check_scsi_type", entry.name);
    } else if (type != 3) {
      lodlog(sock, 4 | LOFC_LOG_INDENT, "%s: Returning false for %s due actual scsi_type=%d versus expected=%d\n",
             "lofc_lib_check_scsi_type", entry.name, type, 3);
      continue;
    }
    ++rightType;
    char path[4096];
    std::snprintf(path, sizeof path, "%s/%s", kDeviceDirectory, entry.name);
    sock->error = 0;
    lofc_lib_discovery(path, 0, 0, 0, sock, &scratch);
    if (tried < kNotedDevices) {
      noted[tried].error = sock->error;
      lofc_lib_strncpy(noted[tried].path, path, sizeof noted[tried].path);
    }
    ++tried;
  }
  const uint32_t targets = countTargets(sock);
  const char* format =
      "%s: %d LoFC targets found from %d %s entries, of which %d were char type, %d were permitted, %d were correct "
      "scsi type and %d matched %s\n";
  if (targets > 0) {
    sock->error = 0;
    lodlog(sock, 3, format, "lofc_lib_do_scan", targets, entries, kDeviceDirectory, charType, permitted, rightType,
           tried, kDevicePrefix);
  } else {
    lodlog(sock, 1, format, "lofc_lib_do_scan", targets, entries, kDeviceDirectory, charType, permitted, rightType,
           tried, kDevicePrefix);
    if (!readFailed) {
      uint16_t smallest = 0xFFFF;
      const uint32_t kept = std::min(tried, kNotedDevices);
      for (uint32_t i = 0; i < kept; ++i) {
        smallest = std::min(smallest, noted[i].error);
        char text[100];
        lodlog(sock, 1, "%s: entry %d device_file:%s lodsock->error=0x%04X (%s)\n", "lofc_lib_do_scan",
               static_cast<int>(i), noted[i].path, noted[i].error,
               lodestar_error_text(noted[i].error, text, sizeof text));
      }
      sock->error = kept > 0 ? smallest : 0;
    }
  }
  lofc_lib_delete_targets(&scratch);
  lodlog(sock, 3 | LOFC_LOG_RETURN, "%s (dir_name=%s, devname=%s)\n", "lofc_lib_do_scan", kDeviceDirectory,
         kDevicePrefix);
}

}  // namespace

size_t lofc_lib_extract_discovery_instance(const uint8_t* data, size_t remaining, lofc_lib_discovery_instance* out) {
  *out = {};
  if (remaining < 3) return 0;
  out->protocols = data[0];
  out->lun8 = data[1];
  out->lodn = data[2] >> 7;
  const size_t idLength = data[2] & 0x7F;
  if (remaining <= idLength + 3) return 0;
  std::memcpy(out->identifier, data + 3, idLength);
  out->identifier[idLength > 0 ? idLength - 1 : 0] = '\0';
  const size_t aliasLength = data[3 + idLength];
  if (aliasLength == 0) return idLength + 4;
  if (remaining < idLength + 4 + aliasLength) return 0;
  std::memcpy(out->alias, data + 4 + idLength, aliasLength);
  out->alias[aliasLength] = '\0';
  return idLength + 4 + aliasLength;
}

void lofc_lib_get_wwns(const uint8_t* page83, size_t received, uint64_t* wwnn, uint64_t* wwpn) {
  *wwnn = 0;
  *wwpn = 0;
  if (received < 4) return;
  // The walk stays inside both the page's own length and the bytes received.
  const size_t end = std::min<size_t>(static_cast<size_t>(page83[3]) + 4, received);
  size_t offset = 4;
  while (offset + 4 <= end) {
    const uint8_t* d = page83 + offset;
    const uint8_t codeSet = d[0] & 0x0F;
    const uint8_t association = (d[1] >> 4) & 0x03;
    const uint8_t type = d[1] & 0x0F;
    const size_t length = d[3];
    if (codeSet == 0 || offset + 4 + length > end) break;
    if (codeSet == 1 && type == 3 && length == 8) {
      if (association == 1)
        *wwpn = getU64(d + 4);
      else if (association == 0 || association == 2)
        *wwnn = getU64(d + 4);
    }
    offset += 4 + length;
  }
}

void lofc_lib_catsock_init(lodsock* sock) {
  std::memset(static_cast<void*>(sock), 0, sizeof *sock);
  sock->fd = -1;
}

void lofc_lib_scan_devices(lodsock* sock) {
  sock->rescanned = 1;
  lodlog(sock, 3 | LOFC_LOG_ENTRY, "linux:%s\n", __func__);
  lofc_lib_delete_targets(sock);
  const lofc_device_seam& seam = lofc_seam();
  void* dir = seam.open_dir(kDeviceDirectory);
  if (!dir) {
    const int error = errno;
    sock->error = static_cast<uint16_t>(LOFC_ERR_OPENDIR + (error & 0xFF));
    lodlog(sock, 1 | LOFC_LOG_RETURN, "%s: opendir failed, dir_name:%s errno:%d\n", __func__, kDeviceDirectory, error);
  } else {
    lodlog(sock, 4, "%s: Scanning for all targets\n", __func__);
    doScan(sock, dir);
    seam.close_dir(dir);
  }
  lofc_lib_cache_write(sock);
  if (!sock->targets)
    lodlog(sock, 1 | LOFC_LOG_RETURN, "%s: No targets found, lodsock->error=0x%04X\n", __func__, sock->error);
  else
    lodlog(sock, 3 | LOFC_LOG_RETURN, "%s: Targets found\n", __func__);
}

void lofc_lib_discovery(const char* path, uint32_t hba, uint32_t bus, uint32_t lun, lodsock* sock,
                        lodsock* cache_sock) {
  lodlog(sock, 3 | LOFC_LOG_ENTRY, "%s (device=%s)\n", __func__, path);
  sock->card = hba;
  sock->bus = bus;
  sock->lun = lun;
  lofc_lib_port* port = lofc_lib_create_port(sock, path);
  if (!port) {
    lodlog(sock, 3 | LOFC_LOG_RETURN, "%s (device=%s)\n", __func__, path);
    return;
  }
  if (!lofc_lib_portlock_open(sock, port, false)) {
    if (sock->error == LOFC_ERR_NO_TARGET_LOCK) {
      scavenge(path, sock, cache_sock);
    } else {
      char text[100];
      lodlog(sock, 3, "%s: failed to open SCSI device file '%s' error: %s\n", __func__, path,
             lodestar_error_text(sock->error, text, sizeof text));
    }
    lofc_lib_destroy_port(sock, port);
    lodlog(sock, 3 | LOFC_LOG_RETURN, "%s (device=%s)\n", __func__, path);
    return;
  }
  lofc_lib_timecheck(sock, 1000000, "lofc_lib_discovery:lofc_lib_portlock_open took longer than expected. ");

  auto failWithDriver = [&](const char* line, const char* timeText) {
    lodlog(sock, 3, line, "lofc_lib_do_discovery");
    sock->error = static_cast<uint16_t>(LOFC_ERR_OPEN_DEVICE + sock->scsi.driver_status);
    if (timeText) lofc_lib_timecheck(sock, 0, timeText);
  };

  do {
    uint32_t roundTrip = 65535;
    bool turFailed = false;
    for (int i = 0; i < 3; ++i) {
      if (lofc_lib_do_TUR(sock) != 0) {
        failWithDriver("%s: do_TUR failed\n", nullptr);
        turFailed = true;
        break;
      }
      lofc_lib_timecheck(sock, 100000, "lofc_lib_do_discovery:TUR took longer than expected.");
      if (sock->scsi.duration_us < roundTrip) {
        roundTrip = sock->scsi.duration_us;
        if (roundTrip <= 300) break;
      }
    }
    if (turFailed) break;

    uint8_t inquiry[kInquirySize] = {};
    const int got = lofc_lib_scsi_evpd_inquiry(sock, 0, 0, inquiry, sizeof inquiry);
    if (got < 0) {
      failWithDriver("%s: lofc_scsi_inquiry failed to get normal inquiry data\n",
                     "lofc_lib_do_discovery:Inquiry00 time to fail. ");
      break;
    }
    if (got < 36) {
      lodlog(sock, 3, "%s: lofc_scsi_inquiry got < 36 bytes of inquiry data\n", "lofc_lib_do_discovery");
      break;
    }
    if (std::memcmp(inquiry + 8, "RZ      ", 8) != 0) {
      lodlog(sock, 3, "%s: Non RZ inquiry data\n", "lofc_lib_do_discovery");
      break;
    }
    if (std::memcmp(inquiry + 16, "RedadEdiz LoFC  ", 16) != 0 && std::memcmp(inquiry + 16, "RDZBS Lodestar  ", 16) != 0) {
      lodlog(sock, 3, "%s: Non LoFC inquiry data\n", "lofc_lib_do_discovery");
      break;
    }
    if (std::memcmp(inquiry + 32, "LOD1", 4) != 0) {
      lodlog(sock, 3, "%s: Not LOD1 Inquiry data\n", "lofc_lib_do_discovery");
      break;
    }
    checkPeripheralType(sock, path, 0, inquiry[0]);
    const uint8_t spdt = inquiry[0] & 0x1F;

    uint8_t page83[kInquirySize] = {};
    const int got83 = lofc_lib_scsi_evpd_inquiry(sock, 1, 0x83, page83, sizeof page83);
    if (got83 < 4) {
      failWithDriver("%s: lofc_scsi_inquiry failed to get inquiry page 83\n",
                     "lofc_lib_do_discovery:Inquiry83 time to fail.");
      break;
    }
    lofc_lib_timecheck(sock, 100000, "lofc_lib_do_discovery:Inquiry83 took longer than expected.");
    if (got83 <= page83[3] + 3) {
      lodlog(sock, 3, "%s: lofc_scsi_inquiry page 83 too big for local variable\n", "lofc_lib_do_discovery");
      break;
    }
    checkPeripheralType(sock, path, 0x83, page83[0]);

    uint8_t reply[kDiscoveryReply] = {};
    const int n = lofc_lib_do_lodestar_discovery(sock, 0, reply, sizeof reply);
    if (n < 0) {
      failWithDriver("%s: do_LodestarDiscovery failed\n", "lofc_lib_do_discovery:do_LodestarDiscovery time to fail. ");
      break;
    }
    lofc_lib_timecheck(sock, 100000, "lofc_lib_do_discovery:do_LodestarDiscovery took longer than expected.");
    const size_t size = std::min<size_t>(static_cast<size_t>(n), sizeof reply);
    for (size_t offset = 0; size - offset > 2;) {
      lofc_lib_discovery_instance instance;
      const size_t used = lofc_lib_extract_discovery_instance(reply + offset, size - offset, &instance);
      if (used == 0) break;
      uint64_t wwnn = 0, wwpn = 0;
      lofc_lib_get_wwns(page83, static_cast<size_t>(got83), &wwnn, &wwpn);
      lofc_lib_add_target_port(sock, instance.protocols, instance.identifier, instance.alias, path,
                               {instance.lun8, instance.lodn, wwnn, wwpn, spdt, static_cast<uint16_t>(roundTrip)});
      offset += used;
    }
  } while (false);

  lofc_lib_portlock_close(sock, port);
  lofc_lib_timecheck(sock, 1000000, "lofc_lib_discovery:lofc_lib_portlock_close took longer than expected. ");
  lofc_lib_destroy_port(sock, port);
  lodlog(sock, 3 | LOFC_LOG_RETURN, "%s (device=%s)\n", __func__, path);
}

lofc_lib_target* lofc_lib_find_target(lodsock* sock, const char* identifier) {
  for (lofc_lib_target* t = sock->targets; t; t = t->next) {
    if (std::strcmp(t->identifier, identifier) == 0) {
      sock->error = 0;
      return t;
    }
  }
  sock->error = LOFC_ERR_TARGET_NOT_AVAILABLE;
  return nullptr;
}

lofc_lib_target* lofc_lib_find_target_or_alias(lodsock* sock) {
  for (lofc_lib_target* t = sock->targets; t; t = t->next) {
    if (std::strcmp(t->identifier, sock->identifier) == 0) {
      sock->error = 0;
      return t;
    }
  }
  lofc_lib_target* match = nullptr;
  for (lofc_lib_target* t = sock->targets; t; t = t->next) {
    if (t->alias[0] == '\0' || std::strcmp(t->alias, sock->identifier) != 0) continue;
    if (match) {
      lodlog(sock, 1, "%s: Alias %s is not unique\n", __func__, sock->identifier);
      sock->error = LOFC_ERR_ALIAS_NOT_UNIQUE;
      return nullptr;
    }
    match = t;
  }
  sock->error = match ? LOFC_ERR_NONE : LOFC_ERR_TARGET_NOT_AVAILABLE;
  return match;
}

lofc_lib_target* lofc_lib_discovery_add_target(lodsock* sock, uint8_t protocols, const char* identifier,
                                               const char* alias) {
  lodlog(sock, 4, "LoFC:%s (identifier=%s)\n", __func__, identifier);
  auto* target = static_cast<lofc_lib_target*>(std::calloc(1, sizeof(lofc_lib_target)));
  if (!target) {
    sock->error = LOFC_ERR_DISCOVERY_MALLOC;
    lodlog(sock, 1, "LoFC:%s: malloc() failed\n", __func__);
    return nullptr;
  }
  target->protocols = protocols;
  lofc_lib_strncpy(target->identifier, identifier, sizeof target->identifier);
  lofc_lib_strncpy(target->alias, alias ? alias : "", sizeof target->alias);
  target->next = sock->targets;
  sock->targets = target;
  return target;
}

int lofc_lib_test_add_target(lodsock* sock, const char* identifier, const char* alias) {
  if (!sock || sock->tag != LOFC_SOCKET_TAG) return -1;
  if (!identifier) {
    lodlog(sock, 1, "%s: Identifier can not be NULL\n", __func__);
    return -1;
  }
  pthread_mutex_lock(&sock->mutex);
  const bool added = lofc_lib_discovery_add_target(sock, 3, identifier, alias) != nullptr;
  pthread_mutex_unlock(&sock->mutex);
  return added ? 0 : -1;
}

void lofc_lib_scsi_bus_rescan() { std::puts("Not supported in this build"); }

lofc_lib_port* lofc_lib_create_port(lodsock* sock, const char* path) {
  auto* port = static_cast<lofc_lib_port*>(std::calloc(1, sizeof(lofc_lib_port)));
  if (!port) {
    sock->error = LOFC_ERR_PORT_MALLOC;
    lodlog(sock, 1, "%s: malloc failed\n", __func__);
    return nullptr;
  }
  port->device = strdup(path);
  if (!port->device) {
    std::free(port);
    sock->error = LOFC_ERR_PORT_MALLOC;
    lodlog(sock, 1, "%s: strdup failed\n", __func__);
    return nullptr;
  }
  port->hba = sock->card;
  port->bus = sock->bus;
  port->lun = sock->lun;
  return port;
}

void lofc_lib_destroy_port(lodsock*, lofc_lib_port* port) {
  if (!port) return;
  std::free(port->device);
  std::free(port);
}

lofc_lib_port* lofc_lib_add_port(lodsock* sock, lofc_lib_target* target, const char* path,
                                 const lofc_lib_port_values& values) {
  lofc_lib_port* port = lofc_lib_create_port(sock, path);
  if (!port) {
    lodlog(sock, 1, "%s: port lofc_lib_create_port failed\n", __func__);
    return nullptr;
  }
  port->lun8 = values.lun8;
  port->lodn = values.lodn;
  port->wwnn = values.wwnn;
  port->wwpn = values.wwpn;
  port->spdt = values.spdt & 0x1F;
  port->round_trip = values.round_trip;
  char text[160];
  lodlog(sock, 4 | LOFC_LOG_INDENT, "%s: Adding %s to Target %s\n", __func__,
         lofc_lib_port_info_text(port, sizeof text, text), target->identifier);
  port->next = target->ports;
  target->ports = port;
  return port;
}

bool lofc_lib_add_target_port(lodsock* sock, uint8_t protocols, const char* identifier, const char* alias,
                              const char* path, const lofc_lib_port_values& values) {
  lofc_lib_target* target = lofc_lib_find_target(sock, identifier);
  if (!target) {
    sock->error = 0;
    target = lofc_lib_discovery_add_target(sock, protocols, identifier, alias);
    if (!target) return false;
  }
  return lofc_lib_add_port(sock, target, path, values) != nullptr;
}

void lofc_lib_delete_targets(lodsock* sock) {
  sock->connected = nullptr;
  while (sock->targets) {
    lofc_lib_target* next = sock->targets->next;
    freeTarget(sock->targets);
    sock->targets = next;
  }
}

void lofc_lib_delete_unused_targets(lodsock* sock) {
  lofc_lib_target* keep = nullptr;
  while (sock->targets) {
    lofc_lib_target* next = sock->targets->next;
    if (sock->targets == sock->connected)
      keep = sock->targets;
    else
      freeTarget(sock->targets);
    sock->targets = next;
  }
  if (keep) keep->next = nullptr;
  sock->targets = keep;
}

void lofc_lib_interleave_ports(lofc_lib_target* target) {
  struct Group {
    uint64_t wwnn;
    std::deque<lofc_lib_port*> ports;
  };
  Group groups[LOFC_MAX_PORT_GROUPS];
  size_t used = 0;
  for (lofc_lib_port* port = target->ports; port;) {
    lofc_lib_port* next = port->next;
    port->next = nullptr;
    size_t g = 0;
    while (g < used && groups[g].wwnn != port->wwnn) ++g;
    if (g == used) {
      if (used == LOFC_MAX_PORT_GROUPS) {
        // A 17th node has no place in the interleaved list.
        std::free(port->device);
        std::free(port);
        port = next;
        continue;
      }
      groups[used++].wwnn = port->wwnn;
    }
    if (g % 2 == 0)
      groups[g].ports.push_front(port);
    else
      groups[g].ports.push_back(port);
    port = next;
  }
  lofc_lib_port** tail = &target->ports;
  *tail = nullptr;
  for (bool more = true; more;) {
    more = false;
    for (size_t g = 0; g < used; ++g) {
      if (groups[g].ports.empty()) continue;
      *tail = groups[g].ports.front();
      groups[g].ports.pop_front();
      tail = &(*tail)->next;
      *tail = nullptr;
      more = true;
    }
  }
}
