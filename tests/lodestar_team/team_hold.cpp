// Starts a team of COUNT bare member servers, prints "member PID" for each
// and "ready", then waits to be killed: the stand-in for a test process
// that dies while its members run.
//
//   team_hold COUNT
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "TeamHarness.h"

int main(int argc, char** argv) {
  const long count = argc == 2 ? std::strtol(argv[1], nullptr, 10) : 0;
  if (count < 1 || count > 64) {
    std::fprintf(stderr, "usage: team_hold COUNT (1 to 64)\n");
    return 2;
  }
  lodestar_team_test::TeamHarness team;
  if (!team.start(static_cast<size_t>(count), {})) {
    std::fprintf(stderr, "team_hold: no team came up\n");
    return 1;
  }
  for (size_t i = 0; i < team.size(); ++i) std::printf("member %d\n", static_cast<int>(team.pid(i)));
  std::printf("ready\n");
  std::fflush(stdout);
  for (;;) ::pause();
}
