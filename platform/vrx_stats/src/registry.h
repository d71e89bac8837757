// Registry internals shared by the library's sources.
#pragma once

#include "vrx_stats.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace vrx_stats {

enum class Kind { counter, gauge };

struct Family;

}  // namespace vrx_stats

// One sample line: a label set within a family. Reference counted by the
// registrations that returned it; the family and registry own it.
struct vrx_stats_metric {
    vrx_stats::Family *family = nullptr;
    std::string labels;  // rendered "{a=\"b\"}" or empty
    std::atomic<double> value{0.0};
    unsigned refs = 0;
};

namespace vrx_stats {

struct Family {
    std::string name;
    std::string help;
    Kind kind;
    std::vector<std::unique_ptr<vrx_stats_metric>> samples;
};

class Exporter;

// The registry proper. Shared between the registry handle and the cloud
// request statistics objects, so either may be freed first.
class Core {
public:
    vrx_stats_metric *add(Kind kind, std::string_view name, std::string_view help,
                          const vrx_stats_label *labels, size_t nlabels);
    void release(vrx_stats_metric *m);
    void enable_builtin();
    std::string render();

private:
    void collect_builtin();

    std::mutex mu_;
    std::mutex builtin_mu_;  // makes enable_builtin idempotent under races
    std::vector<std::unique_ptr<Family>> families_;
    vrx_stats_metric *cpu_ = nullptr;
    vrx_stats_metric *rss_ = nullptr;
    vrx_stats_metric *fds_ = nullptr;
};

// Text helpers shared with the exporters.
std::string format_value(double v);

}  // namespace vrx_stats

struct vrx_prometheus {
    std::shared_ptr<vrx_stats::Core> core = std::make_shared<vrx_stats::Core>();
    std::mutex export_mu;  // guards exporter: start and stop may race
    std::unique_ptr<vrx_stats::Exporter> exporter;
    vrx_prometheus_file_check file_check = nullptr;  // read when the file's export starts
};
