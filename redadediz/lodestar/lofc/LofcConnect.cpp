// Connecting a socket to a target over one of its ports, keeping the
// connection across port failures, and moving the caller's byte streams as
// data packets.
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string_view>
#include <vector>

#include "lofc/LofcInternal.h"

namespace {

constexpr uint32_t kDiscoveryReply = 1000;
// Serves two limits in sendLocked: it caps the growing pause for a full window at 5 * 100 = 500,
// and it bounds the number of low-memory retries.
constexpr uint32_t kMaxFlowRetries = 100;

// State for rand_r, set once at load from the microseconds of the clock, or from the seconds if
// gettimeofday fails.
unsigned int g_portSeed = [] {
  timeval now{};
  return gettimeofday(&now, nullptr) == 0 ? static_cast<unsigned int>(now.tv_usec)
                                          : static_cast<unsigned int>(time(nullptr));
}();

const char* yesNo(bool value) { return value ? "true" : "false"; }

// The text lives in the caller's buffer, so the view must not outlast it. Callers print data()
// with %s, which relies on a closing NUL.
std::string_view portText(const lofc_lib_port* port, char (&buffer)[160]) {
  return lofc_lib_port_info_text(port, sizeof buffer, buffer);
}

// Does more than log: it lowers sock->error to the smallest error among the ports, so the caller
// sees one code for the whole attempt. With sock->error 0x8602 and a port at 0x800B, 0x800B
// remains.
void logConnectErrors(lodsock* sock, lofc_lib_target* target) {
  lodlog(sock, 1, "%s: Failed to connect to p_target->identifier:%s\n", "lofc_lib_log_connect_errors",
         target->identifier);
  uint32_t failed = 0, lockFailures = 0;
  for (lofc_lib_port* p = target->ports; p; p = p->next) {
    if (p->error == 0) continue;
    char text[160], codeText[100];
    lodlog(sock, 1, "%s: Connect attempt to (%s) failed, error:0x%x (%s)\n", "lofc_lib_log_connect_errors",
           portText(p, text).data(), p->error, lodestar_error_text(p->error, codeText, sizeof codeText));
    ++failed;
    // Counts 0x8600 to 0x86FF, 0x800B and 0x800C as lock failures; 0x8605 >> 8, for example, is
    // 0x86.
    if ((p->error >> 8) == 0x86 || p->error == 0x800B || p->error == 0x800C) ++lockFailures;
    if (p->error < sock->error) sock->error = p->error;
  }
  lodlog(sock, 1, "%s: total failed connection attempts = %u, lock_failures = %u\n", "lofc_lib_log_connect_errors",
         failed, lockFailures);
}

// Takes the port lock before connecting. On success the lock stays held for as long as the
// connection uses the port; on failure it is released here.
bool tryPort(lodsock* sock, lofc_lib_port* port, bool force) {
  char text[160];
  lodlog(sock, 2 | LOFC_LOG_ENTRY, "%s (port=%s, force=%s)\n", "lofc_lib_connect_to_port", portText(port, text).data(),
         yesNo(force));
  if (!lofc_lib_portlock_open(sock, port, true)) {
    lodlog(sock, 4, "%s: Failed to connect to '%s' because lofc_lib_portlock_open failed (error=0x%04X)\n",
           "lofc_lib_connect_to_port", port->device, sock->error);
    return false;
  }
  if (lofc_lib_do_connect(port->lodn, sock, force)) return true;
  lodlog(sock, 4, "%s: Failed to connect to '%s' because do_Connect failed\n", "lofc_lib_connect_to_port",
         port->device);
  // Saved across the unlock, which could overwrite it, because doConnectToTarget records
  // sock->error as the reason this port failed.
  const uint16_t error = sock->error;
  lofc_lib_portlock_close(sock, port);
  sock->error = error;
  return false;
}

// One pass over the target's ports (and its forced retry). True when connected.
bool doConnectToTarget(lodsock* sock, lofc_lib_target* target, bool force) {
  lodlog(sock, 3 | LOFC_LOG_ENTRY, "%s (force=%s)\n", "lofc_lib_do_connect_to_target", yesNo(force));
  const bool single = sock->options & LODESTAR_OPTION_SINGLE_PORT;
  std::vector<lofc_lib_port*> ports;
  for (lofc_lib_port* p = target->ports; p; p = p->next) ports.push_back(p);
  if (ports.empty()) {
    lodlog(sock, 1 | LOFC_LOG_RETURN, "%s ln %d : ERROR\n", "lofc_lib_do_connect_to_target", __LINE__);
    return false;
  }
  const size_t n = ports.size();
  std::vector<size_t> order;
  if (single) {
    for (size_t i = 0; i < n; ++i) order.push_back(i);
  } else {
    size_t start = 0;
    if (n > 1) {
      const unsigned int r = static_cast<unsigned int>(rand_r(lofc_lib_port_seed()));
      start = r % n;
      lodlog(sock, 3, "%s:  %s (Random:%u rPort:%u NoOfPorts:%u)\n", "lofc_lib_randomly_select_a_port",
             ports[start]->device, r, static_cast<unsigned>(start), static_cast<unsigned>(n));
    }
    // Starts at the port after the random one and wraps, so the random one comes last. With 3
    // ports and r = 7, start is 1 and the order is 2, 0, 1.
    for (size_t k = 1; k <= n; ++k) order.push_back((start + k) % n);
  }
  for (;;) {
    for (size_t index : order) {
      lofc_lib_port* port = ports[index];
      // A port with a recorded error is passed over, including those marked below without having
      // been tried.
      if (port->error != 0) continue;
      char text[160];
      if (tryPort(sock, port, force)) {
        lodlog(sock, 2, "%s:CID:%u Connected to port %s\n", "lofc_lib_connect_to_port", sock->cid,
               portText(port, text).data());
        lodlog(sock, 2 | LOFC_LOG_RETURN, "%s (connected=%s, port->device=%s)\n", "lofc_lib_connect_to_port", "true",
               port->device);
        target->connected_port = port;
        // Every change of the connected port raises the generation; recover compares it to learn
        // whether someone else has already moved the connection.
        ++sock->port_generation;
        lodlog(sock, 4, "%s: Returning true\n", "lofc_lib_do_connect_to_target");
        lodlog(sock, 3 | LOFC_LOG_RETURN, "%s: (ret=%s)\n", "lofc_lib_do_connect_to_target", "true");
        return true;
      }
      lodlog(sock, 2 | LOFC_LOG_RETURN, "%s (connected=%s, port->device=%s)\n", "lofc_lib_connect_to_port", "false",
             port->device);
      port->error = sock->error;
      lodlog(sock, 3, "%s: Rxed:%04X\n", "lofc_lib_do_connect_to_target", port->error);
      // With the single-port option one call tries one port. lofc_lib_connect_to_target calls
      // again while ports without an error remain.
      if (single) {
        lodlog(sock, 3, "%s: Single Port connect failed\n", "lofc_lib_do_connect_to_target");
        break;
      }
      // The answer counts for all ports with the same wwnn, so the untried ones among them are
      // marked and the loop moves on to a different wwnn.
      if (port->error == LOFC_ERR_SWITCH_PORT) {
        lodlog(sock, 3, "%s: Avoiding load balancing wwnn: 0x%lx\n", "lofc_lib_do_connect_to_target",
               static_cast<unsigned long>(port->wwnn));
        for (lofc_lib_port* p : ports)
          if (p->wwnn == port->wwnn && p->error == 0) p->error = LOFC_ERR_SWITCH_PORT;
      }
    }
    if (force) break;
    lodlog(sock, 4, "%s: Retrying with force=true\n", "lofc_lib_do_connect_to_target");
    // Only the switch-port refusals are cleared for the forced pass; ports that failed for another
    // reason stay excluded. Since force is then true, there is no third pass.
    for (lofc_lib_port* p : ports)
      if (p->error == LOFC_ERR_SWITCH_PORT) p->error = 0;
    force = true;
  }
  logConnectErrors(sock, target);
  lodlog(sock, 3 | LOFC_LOG_RETURN, "%s: (ret=%s)\n", "lofc_lib_do_connect_to_target", "false");
  return false;
}

// Decides whether the first pass already forces the connection. It does when there is no
// alternative to be sent to: the options rule it out, or the ports show no second wwnn.
bool chooseForce(lodsock* sock, const lofc_lib_target* target) {
  if (sock->options & LODESTAR_OPTION_SINGLE_PORT) {
    lodlog(sock, 3, "%s: Only a single port\n", "lofc_lib_connect_to_target");
    return true;
  }
  if (sock->options & LODESTAR_OPTION_NO_LOAD_BALANCING) {
    lodlog(sock, 3, "%s: Load balancing is disabled\n", "lofc_lib_connect_to_target");
    return true;
  }
  uint64_t reference = 0;
  for (const lofc_lib_port* p = target->ports; p; p = p->next) {
    // Leading zero wwnns are skipped until a nonzero one becomes the reference. A zero after that
    // counts as different: 0, A, A forces, while A, 0 does not.
    if (reference == 0) {
      reference = p->wwnn;
    } else if (p->wwnn != reference) {
      lodlog(sock, 3, "%s: Regular connection attempt\n", "lofc_lib_connect_to_target");
      return false;
    }
  }
  lodlog(sock, 3, "%s: SWITCH PORT : Only one port %016lX\n", "lofc_lib_connect_to_target",
         static_cast<unsigned long>(reference));
  return true;
}

// Gives the connected port up without telling the target (the link failed).
void dropConnectedPort(lodsock* sock) {
  lofc_lib_target* target = sock->connected;
  if (!target || !target->connected_port) return;
  lofc_lib_portlock_close(sock, target->connected_port);
  target->connected_port = nullptr;
  ++sock->port_generation;
}

}  // namespace

