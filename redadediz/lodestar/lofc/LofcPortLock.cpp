// Port locks: a process-wide list of device paths in use (one socket of this
// process per device) and a whole-file record lock against other processes.
#include <cerrno>
#include <list>
#include <new>
#include <string>

#include "lofc/LofcInternal.h"

namespace {

pthread_mutex_t g_listMutex = PTHREAD_MUTEX_INITIALIZER;
std::list<std::string>* g_locked = nullptr;  // lives for the whole process

std::list<std::string>& lockedPaths() {
  if (!g_locked) g_locked = new std::list<std::string>();
  return *g_locked;
}

bool threadLock(lodsock* sock, const lofc_lib_port* port) {
  if (pthread_mutex_lock(&g_listMutex) != 0) {
    lodlog(sock, 1 | LOFC_LOG_INDENT, "%s: mutex lock failed\n", "lofc_lib_portlock_thread_lock");
    sock->error = LOFC_ERR_NO_TARGET_LOCK;
    return false;
  }
  bool added = false;
  try {
    std::list<std::string>& paths = lockedPaths();
    bool present = false;
    for (const std::string& p : paths) present = present || p == port->device;
    if (present) {
      lodlog(sock, 4 | LOFC_LOG_INDENT, "%s: %s is already threadlocked\n", "lofc_lib_portlock_thread_lock",
             port->device);
    } else {
      lodlog(sock, 4 | LOFC_LOG_INDENT, "%s: Adding %s to lock list\n", "lofc_lib_portlock_thread_lock",
             port->device);
      paths.emplace_back(port->device);
      added = true;
    }
  } catch (const std::bad_alloc&) {
    added = false;
  }
  sock->error = added ? LOFC_ERR_NONE : LOFC_ERR_NO_TARGET_LOCK;
  pthread_mutex_unlock(&g_listMutex);
  return added;
}

}  // namespace

bool lofc_lib_portlock_thread_unlock(lodsock* sock, const lofc_lib_port* port) {
  if (pthread_mutex_lock(&g_listMutex) != 0) {
    lodlog(sock, 1 | LOFC_LOG_INDENT, "%s: mutex lock failed\n", __func__);
    sock->error = LOFC_ERR_NO_TARGET_LOCK;
    return false;
  }
  std::list<std::string>& paths = lockedPaths();
  for (auto it = paths.begin(); it != paths.end(); ++it) {
    if (*it == port->device) {
      lodlog(sock, 4 | LOFC_LOG_INDENT, "%s: Removing %s from lock list\n", __func__, port->device);
      paths.erase(it);
      break;
    }
  }
  pthread_mutex_unlock(&g_listMutex);
  return true;
}

bool lofc_lib_portlock_open(lodsock* sock, lofc_lib_port* port, bool process_lock) {
  if (!threadLock(sock, port)) return false;
  if (lofc_lib_scsi_open_devicefile(sock, port->device) != 0) {
    sock->error = static_cast<uint16_t>(LOFC_ERR_OPEN_DEVICE + sock->scsi.driver_status);
    lodlog(sock, 4, "%s: Failed open of '%s' because lofc_scsi_open_devicefile failed error: 0x%04x\n", __func__,
           port->device, sock->error);
    const uint16_t error = sock->error;
    lofc_lib_portlock_thread_unlock(sock, port);
    sock->error = error;
    return false;
  }
  if (!process_lock) return true;
  if (lofc_seam().lock(sock->fd) == 0) {
    sock->error = LOFC_ERR_NONE;
    return true;
  }
  const int error = errno;
  lodlog(sock, 4, "%s: %s is locked by some other process\n", "lofc_lib_portlock_process_lock", port->device);
  lofc_lib_scsi_close_device(sock);
  lofc_lib_portlock_thread_unlock(sock, port);
  sock->error = static_cast<uint16_t>(LOFC_ERR_LOCK + (error & 0xFF));
  return false;
}

void lofc_lib_portlock_close(lodsock* sock, lofc_lib_port* port) {
  if (sock->fd >= 0) lofc_lib_scsi_close_device(sock);
  if (port) lofc_lib_portlock_thread_unlock(sock, port);
}
