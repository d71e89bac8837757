// Helpers shared by the statistics library tests.
#pragma once

#include "vrx_stats.h"

#include <memory>
#include <string>

struct RegistryDeleter {
    void operator()(vrx_prometheus *r) const { vrx_prometheus_free(r); }
};
using Registry = std::unique_ptr<vrx_prometheus, RegistryDeleter>;

inline Registry make_registry() { return Registry(vrx_prometheus_alloc()); }

// The text may grow between the sizing call and the copy when other threads
// register metrics: retry until it fits.
inline std::string render(vrx_prometheus *r) {
    std::string s(vrx_prometheus_format(r, nullptr, 0) + 1, '\0');
    for (;;) {
        size_t n = vrx_prometheus_format(r, s.data(), s.size());
        if (n < s.size()) {
            s.resize(n);
            return s;
        }
        s.assign(n + 1, '\0');
    }
}