unsigned int* lofc_lib_port_seed() { return &g_portSeed; }

// Fixes the sequence rand_r produces, which makes the choice of starting port repeatable.
extern "C" void lofc_set_port_seed(unsigned int seed) { g_portSeed = seed; }

// Accepts a null socket. All parts must be present: the tag, a target, its connected port and an
// open descriptor.
bool lofc_lib_connected(const lodsock* sock) {
  return sock && sock->tag == LOFC_SOCKET_TAG && sock->connected && sock->connected->connected_port && sock->fd >= 0;
}

// Call with the mutex held. The wait releases it, so connection, port and error may have changed
// on return and have to be checked again.
void lofc_lib_wait_receive_idle(lodsock* sock) {
  while (sock->receiving && sock->cond_ready) pthread_cond_wait(&sock->receive_done, &sock->mutex);
}

// Tells whether a new connection is worth trying after this error. 0xCA01 to 0xCA08, 0xCA0A and
// 0x845F are final; 0xCA09 lies in the gap and does lead to a reconnect.
bool lofc_lib_attempt_reconnection(uint16_t code) {
  return !((code >= 0xCA01 && code <= 0xCA08) || code == 0xCA0A || code == 0x845F);
}

// Gives the port up and marks it, so that doConnectToTarget passes over it. An error already
// recorded is kept, as it is more specific than LOFC_ERR_PORT_FAILED. Does nothing without a
// connected port.
void lofc_lib_close_failed_port(lodsock* sock) {
  lofc_lib_target* target = sock->connected;
  if (!target || !target->connected_port) return;
  lofc_lib_port* port = target->connected_port;
  char text[160];
  lodlog(sock, 4 | LOFC_LOG_INDENT, "%s: Closing Port %s\n", "lofc_lib_close_failed_port", portText(port, text).data());
  lofc_lib_portlock_close(sock, port);
  port->failed = 1;
  if (port->error == 0) port->error = LOFC_ERR_PORT_FAILED;
  target->connected_port = nullptr;
  ++sock->port_generation;
}

