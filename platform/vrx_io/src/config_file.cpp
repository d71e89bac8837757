// Configuration files: "key = value" lines under optional "[section]"s.
#include "vrx_io.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <string_view>
#include <unistd.h>
#include <utility>
#include <vector>

// Loads a small settings file into an ordered list of key and value strings and answers lookups
// from it. vrx_read_config reads the whole file first, then splits it into lines, prefixing each
// key with its current section. Repeated keys stay in the list in file order, which is what lets a
// lookup from the end find the latest. The caller owns the result and releases it with
// vrx_config_free.
struct vrx_config {
    std::vector<std::pair<std::string, std::string>> entries;
};

namespace {

constexpr size_t kMaxConfigSize = 1 << 20;

std::string_view trim(std::string_view s)
{
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
        s.remove_suffix(1);
    return s;
}

std::string_view unquote(std::string_view v)
{
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front())
        return v.substr(1, v.size() - 2);
    return v;
}

}  // namespace

extern "C" vrx_config *vrx_read_config(const char *path)
{
    if (!path)
        return nullptr;
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return nullptr;
    std::string text;
    char buf[8192];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        // The sign test comes first, so the cast never sees a negative count. Exactly 1 MiB is
        // accepted; one byte more gives null, not a truncated config.
        if (n < 0 || text.size() + size_t(n) > kMaxConfigSize) {
            close(fd);
            return nullptr;
        }
        if (n == 0)
            break;
        text.append(buf, size_t(n));
    }
    close(fd);

    auto *cfg = new vrx_config;
    std::string section;
    std::string_view rest(text);
    while (!rest.empty()) {
        size_t nl = rest.find('\n');
        std::string_view line = trim(rest.substr(0, nl));
        // A last line without a newline gives npos, and npos + 1 would wrap to 0, leaving rest
        // unchanged and the loop endless.
        rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
        if (line.empty() || line.front() == '#' || line.front() == ';')
            continue;
        if (line.front() == '[' && line.back() == ']') {
            section = std::string(trim(line.substr(1, line.size() - 2)));
            continue;
        }
        size_t eq = line.find('=');
        if (eq == std::string_view::npos)
            eq = line.find(':');  // "key: value" files
        if (eq == std::string_view::npos)
            continue;  // not a setting
        std::string_view key = trim(line.substr(0, eq));
        if (key.empty())
            continue;
        // Under [net], port = 1 is stored as net.port; before any section it is plain port.
        std::string full = section.empty() ? std::string(key) : section + "." + std::string(key);
        cfg->entries.emplace_back(std::move(full), std::string(unquote(trim(line.substr(eq + 1)))));
    }
    return cfg;
}

extern "C" int vrx_config_getstr(const vrx_config *cfg, const char *key, const char **value)
{
    if (!cfg || !key || !value)
        return -VRX_EINVAL;
    // The last setting of a key wins.
    for (auto it = cfg->entries.rbegin(); it != cfg->entries.rend(); ++it) {
        if (it->first == key) {
            *value = it->second.c_str();
            // *value points into cfg: it is valid until vrx_config_free and must not be freed.
            return 0;
        }
    }
    return -VRX_ENOTFOUND;
}

extern "C" void vrx_config_free(vrx_config *cfg)
{
    if (!cfg)
        return;
    // Config files hold secrets (a cluster secret): leave none in freed memory.
    for (auto &[key, value] : cfg->entries) {
        // Unlike a memset just before delete, explicit_bzero is not optimised away.
        explicit_bzero(key.data(), key.size());
        explicit_bzero(value.data(), value.size());
    }
    delete cfg;
}
