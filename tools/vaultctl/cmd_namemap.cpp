// The name map as stored: every name version per slice with its streams,
// user value and notary item id.  Values come from the archive's pages and
// are checked against their own lengths before anything of them is shown.
#include <algorithm>
#include <cstdio>
#include <string_view>

#include "cmd_handlers.h"
#include "json_out.h"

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
    bool first = true;
    JsonOut out;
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
    const std::string_view plain(name, static_cast<size_t>(name_len));
    const bool escape = !std::all_of(plain.begin(), plain.end(),
                                     [](char c) { return c >= 0x20 && c < 0x7F && c != '"' && c != '\\'; });
    JsonOut &l = d->out;
    // The entry's literals, numbers and plain name in one piece of room:
    // a name is below 64 KiB and its streams at most 256 lines of 160 bytes.
    JsonOut::Span w = l.span(256 + plain.size() + (nr + 1) * 160);
    w.s(d->first ? "" : ",\n").s("{\"slice_id\": ").u(slice).s(", \"type\": ").u(key[6]).s(", \"flags\": ").u(flags);
    w.s(", \"complete\": ").u(flags & 1u).s(", \"has_links\": ").u(flags >> 1 & 1u);
    w.s(", \"deleted\": ").u(flags >> 8 & 1u).s(", \"name\": \"");
    d->first = false;
    if (escape) {
        l.end(w);
        char *esc = archive_json_escape_string(name, static_cast<size_t>(name_len));
        l.s(esc ? esc : "");
        vrx_free(esc);
        w = l.span(128 + (nr + 1) * 160);
    } else {
        w.s(plain);
    }
    w.s("\"");
    if (vlen) {
        w.s(", \"nr_streams\": ").u(nr).s(", \"streams\": [");
        for (uint32_t i = 0; i <= nr; i++) {
            const uint8_t *s = val + 1 + i * kStreamRec;
            w.s(i ? ",\n\t{\"stream_id\": " : "\n\t{\"stream_id\": ").u(s[0]).s(", \"flags\": ").u(s[1]);
            w.s(", \"complete\": ").u(s[1] >> 1 & 1u).s(", \"modified\": ").u(s[1] & 1u);
            w.s(", \"item_id\": ").u(be(s + 2, 8)).s(", \"item_sz\": ").u(be(s + 10, 8)).s("}");
        }
        w.s("]");
        if (has_uval)
            w.s(", \"user_val_sz\": ").u(uval_sz);
        l.end(w);
        if (has_uval && d->user_val && uval_sz) {
            char *hex = hex_encode(val + pos + 4, uval_sz);
            l.s(", \"user_val\": \n\t\t\"").s(hex).s("\"");
            vrx_free(hex);
        }
        if (has_notary)
            l.s(", \"notary_item_id\": ").u(be(val + pos + 4 + uval_sz, 8));
        l.s("}");
    } else {
        w.s("}");
        l.end(w);
    }
    return 0;
}

}  // namespace

int cmd_dump_name_map(archive_cmd *cmd)
{
    name_map_dump d{cmd->user_val != 0};
    std::printf("{\"items\": [\n");
    lsm_tree *map = archive_get_lsm(main_archive, 0);
    int rc = map ? lsm_walk(map, print_name, &d) : AR_EINVAL;
    d.out.put();
    std::printf("\n]}\n");
    std::fflush(stdout);
    return rc;
}