// Checks that the device reached is the one wanted, by running discovery over the new connection
// and finding the instance with the port's lodn. Needs sock->connected and its connected_port to
// be set.
bool lofc_lib_verify_id(lodsock* sock) {
  lofc_lib_target* target = sock->connected;
  lodlog(sock, 3 | LOFC_LOG_ENTRY, "%s (Identifier=%s)\n", __func__, target->identifier);
  uint8_t reply[kDiscoveryReply] = {};
  const int n = lofc_lib_do_lodestar_discovery(sock, 0, reply, sizeof reply);
  const uint8_t lodn = target->connected_port->lodn;
  bool found = false, verified = false;
  if (n >= 0) {
    // The count may exceed the buffer, so it is cut to what was stored: 1200 is walked as 1000.
    const size_t size = std::min<size_t>(static_cast<size_t>(n), sizeof reply);
    for (size_t offset = 0; size - offset > 2;) {
      lofc_lib_discovery_instance instance;
      const size_t used = lofc_lib_extract_discovery_instance(reply + offset, size - offset, &instance);
      if (used == 0) break;
      if (instance.lodn == lodn) {
        // The first instance with this lodn settles the matter; its identifier or its alias has to
        // equal the target's identifier.
        found = true;
        verified = std::strcmp(instance.identifier, target->identifier) == 0 ||
                   std::strcmp(instance.alias, target->identifier) == 0;
        if (!verified)
          lodlog(sock, 2, "%s: Identifier mismatch: Expected connect to %s but actually connected to ID:%s ALIAS:%s\n",
                 __func__, target->identifier, instance.identifier, instance.alias);
        break;
      }
      offset += used;
    }
  }
  if (!found) lodlog(sock, 2, "%s: Discovery failed or LodN not found in discovery data: nbytes=%d", __func__, n);
  lodlog(sock, 3 | LOFC_LOG_RETURN, "%s(%s)\n", __func__, yesNo(verified));
  return verified;
}

