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

static_assert(offsetof(vrx_prometheus_push, gateway) == 0);
static_assert(offsetof(vrx_prometheus_push, job) == 8);
static_assert(offsetof(vrx_prometheus_push, freq_ms) == 16);
static_assert(sizeof(vrx_prometheus_push) == 24);

namespace vrx_stats {

constexpr uint32_t default_freq_ms = 1000;

// Runs `action` every period on its own thread, and once more on stop.
// A failure is reported once per streak, so a gateway that is down for an
// hour costs one line, and its return is reported too.
class Exporter {
public:
    using Action = std::function<int(std::string &error)>;

    Exporter(std::string what, uint32_t freq_ms, Action action)
        : what_(std::move(what)), period_(freq_ms ? freq_ms : default_freq_ms), action_(std::move(action)) {}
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
        }
        cv_.notify_all();
        thread_.join();
    }

private:
    void run() {
        std::unique_lock lk(mu_);
        auto next = std::chrono::steady_clock::now() + period_;
        while (!cv_.wait_until(lk, next, [this] { return stopping_; })) {
            lk.unlock();
            tick();
            lk.lock();
            next += period_;
            // After a slow round, count the period from now instead of catching up.
            next = std::max(next, std::chrono::steady_clock::now());
        }
        lk.unlock();
        tick();
    }

    void tick() {
        std::string error;
        int rc;
        try {
            rc = action_(error);
        } catch (...) {
            rc = -ENOMEM;
            error = "out of memory";
        }
        if (rc != 0 && !failing_)
            std::fprintf(stderr, "vrx_stats: %s failed: %s; retrying every %lld ms\n", what_.c_str(), error.c_str(),
                         static_cast<long long>(period_.count()));
        else if (rc == 0 && failing_)
            std::fprintf(stderr, "vrx_stats: %s works again\n", what_.c_str());
        failing_ = rc != 0;
    }

    const std::string what_;
    const std::chrono::milliseconds period_;
    const Action action_;
    std::thread thread_;
    std::mutex mu_;
    std::condition_variable cv_;
    bool stopping_ = false;
    bool failing_ = false;  // touched by the export thread only
};

namespace {

// The gateway must answer within the period, but no sooner than a second and
// never later than five.
int push_timeout_ms(uint32_t freq_ms) {
    return static_cast<int>(std::clamp<uint32_t>(freq_ms ? freq_ms : default_freq_ms, 1000, 5000));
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
        const int timeout_ms = vrx_stats::push_timeout_ms(params->freq_ms);
        auto action = [core = reg->core, gw, path, timeout_ms](std::string &error) {
            return vrx_stats::http_post(gw, path, core->render(), timeout_ms, error);
        };
        return vrx_stats::install(
            reg, std::make_unique<Exporter>("Prometheus push to " + gw.authority, params->freq_ms, std::move(action)));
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
        auto action = [core = reg->core, path = std::string(file)](std::string &error) {
            return vrx_stats::write_file_atomic(path, core->render(), error);
        };
        // The first write here, so that an unwritable path fails the start.
        std::string error;
        if (int rc = action(error))
            return rc;
        return vrx_stats::install(
            reg, std::make_unique<Exporter>(std::string("metrics file ") + file, freq_ms, std::move(action)));
    } catch (...) {
        return -ENOMEM;
    }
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
