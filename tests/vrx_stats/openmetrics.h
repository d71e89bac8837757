// A strict reader of the OpenMetrics text the library writes, used to check
// that what leaves the library parses, not just that it contains a string.
#pragma once

#include <map>
#include <string>
#include <string_view>

struct OpenMetrics {
    bool ok = false;
    std::string error;
    std::map<std::string, std::string> types;  // family → "counter" / "gauge"
    std::map<std::string, std::string> help;   // family → unescaped help text
    std::map<std::string, double> samples;     // "name{labels}" as written → value
};

OpenMetrics parse_openmetrics(std::string_view text);