// Finds the target, tries its ports and verifies its identity, and repeats until that works or a
// cycle fails after a rescan. A port still connected on entry is treated as failed. This function
// only clears rescanned; the loop ends on failure because a call made from here sets it.
bool lofc_lib_connect_to_target(lodsock* sock) {
  lodlog(sock, 4 | LOFC_LOG_ENTRY, "%s: identifier:%s\n", __func__, sock->identifier);
  lofc_lib_close_failed_port(sock);
  sock->rescanned = 0;
  for (;;) {
    // Looked up anew in each cycle, because a scan may have changed the target list.
    lofc_lib_target* target = lofc_lib_find_target_or_alias(sock);
    sock->connected = target;
    if (!target) {
      lodlog(sock, 1, "ERROR:%s:target LoFC identifier '%s' not discovered. Check FC zoning ?\n", __func__,
             sock->identifier);
    } else {
      target->connected_port = nullptr;
      if (!target->ports) {
        lodlog(sock, 1, "%s: target->ports == NULL\n", __func__);
        sock->error = LOFC_ERR_TARGET_NOT_AVAILABLE;
      } else if (doConnectToTarget(sock, target, chooseForce(sock, target))) {
        lodlog(sock, 3, "%s: Connected to target->identifier:%s Device:%s CID:%u\n", __func__, target->identifier,
               target->connected_port->device, sock->cid);
        if (lofc_lib_verify_id(sock)) {
          lofc_lib_delete_unused_targets(sock);
          lodlog(sock, 4 | LOFC_LOG_RETURN, "%s: identifier:%s\n", __func__, sock->identifier);
          return true;
        }
        // Reached something other than the wanted target. The disconnect goes out while the port
        // is still held; only then are the port and the connection state given up, and a scan
        // looks for the right path.
        lofc_lib_do_disconnect(sock);
        dropConnectedPort(sock);
        sock->connected = nullptr;
        sock->cid = 0;
        if (sock->rescanned) break;
        lofc_lib_scan_devices(sock);
        continue;
      }
    }
    // A failed cycle: try the ports not yet given up, else scan once.
    if (sock->rescanned) break;
    if (sock->connected) {
      lodlog(sock, 3 | LOFC_LOG_ENTRY, "%s: ID=%s due error: 0x%x\n", "lofc_lib_rescan_current_target",
             sock->identifier, sock->error);
      lofc_lib_close_failed_port(sock);
      bool usable = false;
      // Matters with the single-port option, where a cycle tries one port: with three ports and
      // the first refused, the second is still free of errors, so the next cycle tries it without
      // a scan.
      for (const lofc_lib_port* p = sock->connected->ports; p && !usable; p = p->next)
        usable = !p->failed && p->error == 0;
      if (usable) {
        lodlog(sock, 3 | LOFC_LOG_RETURN, "%s: Non-comms failure port found\n", "lofc_lib_rescan_current_target");
        continue;
      }
      lofc_lib_scan_devices(sock);
      lodlog(sock, 3 | LOFC_LOG_RETURN, "%s\n", "lofc_lib_rescan_current_target");
    } else {
      lodlog(sock, 3 | LOFC_LOG_ENTRY, "%s: full rescan after error: 0x%x\n", "lofc_lib_rescan_current_target",
             sock->error);
      lofc_lib_scan_devices(sock);
      lodlog(sock, 3 | LOFC_LOG_RETURN, "%s\n", "lofc_lib_rescan_current_target");
    }
  }
  lodlog(sock, 1, "ERROR: %s: Failed to connect to: '%s'\n", __func__, sock->identifier);
  // Leaves the socket plainly unconnected, so lofc_lib_connected is false for later sends and
  // receives.
  sock->connected = nullptr;
  lodlog(sock, 4 | LOFC_LOG_RETURN, "%s: identifier:%s\n", __func__, sock->identifier);
  return false;
}

