// The session options and command transport context dumps.
#include <gtest/gtest.h>

#include <algorithm>

#include "support/lodestar/DumpTestSupport.h"
#include "mod_lib/ClientDebugSession.h"
#include "mod_transport/CmdTransport.h"

namespace {

using Lines = std::vector<std::string>;

bool has(const Lines& lines, const std::string& text) {
  return std::find(lines.begin(), lines.end(), text) != lines.end();
}

TEST(SessionDump, OptionsWriteEveryFieldAndOnlyTheHooksThatAreSet) {
  DumpLog log;
  SessionOptionsType options{};
  options.ThreadCount = 4;
  options.MinProtocolVersion = 5;
  options.MaxProtocolVersion = 11;
  options.MaskOutSignals = 1;
  options.PayloadChecksumsDisabled = true;
  options.TeamMemberUTCSpreadThresholdSeconds = 9;
  rDbgPrv_LogSessionOptionsType(DUMP_ARGS(log, OSCLT_LOG_LEVEL_DEBUG), &options);
  Lines lines = log.texts();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front(), entry("rDbgPrv_LogSessionOptionsType"));
  for (const char* text : {"SessionOptions RECORD:", "BodyPayloadCompressionDisabled : no.", "ThreadCount : 4.",
                           "MinProtocolVersion : 5.", "MaxProtocolVersion : 11.", "MaskOutSignals : 1.",
                           "PayloadChecksumsDisabled : yes.", "ImplicitFlushFrequency : 0."})
    EXPECT_TRUE(has(lines, text)) << text;
  EXPECT_EQ(lines.back(), "TeamMemberUTCSpreadThresholdSeconds : 9.");

  options.Hooks[14] = 77;
  rDbgPrv_LogSessionOptionsType(DUMP_ARGS(log, OSCLT_LOG_LEVEL_DEBUG), &options);
  lines = log.texts();
  EXPECT_EQ(lines.back(), "Hooks[14] : 77.");
  EXPECT_EQ(lines[lines.size() - 2], "TeamMemberUTCSpreadThresholdSeconds : 9.");

  rDbgPrv_LogSessionOptionsType(DUMP_ARGS(log, OSCLT_LOG_LEVEL_DEBUG), nullptr);
  EXPECT_TRUE(has(log.texts(), "pSessionOptions is passed as NULL in function "));
}

TEST(SessionDump, TransportContextShowsItsFieldsAndKeepsSecretsOut) {
  DumpLog log;
  ClientTransportCmdContextType context{};
  context.State = 2;
  context.ProtocolType = 4;
  context.ProtocolVersion = 12;
  context.ExchangeId = 7;
  context.FrameType = 1;
  context.SocketFD = 5;
  context.IsSecureModeSession = true;
  setText(context.CredentialsSecureMode.PasswordSecureModeHashed, "0123456789ABCDEF");
  rDbgPrv_LogClientTransportCmdContextType(DUMP_ARGS(log, OSCLT_LOG_LEVEL_EXTENDED_DEBUG), &context);
  const Lines lines = log.texts();
  for (const char* text : {"pTransportCmdContext RECORD:", "State = 2", "ProtocolType = 4", "ProtocolVersion = 12",
                           "ExchangeId = 7", "FrameType = 1", "FrameBuffer = (nil), size  = 0.",
                           "BodyAndPayloadCompressionEnabled = no", "SocketFD = 5", "IsSecureModeSession = yes"})
    EXPECT_TRUE(has(lines, text)) << text;
  for (const std::string& line : lines) EXPECT_EQ(line.find("0123456789ABCDEF"), std::string::npos) << line;

  // Above the module's level nothing is written, nested dumps included.
  log.setModuleLevel(OSCLT_LOG_LEVEL_DEBUG);
  rDbgPrv_LogClientTransportCmdContextType(DUMP_ARGS(log, OSCLT_LOG_LEVEL_EXTENDED_DEBUG), &context);
  EXPECT_TRUE(log.texts().empty());
}

}  // namespace
