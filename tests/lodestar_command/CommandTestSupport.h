// A command session of the public interface against an in-process test
// server holding store "store", its session log in a scratch directory.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "support/lodestar/PublicSessionSupport.h"
#include "mod_command/CommandSession.h"

namespace lodestar_command_test {

using lodestar_test::counted;

class CommandFixture : public ::testing::Test, protected lodestar_test::PublicSessionSetting {
 protected:
  void SetUp() override;
  void TearDown() override;

  ErrorNum open();
  size_t frameCount() const { return server_->journal().size(); }

  CommandSessionHandle session_ = nullptr;
};

}  // namespace lodestar_command_test
