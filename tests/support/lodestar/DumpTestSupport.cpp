/*
 * Captures a log in a temporary file and splits newly added lines into level, function and text.
 * lines() moves the shared offset consumed_ forward and texts() is built on it, so either call
 * uses up what it returns. The free functions help put together the lines a test expects.
 */
#include "support/lodestar/DumpTestSupport.h"

#include <gtest/gtest.h>

DumpLog::DumpLog(uint32_t moduleLevel) : path_(dir_.file("dump.log")) {
  // A rotation set keeps the file plain text; 64 MiB never rotates here.
  context_ = makeLogContext(path_, 64u << 20, 1, moduleLevel);
}

void DumpLog::setModuleLevel(uint32_t level) {
  for (auto& threshold : context_.SessionLogLevel.LogLevel) threshold = level;
}

std::vector<DumpLine> DumpLog::lines() {
  const std::string all = readFile(path_);
  std::vector<DumpLine> out;
  size_t at = consumed_;
  while (at < all.size()) {
    size_t end = all.find('\n', at);
    if (end == std::string::npos) end = all.size();
    const std::string line = all.substr(at, end - at);
    at = end + 1;
    // "<time> (local hh:mm) : LEVEL : pid_tid : n : info : id : FUNCTION : Ln N : TEXT"
    DumpLine parsed;
    const size_t levelStart = line.find(") : ");
    const size_t ln = line.find(" : Ln ");
    if (levelStart == std::string::npos || ln == std::string::npos) {
      ADD_FAILURE() << "unparsed line: " << line;
      continue;
    }
    parsed.level = line.substr(levelStart + 4, line.find(" : ", levelStart + 4) - (levelStart + 4));
    // Searching backwards from " : Ln " finds the separator just before the function, so the
    // fields ahead of it need no parsing.
    const size_t functionStart = line.rfind(" : ", ln - 1) + 3;
    parsed.function = line.substr(functionStart, ln - functionStart);
    // " : Ln " is 6 characters, so this finds the separator after the line number; a later " : "
    // stays in the text.
    const size_t textStart = line.find(" : ", ln + 6) + 3;
    parsed.text = line.substr(textStart);
    out.push_back(parsed);
  }
  // Unparsed lines count as consumed too, so each is reported once.
  consumed_ = all.size();
  return out;
}

std::vector<std::string> DumpLog::texts() {
  std::vector<std::string> out;
  for (const DumpLine& line : lines()) out.push_back(line.text);
  return out;
}

std::string entry(const std::string& dump) {
  return dump + " invoked from " + kCaller + " Ln " + std::to_string(kCallerLine);
}

void append(std::vector<std::string>& a, const std::vector<std::string>& b) { a.insert(a.end(), b.begin(), b.end()); }
