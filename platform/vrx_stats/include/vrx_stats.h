/* Statistics library: a metrics registry exported as OpenMetrics text, either
 * pushed to a Prometheus push gateway or written to a file, plus the built-in
 * process metrics and the cloud request statistics object.
 *
 * Calls may come from any thread; vrx_prometheus_free must be the last call on
 * its registry. No call aborts; failures are reported by result. */
#ifndef VRX_STATS_H
#define VRX_STATS_H

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#if defined(__GNUC__)
#define VRX_STATS_API __attribute__((visibility("default")))
#else
#define VRX_STATS_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* The registry. */
typedef struct vrx_prometheus vrx_prometheus;

/* Push gateway parameters: gateway "host:port" (host may be a name, an IPv4
 * address or a bracketed IPv6 address), job name placed in the URL path, and
 * the period in milliseconds (0 means 1000). */
struct vrx_prometheus_push {
    const char *gateway;
    const char *job;
    uint32_t freq_ms;
};

VRX_STATS_API vrx_prometheus *vrx_prometheus_alloc(void);

/* Starts a background thread that POSTs the registry to
 * http://host:port/metrics/job/<job> every period. Returns 0, or a negative
 * errno value: -EINVAL for a bad address or job, -EBUSY when an export runs
 * already. A failed push is reported on standard error once per streak of
 * failures and retried at the next period. */
VRX_STATS_API int vrx_prometheus_start_push(vrx_prometheus *reg,
                                            const struct vrx_prometheus_push *params);

/* Starts a background thread that rewrites `file` atomically every period
 * (0 means 1000 ms). The file is written once before the call returns, so an
 * unwritable path fails here with a negative errno value. Only a new name or
 * a regular file with one link is replaced, also where symbolic links lead
 * (the links stay); anything else fails (-EINVAL, -EISDIR, -EMLINK) and is
 * left as it is, at the start and at every period. The links are followed
 * again at every write; the new file is made private (0600) in the folder
 * they lead to, written, given the mode a new file gets (0666 less the
 * umask) and renamed over the name in that same folder. */
VRX_STATS_API int vrx_prometheus_start_logging(vrx_prometheus *reg, const char *file,
                                               uint32_t freq_ms);

/* That rule on the file where the links lead, by its st_mode and st_nlink:
 * 0 for a regular file of one link, -EMLINK for one of more links, -EISDIR
 * for a directory, -EINVAL for any other kind. */
VRX_STATS_API int vrx_prometheus_file_kind_check(mode_t mode, nlink_t nlink);

/* A check the metrics file passes before each rename onto it: the first
 * write's, every period's and the last. dirfd is the open folder the file
 * is in, where the links led at that write, name its name there (no link;
 * there or not yet), path the two as text, for messages. The rename is made
 * in that folder, so the check judges the file it replaces. 0 lets the
 * write go on; a negative errno value leaves the file as it is and is the
 * write's result, why (cut to why_size bytes) said as the reason. Set
 * before vrx_prometheus_start_logging; none (NULL, the default) checks
 * nothing. */
typedef int (*vrx_prometheus_file_check)(int dirfd, const char *name, const char *path, char *why,
                                         size_t why_size);
VRX_STATS_API void vrx_prometheus_set_file_check(vrx_prometheus *reg, vrx_prometheus_file_check check);

/* Stops the export thread after a final push or write. No-op when none runs. */
VRX_STATS_API void vrx_prometheus_stop(vrx_prometheus *reg);

/* Stops any export and releases the registry (NULL is fine). Metric handles
 * made from it become invalid; cloud request statistics objects stay valid
 * until msr_stat_free. */
VRX_STATS_API void vrx_prometheus_free(vrx_prometheus *reg);

/* Adds process_cpu_seconds_total, process_resident_memory_bytes and
 * process_open_fds, read from /proc/self at every export. Idempotent. */
VRX_STATS_API void vrx_stats_enable_builtin(vrx_prometheus *reg);

/* Writes the registry's OpenMetrics text (ending in "# EOF\n") into buf,
 * NUL-terminated and truncated to size. Returns the full text length, like
 * snprintf. */
VRX_STATS_API size_t vrx_prometheus_format(vrx_prometheus *reg, char *buf, size_t size);

/* --- Metrics ------------------------------------------------------------ */

typedef struct vrx_stats_metric vrx_stats_metric;

struct vrx_stats_label {
    const char *name;
    const char *value;
};

/* Registers a counter or a gauge. `name` is the family name ([a-zA-Z_:]
 * [a-zA-Z0-9_:]*; a counter's sample gets the suffix "_total", which the name
 * itself must not carry). Registering the same name and labels again returns
 * the same metric (the first help text stays); a bad name or label, or a name
 * that clashes with a family of another type, gives NULL.
 * The handle stays valid until vrx_stats_metric_release or the registry's
 * free. */
VRX_STATS_API vrx_stats_metric *vrx_stats_counter_new(vrx_prometheus *reg, const char *name,
                                                      const char *help,
                                                      const struct vrx_stats_label *labels,
                                                      size_t nlabels);
VRX_STATS_API vrx_stats_metric *vrx_stats_gauge_new(vrx_prometheus *reg, const char *name,
                                                    const char *help,
                                                    const struct vrx_stats_label *labels,
                                                    size_t nlabels);
/* Drops one registration; the sample leaves the output with the last one. */
VRX_STATS_API void vrx_stats_metric_release(vrx_prometheus *reg, vrx_stats_metric *m);

/* Counters only grow: a negative or NaN amount is ignored. */
VRX_STATS_API void vrx_stats_counter_add(vrx_stats_metric *m, double amount);
VRX_STATS_API void vrx_stats_gauge_set(vrx_stats_metric *m, double value);
VRX_STATS_API double vrx_stats_metric_value(const vrx_stats_metric *m);

/* --- Cloud request statistics -------------------------------------------- */

struct zolt_ereq_stat;

enum zolt_ereq_kind {
    ZOLT_EREQ_GET = 0,
    ZOLT_EREQ_PUT = 1,
    ZOLT_EREQ_HEAD = 2,
    ZOLT_EREQ_DELETE = 3,
    ZOLT_EREQ_LIST = 4,
    ZOLT_EREQ_OTHER = 5,
};

/* Registers zolt_ereq_requests_total{kind}, zolt_ereq_errors_total{kind} and
 * zolt_ereq_bytes_total{direction="sent"|"received"}. NULL registry → NULL. */
VRX_STATS_API struct zolt_ereq_stat *zolt_ereq_stat_alloc(vrx_prometheus *reg);

/* Counts one finished request; an unknown kind counts as "other". */
VRX_STATS_API void zolt_ereq_stat_add(struct zolt_ereq_stat *st, enum zolt_ereq_kind kind,
                                      int failed, uint64_t bytes_sent,
                                      uint64_t bytes_received);

/* Takes another reference, for a holder (a cloud client) that may outlive
 * the owner's msr_stat_free. Returns st. */
VRX_STATS_API struct zolt_ereq_stat *zolt_ereq_stat_ref(struct zolt_ereq_stat *st);

/* Drops a reference (NULL is fine); the last one removes the object's metrics
 * from its registry and frees it. */
VRX_STATS_API void msr_stat_free(struct zolt_ereq_stat *st);

#ifdef __cplusplus
}
#endif

#endif
