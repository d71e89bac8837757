// The name map as stored: every name version per slice with its streams,
// user value and notary item id.  Values come from the archive's pages and
// are checked against their own lengths before anything of them is shown.
#include <cstdio>
#include <string>
#include <vector>

#include "cmd_handlers.h"

namespace {

constexpr uint32_t kKeyHead = 7;      // u32 slice, u16 flags, u8 type
constexpr uint32_t kStreamRec = 18;   // u8 id, u8 flags, u64 item id, u64 size

uint64_t be(const uint8_t *p, int n)
{
    uint64_t v = 0;
    for (int i = 0; i < n; i++)
        v = v << 8 | p[i];
    return v;
}

struct name_map_dump {
    bool user_val;
    const char *sep = "";
};

int print_name(const uint8_t *key, uint32_t klen, const uint8_t *val, uint32_t vlen, void *ctx)
{
    auto *d = static_cast<name_map_dump *>(ctx);
    if (klen < kKeyHead) {
        vrx_log(0, "vaultctl: name map key of %u bytes is too short", klen);
        return AR_EINCONSISTENT;
    }
    const auto slice = static_cast<uint32_t>(be(key, 4));
    const unsigned flags = key[4] << 8 | key[5];
    const int name_len = static_cast<int>(klen - kKeyHead);
    const char *name = reinterpret_cast<const char *>(key + kKeyHead);
    // What the value holds, checked before the entry is printed.
    uint32_t nr = 0, pos = 0, uval_sz = 0;
    bool has_uval = false, has_notary = false;
    if (vlen) {
        nr = val[0];
        pos = 1 + (nr + 1) * kStreamRec;
        if (pos > vlen) {
            vrx_log(0, "vaultctl: name map value of '%.*s' in slice %u: %u bytes cannot hold %u stream records",
                    name_len, name, slice, vlen, nr + 1);
            return AR_EINCONSISTENT;
        }
        if (vlen - pos >= 4) {
            has_uval = true;
            uval_sz = static_cast<uint32_t>(be(val + pos, 4));
            if (uval_sz > vlen - pos - 4) {
                vrx_log(0, "vaultctl: name map value of '%.*s' in slice %u: user value of %u bytes runs past its "
                        "%u bytes", name_len, name, slice, uval_sz, vlen);
                return AR_EINCONSISTENT;
            }
            has_notary = vlen - pos - 4 - uval_sz >= 8;
        }
    }
    char *esc = archive_json_escape_string(name, static_cast<size_t>(name_len));
    std::printf("%s{\"slice_id\": %u, \"type\": %u, \"flags\": %u, \"complete\": %u, \"has_links\": %u, "
                "\"deleted\": %u, \"name\": \"%s\"",
                d->sep, slice, key[6], flags, flags & 1u, flags >> 1 & 1u, flags >> 8 & 1u, esc ? esc : "");
    vrx_free(esc);
    d->sep = ",\n";
    if (vlen) {
        std::printf(", \"nr_streams\": %u, \"streams\": [", nr);
        for (uint32_t i = 0; i <= nr; i++) {
            const uint8_t *s = val + 1 + i * kStreamRec;
            std::printf("%s{\"stream_id\": %u, \"flags\": %u, \"complete\": %u, \"modified\": %u, \"item_id\": %llu, "
                        "\"item_sz\": %llu}",
                        i ? ",\n\t" : "\n\t", s[0], s[1], s[1] >> 1 & 1u, s[1] & 1u,
                        static_cast<unsigned long long>(be(s + 2, 8)), static_cast<unsigned long long>(be(s + 10, 8)));
        }
        std::printf("]");
        if (has_uval) {
            std::printf(", \"user_val_sz\": %u", uval_sz);
            if (d->user_val && uval_sz) {
                char *hex = hex_encode(val + pos + 4, uval_sz);
                std::printf(", \"user_val\": \n\t\t\"%s\"", hex);
                vrx_free(hex);
            }
        }
        if (has_notary)
            std::printf(", \"notary_item_id\": %llu",
                        static_cast<unsigned long long>(be(val + pos + 4 + uval_sz, 8)));
    }
    std::printf("}");
    return 0;
}

}  // namespace

int cmd_dump_name_map(archive_cmd *cmd)
{
    name_map_dump d{cmd->user_val != 0};
    std::printf("{\"items\": [\n");
    lsm_tree *map = archive_get_lsm(main_archive, 0);
    int rc = map ? lsm_walk(map, print_name, &d) : AR_EINVAL;
    std::printf("\n]}\n");
    std::fflush(stdout);
    return rc;
}
