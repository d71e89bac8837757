/*
 * Opens a command session for tests that ask for one and closes it, if still set, before the
 * server setting is torn down.
 */
#include "CommandTestSupport.h"

namespace lodestar_command_test {

void CommandFixture::SetUp() { setUpSetting("command"); }

void CommandFixture::TearDown() {
  if (session_) osCltCmd_CloseCommandSession(&session_);
  tearDownSetting();
}

ErrorNum CommandFixture::open() {
  const AddressPortType address = serverAddress();
  return osCltCmd_OpenCommandSession(&log_, &options_, &address, &credentials_, &session_);
}

}  // namespace lodestar_command_test
