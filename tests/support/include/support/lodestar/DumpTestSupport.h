// A session log in a temporary file whose new lines a dump test reads back
// with their prefix stripped.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "support/lodestar/TestSupport.h"
#include "mod_lib/ClientDebug.h"

// One line of the log: its level name, the function its location names and
// the text after the prefix.
struct DumpLine {
  std::string level;
  std::string function;
  std::string text;
};

class DumpLog {
 public:
  // Every module at this threshold; the context logs as the data module.
  explicit DumpLog(uint32_t moduleLevel = OSCLT_LOG_LEVEL_EXTENDED_DEBUG);
  LogContextType* context() { return &context_; }
  void setModuleLevel(uint32_t level);
  // The lines written since the last call.
  std::vector<DumpLine> lines();
  // Their texts only.
  std::vector<std::string> texts();

 private:
  TempDir dir_;
  std::string path_;
  LogContextType context_{};
  size_t consumed_ = 0;
};

// The caller every test dump names in its entry line.
inline constexpr const char* kCaller = "caller";
inline constexpr uint32_t kCallerLine = 42;
// The entry line of a dump called by the test (or nested in one).
std::string entry(const std::string& dump);

// Appends b to a.
void append(std::vector<std::string>& a, const std::vector<std::string>& b);

// Fills a fixed character field and its size.
template <typename Counted>
void setText(Counted& field, const std::string& text) {
  field = {};
  text.copy(field.String, sizeof field.String - 1);
  field.StringSize = static_cast<uint32_t>(text.size());
}

// Statistics records and their golden dumps, shared by the job dump tests.
std::unique_ptr<ClientPipelineStatisticsType> clientPipelineStatistics();
std::vector<std::string> clientPipelineLines();
JobStatisticsType jobStatistics();
std::vector<std::string> jobStatisticsLines();

// The dump arguments of a test call at level L.
#define DUMP_ARGS(log, L) (log).context(), "test.cpp", kCaller, kCallerLine, (L)
