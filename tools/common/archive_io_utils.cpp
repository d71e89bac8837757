// Global set-up and shut-down of the tools, and storage directory opening.
#include "archive_io_utils.h"

#include <cerrno>

#include "rewrite_check.h"

// Only the stand-in statistics library has it.
#pragma weak vrx_prometheus_set_file_check

vrx_prometheus *metrics_registry = nullptr;
vrx_prometheus *stats_registry = nullptr;
zolt_ereq_stat *cirro_stats = nullptr;

void cirro_stats_enable(vrx_prometheus *registry)
{
    msr_stat_free(cirro_stats);
    stats_registry = registry;
    cirro_stats = nullptr;
}

void global_setup()
{
    if (network_timeout_ms > 0) {
        const auto ms = static_cast<uint32_t>(network_timeout_ms);
        const ar_io_cirro_ops_timeout t{{ms, ms, ms, ms, ms}, 0};
        ar_io_cirro_set_ops_timeout(&t);
    } else if (network_timeout_ms == -1) {
        ar_io_cirro_set_ops_timeout(nullptr);
    }

    const ar_memory_limits limits{common_options.page_cache, common_options.decommit_cache, AR_MEM_UNSET};
    archive_set_memory_limits(&limits);

    if (metrics_registry)
        vrx_bug_at(VRX_WHERE_);
    // A metrics file that is a file of an archive is a metrics start that
    // failed: the command goes on without metrics.  (A kind of file the
    // rename would destroy fails the start's first write.)
    if (prometheus_log_file && !prometheus_push.gateway)
        if (const output_gate::verdict file = output_gate::check_metrics(prometheus_log_file); !file.passed()) {
            file.log_refusal("the metrics file");
            vrx_log(0, "%s: failed to init Prometheus (err %d)", tool_name(), -EINVAL);
            prometheus_log_file = nullptr;
        }
    if (prometheus_push.gateway || prometheus_log_file) {
        metrics_registry = vrx_prometheus_alloc();
        int rc;
        if (!metrics_registry)
            rc = -VRX_ENOMEM;
        else if (prometheus_push.gateway)  // the gateway wins over the file
            rc = vrx_prometheus_start_push(metrics_registry, &prometheus_push);
        else {
            // Each write judges the file again, as it then is, where the
            // statistics library can ask.
            if (vrx_prometheus_set_file_check)
                vrx_prometheus_set_file_check(metrics_registry, output_gate::metrics_file_check);
            else
                output_gate::say_unchecked(tool_name(), "statistics", "vrx_prometheus_set_file_check",
                                           "the metrics file is judged at the start only");
            rc = vrx_prometheus_start_logging(metrics_registry, prometheus_log_file, prometheus_push.freq_ms);
        }
        if (rc) {
            // A metrics file that could not be written is named beside the line, with why.
            std::string file;
            if (metrics_registry && !prometheus_push.gateway)
                file = std::string(": metrics file '") + prometheus_log_file +
                       "': " + unfit_file_reason(prometheus_log_file, -rc);
            vrx_log(0, "%s: failed to init Prometheus (err %d)%s", tool_name(), rc, file.c_str());
            vrx_prometheus_free(metrics_registry);
            metrics_registry = nullptr;
        } else {
            if (!prometheus_push.gateway)
                output_gate::protect_metrics(prometheus_log_file);
            vrx_stats_enable_builtin(metrics_registry);
            cirro_stats_enable(metrics_registry);
            archive_set_stats_registry(metrics_registry, 1);
        }
    }

    if (common_options.persist_cache_dir)
        archive_pcache_open(common_options.persist_cache_dir, &common_options.pcache, 0);
    if (common_options.temp_no_flush)
        archive_dont_flush_temp_lsm();
}

void global_shutdown()
{
    if (metrics_registry) {
        vrx_prometheus_stop(metrics_registry);
        cirro_stats_enable(nullptr);
        archive_set_stats_registry(nullptr, 0);
        vrx_prometheus_free(metrics_registry);
        metrics_registry = nullptr;
    }
    ar_reset_global_page_cache();
}

bool is_cirro_dir(const storage_options *r) { return r->cirro_host != nullptr; }
bool is_redadediz_dir(const storage_options *r) { return r->redadediz.host != nullptr; }
bool is_nimbus_dir(const storage_options *r) { return r->nimbus_emulate || r->nimbus_param_count > 0; }
bool is_local_dir(const storage_options *r)
{
    return !r->nimbus_param_count && !is_cirro_dir(r) && !is_redadediz_dir(r);
}

// archive_dir_open and archive_file_open: storage_open.cpp.
