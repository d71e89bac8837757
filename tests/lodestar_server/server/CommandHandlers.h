// The command-session operations the test server serves on its in-memory
// model: server properties (35, 54) and objects (40 to 43, 50).
#pragma once

#include <string>

namespace lodestar_test {

class TestServer;

void installCommandHandlers(TestServer& server);

// The hooks string of a GetServerProperties request: fifteen '+' or '-',
// then sixteen lower-case hexadecimal digits for every '+', none all zero.
bool validHooksString(const std::string& hooks);

}  // namespace lodestar_test