namespace {

// A window of 0 means no window limit. With 10000 bytes left and a window of 4096 the packet is
// 4096, or LOFC_MAX_PACKET if that is smaller. The fixed-size option ignores the window.
uint32_t sendPacketSize(const lodsock* sock, uint32_t rest) {
  if (sock->options & LODESTAR_OPTION_FIXED_PACKET_SIZE) return std::min(rest, LOFC_MAX_PACKET);
  if (sock->window != 0) rest = std::min(rest, sock->window);
  return std::min(rest, LOFC_MAX_PACKET);
}

// After a link failure that the rule lets us recover: reconnect, unless a
// receive on this socket already moved the connection meanwhile. True to go on.
bool recover(lodsock* sock, uint32_t generation, const char* function) {
  lofc_lib_wait_receive_idle(sock);
  // lofc_lib_connect_to_target begins by closing the current port as failed. Without this test, a
  // connection just restored by another thread would be torn down again.
  if (sock->port_generation != generation && lofc_lib_connected(sock)) return true;
  if (lofc_lib_connect_to_target(sock)) return true;
  lodlog(sock, 1, "%s: ERROR : CID:%u Failed to reconnect to target\n", function, sock->cid);
  sock->error = LOFC_ERR_CONNECTION_FAILED;
  return false;
}

// Ends the connection on an error the target will not recover from.
void abandon(lodsock* sock) {
  // A receive runs its command without the mutex, so it has to finish before the port under it is
  // given up.
  lofc_lib_wait_receive_idle(sock);
  dropConnectedPort(sock);
}

// Reads the offset from sense bytes 16 to 19, highest byte first: 00 00 10 00 is 4096. present
// separates missing sense data from a genuine request to restart at 0.
uint32_t resendOffset(const lofc_lib_scsi_state& state, bool& present) {
  present = state.sense_length >= 20;
  const uint8_t* s = state.sense;
  return present ? static_cast<uint32_t>(s[16]) << 24 | static_cast<uint32_t>(s[17]) << 16 |
                       static_cast<uint32_t>(s[18]) << 8 | s[19]
                 : 0;
}

// Runs with the mutex held and returns length or -1. On an unconnected socket the result is -1 if
// an error is stored and 0 otherwise. sent moves forward by packets accepted and can move back
// when the target asks for a resend.
int sendLocked(lodsock* sock, const uint8_t* buffer, uint32_t length) {
  if (!lofc_lib_connected(sock)) return sock->error != 0 ? -1 : 0;
  sock->error = 0;
  if (length == 0) return 0;
  uint32_t sent = 0, retries = 0;
  bool resend = false;
  while (sent < length) {
    const uint32_t packet = sendPacketSize(sock, length - sent);
    // Noted before sending, so recover can tell whether the connection changed after this packet's
    // attempt.
    const uint32_t generation = sock->port_generation;
    if (lofc_lib_send_packet(sock, buffer + sent, packet, sent == 0, sent + packet == length, resend) >= 0) {
      if (retries > 1)
        lodlog(sock, 4, "%s: CID:%u Successful send after %u retries\n", "lodestar_send", sock->cid, retries);
      ++sock->tx_seq;
      sent += packet;
      resend = false;
      retries = 0;
      continue;
    }
    const uint16_t code = sock->error;
    switch (code) {
      case LOFC_ERR_RESEND_FROM: {
        bool present = false;
        const uint32_t offset = resendOffset(sock->scsi, present);
        // The target may only ask again for bytes it has been sent.
        if (!present || offset > sent + packet) {
          lodlog(sock, 1, "%s: ERROR: CID:%u Resend offset %u beyond the %u bytes sent\n", "lodestar_send", sock->cid,
                 offset, sent + packet);
          sock->error = LOFC_ERR_BAD_PARAMETER;
          return -1;
        }
        // The accepted range includes the packet just tried: with 8192 sent and a packet of 4096,
        // offsets up to 12288 pass. An offset equal to length ends the loop.
        sent = offset;
        lodlog(sock, 4, "%s: CID:%u Retry from offset %u\n", "lodestar_send", sock->cid, offset);
        sock->error = 0;
        resend = true;
        continue;
      }
      case LOFC_ERR_WINDOW_CHANGED:
        // The packet size is worked out again at the top of the loop, so it follows the new
        // window. Sending goes on only if this call leaves sock->error at 0.
        lofc_lib_get_parameters(sock);
        if (sock->error != 0) return -1;
        retries = 0;
        continue;
      case LOFC_ERR_WINDOW_FULL:
      case LOFC_ERR_TX_QUEUE_LIMIT:
        sock->error = 0;
        // The first two failures in a row retry at once; the third sleeps with 5 * 2 = 10, the
        // next with 15, up to 500. This case sets no limit on attempts.
        if (retries > 1) {
          retries = std::min(retries, kMaxFlowRetries);
          lofc_lib_msleep(5 * retries);
        }
        ++retries;
        continue;
      case LOFC_ERR_RESEND_LOW_MEMORY:
        lofc_lib_msleep(500);
        // Counting from 0, the 102nd low-memory answer in a row gives up. The counter is shared
        // with the full-window case and reset by a successful send.
        if (retries <= kMaxFlowRetries) {
          ++retries;
          sock->error = 0;
          continue;
        }
        sock->error = LOFC_ERR_EXCESSIVE_RETRIES;
        lodlog(sock, 1, "%s: ERROR: CID:%u Failed Retries\n", "lodestar_send", sock->cid);
        return -1;
      case LOFC_ERR_LOW_MEMORY:
        lodlog(sock, 1, "%s: ERROR: CID:%u Out of memory\n", "lodestar_send", sock->cid);
        return -1;
      default:
        if (!lofc_lib_attempt_reconnection(code)) {
          lodlog(sock, 1, "%s: ERROR : CID:%u Connection Failed : %04X\n", "lodestar_send", sock->cid, code);
          abandon(sock);
          // Set again because abandon can wait, and another thread may store its own error during
          // that time.
          sock->error = code;
          return -1;
        }
        // After a reconnect the loop continues at sent, so the packet that failed goes out again
        // on the new connection.
        if (!recover(sock, generation, "lodestar_send")) return -1;
        sock->error = 0;
        retries = 0;
        continue;
    }
  }
  return static_cast<int>(sent);
}

// Fills the whole buffer, using as many commands as it takes. It is called with the mutex held and
// lets go of it during each command. An error returns -1 even if some bytes have already arrived.
int recvLocked(lodsock* sock, uint8_t* buffer, uint32_t length, uint32_t limit_seconds) {
  lofc_lib_wait_receive_idle(sock);  // one receive at a time
  if (!lofc_lib_connected(sock)) return sock->error != 0 ? -1 : 0;
  sock->error = 0;
  if (length == 0) return 0;
  // waited adds up over the whole call and is not reset when data arrives. It grows in steps of
  // LOFC_TARGET_WAIT_SECONDS, so a limit of 0 ends the call at the first empty wait.
  uint32_t got = 0, waited = 0;
  while (got < length) {
    const uint32_t packet = std::min(length - got, LOFC_MAX_PACKET);
    lofc_lib_scsi_cmd command{};
    lofc_lib_recv_cdb(sock, packet, LOFC_TARGET_WAIT_SECONDS, command.cdb);
    command.cdb_length = 16;
    command.data = buffer + got;
    command.length = packet;
    command.direction = 1;
    // Decided once, so a history entry that was started is also finished even if log_level changes
    // while the mutex is free.
    const bool record = sock->log_level >= 3;
    const uint32_t slot = sock->history_index;
    if (record) {
      lofc_lib_history_start(sock, slot, command.cdb, packet);
      // The index moves past the slot before the mutex is released, so this entry stays reserved
      // until the command ends.
      sock->history_index = (slot + 1) % LOFC_HISTORY_ENTRIES;
    }
    // Descriptor and generation are copied under the mutex; the command works with the copy, not
    // with the socket's field.
    const int fd = sock->fd;
    const uint32_t generation = sock->port_generation;
    // The target may hold the command for its whole wait: let sends go on meanwhile.
    lofc_lib_scsi_state state{};
    // Keeps other receives out, and keeps recover and abandon from touching the port while the
    // command is running.
    sock->receiving = true;
    pthread_mutex_unlock(&sock->mutex);
    // With the timeout in milliseconds this is twice the target's own wait, so an idle target can
    // answer before the command itself times out.
    const int received = lofc_lib_scsi_exec_on(sock, fd, LOFC_TARGET_WAIT_SECONDS * 2000, state, &command);
    pthread_mutex_lock(&sock->mutex);
    sock->receiving = false;
    // Broadcast, because both another receive and a send in recover or abandon may be waiting for
    // this.
    pthread_cond_broadcast(&sock->receive_done);
    // The command filled a local state, since a send could be using sock->scsi meanwhile. It is
    // published only now, under the mutex.
    sock->scsi = state;
    const uint16_t code = received < 0 ? lofc_lib_scsi_error_code(sock, state) : 0;
    sock->error = code;
    if (record) lofc_lib_history_end(sock, slot, command.transferred);

    if (received >= 0) {
      lofc_lib_recv_done(sock, buffer + got, received);
      // Fewer bytes than requested are normal; the next command asks for the rest.
      got += static_cast<uint32_t>(received);
      ++sock->rx_seq;
      if (received > 0) continue;
      // A target that keeps answering with nothing uses up the wait as a timeout would.
      waited += LOFC_TARGET_WAIT_SECONDS;
      if (waited >= limit_seconds) {
        lodlog(sock, 1, "%s: ERROR : CID:%u Timeout\n", "lodestar_recv", sock->cid);
        // Has to be set here, as the command succeeded and the error is 0; in the timeout branch
        // below it already holds this code.
        sock->error = LOFC_ERR_TIMEOUT;
        return -1;
      }
      continue;
    }
    if (code == LOFC_ERR_TIMEOUT) {
      waited += LOFC_TARGET_WAIT_SECONDS;
      ++sock->timeout_count;
      if (waited >= limit_seconds) {
        lodlog(sock, 1, "%s: ERROR : CID:%u Timeout\n", "lodestar_recv", sock->cid);
        return -1;
      }
      sock->error = 0;
      continue;
    }
    if (lofc_lib_attempt_reconnection(code)) {
      // Bytes received so far are kept, and the next command continues at got on the restored
      // connection.
      if (!recover(sock, generation, "lodestar_recv")) return -1;
      sock->error = 0;
      continue;
    }
    abandon(sock);
    char text[100];
    lodlog(sock, 1, "%s: ERROR : CID:%u Connection Failed : %04X (%s)\n", "lodestar_recv", sock->cid, code,
           lodestar_error_text(code, text, sizeof text));
    // Stored last, because abandon may have let other code change the error.
    sock->error = code;
    return -1;
  }
  return static_cast<int>(got);
}

}  // namespace

