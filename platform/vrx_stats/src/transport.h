// How the rendered text leaves the process: the push gateway client and the
// atomic file writer. Both return 0 or a negative errno value and describe a
// failure in `error`.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include <sys/types.h>

#include "vrx_stats.h"

namespace vrx_stats {

struct Gateway {
    std::string host;       // name or address, without IPv6 brackets
    std::string port;       // decimal, 1..65535
    std::string authority;  // "host:port" as given, for the Host header
};

// Parses "host:port" or "[v6]:port"; false for anything else.
bool parse_gateway(std::string_view text, Gateway &gw);

// "/metrics/job/<job>" with the job percent-encoded.
std::string push_path(std::string_view job);

using Clock = std::chrono::steady_clock;

// One HTTP/1.1 POST; a 2xx status is success. The whole exchange, the name
// lookup included, ends by the deadline (-ETIMEDOUT past it).
int http_post(const Gateway &gw, const std::string &path, std::string_view body, Clock::time_point deadline,
              std::string &error);

// Replaces `path` by `text` through a temporary file in the same directory
// and a rename, so readers never see a partial file. Only a new name or a
// regular file with one link is replaced, also at the end of symbolic links
// (the links stay); anything else fails with -EINVAL, -EISDIR or -EMLINK.
// The links are followed at every call and the folder they lead to is held
// open: the temporary file is made, the file judged (its kind, then check
// where there is one) and the rename made in it, so that a folder swapped
// meanwhile cannot send the rename elsewhere. The new file gets mode.
int write_file_atomic(const std::string &path, std::string_view text, vrx_prometheus_file_check check, mode_t mode,
                      std::string &error);

// The mode a new file gets: 0666 less the process's umask.
mode_t new_file_mode();

}  // namespace vrx_stats
