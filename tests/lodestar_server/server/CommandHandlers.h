// The command-session operations the test server serves on its in-memory
// model: server properties (35, 54) and objects (40 to 43, 50).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "TestServer.h"

namespace lodestar_test {

inline constexpr uint8_t kLastTeamMemberChange = 5;  // Create, Modify, Delete, Expand, Contract
inline constexpr uint8_t kTeamMemberExpand = 4, kTeamMemberContract = 5;
// The software version a client's session open sends in its first
// GetServerProperties, command and data sessions alike.
inline constexpr std::string_view kClientSoftwareVersion = "5.2.0-202604071438-46a85c78-RHEL-x86_64";

void installCommandHandlers(TestServer& server);
// Object stores (36 to 39).
void installStoreHandlers(TestServer& server);
// Client permissions (55 to 63).
void installPermissionHandlers(TestServer& server);
// Teamed operations (64 to 66).
void installTeamedHandlers(TestServer& server);
// Data job and copy job listings, queue and cancel (44 to 49, 51 to 53).
void installJobHandlers(TestServer& server);
// A fresh teaming UUID, for command and data sessions alike.
Reply teamedGetUuid(const Request& r, TestServer& server);

// The server's clock, seconds since 1970: the system's, moved by the
// configured offset.
int64_t serverClock(const ServerConfig& cfg);

// While an object's immutability stamp holds (beyond now), it can be neither
// removed nor written: the reason to refuse; nullopt otherwise.
std::optional<std::string> stampHolds(const StoredObject& object, int64_t now);

// Status 2 for a request whose records do not parse, or that carries bytes
// after them; nullopt for a request read whole.
std::optional<Reply> malformed(const WireReader& in, const std::string& what);

// The head of every list reply: the list handle with its size, the partial
// flag, a reserved byte and the count, with their fault marks.
void writeListHead(Reply& reply, const ListHandle& next, bool partial, size_t count, uint32_t arraySize,
                   uint8_t version);

// The hooks string of a GetServerProperties request: fifteen '+' or '-',
// then sixteen lower-case hexadecimal digits for every '+', none all zero.
bool validHooksString(const std::string& hooks);

}  // namespace lodestar_test