// An oversized request is refused before the lock is taken and leaves sock->error as it was,
// unlike in lodestar_recv. The rest of the work happens in sendLocked under the mutex.
extern "C" int lodestar_send(lodsock* sock, const void* buffer, uint32_t length) {
  if (!sock || sock->tag != LOFC_SOCKET_TAG) return -1;
  if (length > LOFC_MAX_TRANSFER) {
    lodlog(sock, 1, "%s: ERROR: Requesting too much data, Max:%u. Requesting:%zu\n", __func__, LOFC_MAX_TRANSFER,
           static_cast<size_t>(length));
    return -1;
  }
  pthread_mutex_lock(&sock->mutex);
  const int result = sendLocked(sock, static_cast<const uint8_t*>(buffer), length);
  pthread_mutex_unlock(&sock->mutex);
  return result;
}

// The unnamed int argument is ignored. The mutex is taken before the length check, because a
// refusal is recorded in sock->error, and each way out after that has to unlock it.
extern "C" int lodestar_recv(lodsock* sock, void* buffer, uint32_t length, int, uint32_t time_limit_seconds) {
  if (!sock || sock->tag != LOFC_SOCKET_TAG) return -1;
  pthread_mutex_lock(&sock->mutex);
  if (length > LOFC_MAX_TRANSFER) {
    lodlog(sock, 1, "%s: ERROR : Requesting too much data, Max:%u. Requesting:%zu\n", __func__, LOFC_MAX_TRANSFER,
           static_cast<size_t>(length));
    sock->error = LOFC_ERR_BAD_PARAMETER;
    pthread_mutex_unlock(&sock->mutex);
    return -1;
  }
  const int result = recvLocked(sock, static_cast<uint8_t*>(buffer), length, time_limit_seconds);
  pthread_mutex_unlock(&sock->mutex);
  return result;
}
