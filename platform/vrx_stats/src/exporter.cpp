// The export thread behind start_push and start_logging, and the calls that
// start, stop and free it.
#include "registry.h"
#include "transport.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <functional>
#include <thread>

#include <pthread.h>
#include <signal.h>

// The runtime's log when the process has the runtime (a failed push then
// reaches the tool's log file), standard error otherwise.
extern "C" __attribute__((weak, visibility("default"), format(printf, 2, 3))) void vrx_log(int level, const char *fmt, ...);

static_assert(offsetof(vrx_prometheus_push, gateway) == 0);
static_assert(offsetof(vrx_prometheus_push, job) == 8);
static_assert(offsetof(vrx_prometheus_push, freq_ms) == 16);
static_assert(sizeof(vrx_prometheus_push) == 24);

namespace vrx_stats {

constexpr uint32_t default_freq_ms = 1000;
constexpr int log_warning = 1;

void report(const std::string &line) {
    if (vrx_log)
        vrx_log(log_warning, "vrx_stats: %s", line.c_str());
    else
        std::fprintf(stderr, "vrx_stats: %s\n", line.c_str());
}

// Runs `action` every period on its own thread, and once more on stop.
// Each round must end by the deadline it is given: a period's round by its
// start plus the time-out, the final one by the stop call plus the time-out,
// so stopping never takes longer than one time-out.
// A failure is reported once per streak, so a gateway that is down for an
// hour costs one line, and its return is reported too.
class Exporter {
public:
    using Action = std::function<int(std::string &error, Clock::time_point deadline)>;

    Exporter(std::string what, uint32_t freq_ms, std::chrono::milliseconds timeout, Action action)
        : what_(std::move(what)),
          period_(freq_ms ? freq_ms : default_freq_ms),
          timeout_(timeout),
          action_(std::move(action)) {}
    Exporter(const Exporter &) = delete;
    Exporter &operator=(const Exporter &) = delete;
    ~Exporter() { stop(); }

    // 0 or -EAGAIN. The thread starts with every signal blocked: signals are
    // the host's business, and an unblocked thread could take one that the
    // host waits for elsewhere.
    int start() {
        sigset_t all, old;
        sigfillset(&all);
        pthread_sigmask(SIG_SETMASK, &all, &old);
        int rc = 0;
        try {
            thread_ = std::thread([this] { run(); });
        } catch (...) {
            rc = -EAGAIN;
        }
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
        return rc;
    }

    void stop() {
        if (!thread_.joinable())
            return;
        {
            std::lock_guard lk(mu_);
            stopping_ = true;
            final_deadline_ = Clock::now() + timeout_;
        }
        cv_.notify_all();
        thread_.join();
    }

private:
    void run() {
        std::unique_lock lk(mu_);
        auto next = Clock::now() + period_;
        while (!cv_.wait_until(lk, next, [this] { return stopping_; })) {
            lk.unlock();
            tick(Clock::now() + timeout_);
            lk.lock();
            next += period_;
            // After a slow round, count the period from now instead of catching up.
            next = std::max(next, Clock::now());
        }
        const Clock::time_point deadline = final_deadline_;
        lk.unlock();
        tick(deadline);
    }

    void tick(Clock::time_point deadline) {
        std::string error;
        int rc;
        try {
            rc = action_(error, deadline);
        } catch (...) {
            rc = -ENOMEM;
            error = "out of memory";
        }
        if (rc != 0 && !failing_)
            report(what_ + " failed: " + error + "; retrying every " + std::to_string(period_.count()) + " ms");
        else if (rc == 0 && failing_)
            report(what_ + " works again");
        failing_ = rc != 0;
    }

    const std::string what_;
    const std::chrono::milliseconds period_;
    const std::chrono::milliseconds timeout_;
    const Action action_;
    std::thread thread_;
    std::mutex mu_;
    std::condition_variable cv_;
    bool stopping_ = false;
    Clock::time_point final_deadline_;
    bool failing_ = false;  // touched by the export thread only
};

namespace {

// The gateway must answer within the period, but no sooner than a second and
// never later than five.
std::chrono::milliseconds push_timeout(uint32_t freq_ms) {
    return std::chrono::milliseconds(std::clamp<uint32_t>(freq_ms ? freq_ms : default_freq_ms, 1000, 5000));
}

int install(vrx_prometheus *reg, std::unique_ptr<Exporter> exporter) {
    if (int rc = exporter->start())
        return rc;
    reg->exporter = std::move(exporter);
    return 0;
}

}  // namespace
}  // namespace vrx_stats

using vrx_stats::Exporter;

extern "C" {

// Here rather than with the registry: the handle owns an Exporter.
vrx_prometheus *vrx_prometheus_alloc(void) {
    try {
        return new vrx_prometheus;
    } catch (...) {
        return nullptr;
    }
}

int vrx_prometheus_start_push(vrx_prometheus *reg, const struct vrx_prometheus_push *params) {
    if (reg == nullptr || params == nullptr || params->gateway == nullptr || params->job == nullptr ||
        params->job[0] == '\0')
        return -EINVAL;
    try {
        vrx_stats::Gateway gw;
        if (!vrx_stats::parse_gateway(params->gateway, gw))
            return -EINVAL;
        std::lock_guard lk(reg->export_mu);
        if (reg->exporter)
            return -EBUSY;
        const std::string path = vrx_stats::push_path(params->job);
        auto action = [core = reg->core, gw, path](std::string &error, vrx_stats::Clock::time_point deadline) {
            return vrx_stats::http_post(gw, path, core->render(), deadline, error);
        };
        return vrx_stats::install(reg, std::make_unique<Exporter>("Prometheus push to " + gw.authority, params->freq_ms,
                                                                  vrx_stats::push_timeout(params->freq_ms),
                                                                  std::move(action)));
    } catch (...) {
        return -ENOMEM;
    }
}

int vrx_prometheus_start_logging(vrx_prometheus *reg, const char *file, uint32_t freq_ms) {
    if (reg == nullptr || file == nullptr || file[0] == '\0')
        return -EINVAL;
    try {
        std::lock_guard lk(reg->export_mu);
        if (reg->exporter)
            return -EBUSY;
        // A local file write has no deadline of its own.
        auto action = [core = reg->core, path = std::string(file), check = reg->file_check,
                       mode = vrx_stats::new_file_mode()](std::string &error, vrx_stats::Clock::time_point) {
            return vrx_stats::write_file_atomic(path, core->render(), check, mode, error);
        };
        // The first write here, so that an unwritable path fails the start.
        std::string error;
        if (int rc = action(error, {}))
            return rc;
        return vrx_stats::install(reg, std::make_unique<Exporter>(std::string("metrics file ") + file, freq_ms,
                                                                  std::chrono::milliseconds(0), std::move(action)));
    } catch (...) {
        return -ENOMEM;
    }
}

void vrx_prometheus_set_file_check(vrx_prometheus *reg, vrx_prometheus_file_check check) {
    if (reg == nullptr)
        return;
    std::lock_guard lk(reg->export_mu);
    reg->file_check = check;
}

void vrx_prometheus_stop(vrx_prometheus *reg) {
    if (reg == nullptr)
        return;
    std::unique_ptr<Exporter> exporter;
    {
        std::lock_guard lk(reg->export_mu);
        exporter = std::move(reg->exporter);
    }
    exporter.reset();  // final round and join
}

void vrx_prometheus_free(vrx_prometheus *reg) {
    vrx_prometheus_stop(reg);
    delete reg;
}

}  // extern "C"
