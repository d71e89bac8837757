// The name map as stored: every name version per slice with its streams,
// user value and notary item id.  Values come from the archive's pages and
// are checked against their own lengths before anything of them is shown.
#include <algorithm>
#include <cstdio>
#include <cstring>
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

uint64_t load_be64(const uint8_t *p)
{
    uint64_t v;
    std::memcpy(&v, p, 8);
    return __builtin_bswap64(v);
}

struct name_map_dump {
    bool user_val;
    bool first = true;
    // An entry's text up to its name for the last slice, flags and type,
    // and a stream's up to its item id for the last stream id and flags:
    // the entries of a slice mostly share both.
    bool have_head = false;
    uint32_t head_slice = 0;
    unsigned head_flags = 0;
    uint8_t head_type = 0;
    TextPiece head;
    int stream_key = -1;  // stream id << 8 | flags
    TextPiece stream;
    JsonOut out;
};

const TextPiece &entry_head(name_map_dump &d, uint32_t slice, unsigned flags, uint8_t type)
{
    if (!d.have_head || slice != d.head_slice || flags != d.head_flags || type != d.head_type) {
        d.head.set([&](JsonOut::Span &w) {
            w.s("{\"slice_id\": ").u(slice).s(", \"type\": ").u(type).s(", \"flags\": ").u(flags);
            w.s(", \"complete\": ").u(flags & 1u).s(", \"has_links\": ").u(flags >> 1 & 1u);
            w.s(", \"deleted\": ").u(flags >> 8 & 1u).s(", \"name\": \"");
        });
        d.have_head = true;
        d.head_slice = slice;
        d.head_flags = flags;
        d.head_type = type;
    }
    return d.head;
}

const TextPiece &stream_head(name_map_dump &d, uint8_t id, uint8_t flags)
{
    if (d.stream_key != (id << 8 | flags)) {
        d.stream.set([&](JsonOut::Span &w) {
            w.s("{\"stream_id\": ").u(id).s(", \"flags\": ").u(flags);
            w.s(", \"complete\": ").u(flags >> 1 & 1u).s(", \"modified\": ").u(flags & 1u);
            w.s(", \"item_id\": ");
        });
        d.stream_key = id << 8 | flags;
    }
    return d.stream;
}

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
    // a name is below 64 KiB and its streams at most 256 lines of 192 bytes
    // (a piece takes its whole buffer's room).
    JsonOut::Span w = l.span(256 + plain.size() + (nr + 1) * 192);
    if (!d->first)
        w.s(",\n");
    w.s(entry_head(*d, slice, flags, key[6]));
    d->first = false;
    if (escape) {
        l.end(w);
        char *esc = archive_json_escape_string(name, static_cast<size_t>(name_len));
        l.s(esc ? esc : "");
        vrx_free(esc);
        w = l.span(128 + (nr + 1) * 192);
    } else {
        w.s(plain);
    }
    w.s("\"");
    if (vlen) {
        w.s(", \"nr_streams\": ").u(nr).s(", \"streams\": [");
        for (uint32_t i = 0; i <= nr; i++) {
            const uint8_t *s = val + 1 + i * kStreamRec;
            if (i)
                w.s(",\n\t");
            else
                w.s("\n\t");
            w.s(stream_head(*d, s[0], s[1])).u(load_be64(s + 2));
            w.s(", \"item_sz\": ").u(load_be64(s + 10)).s("}");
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
            l.s(", \"notary_item_id\": ").u(load_be64(val + pos + 4 + uval_sz));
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
    if (int rc = archive_trees_readable())
        return rc;
    name_map_dump d{cmd->user_val != 0};
    std::printf("{\"items\": [\n");
    lsm_tree *map = archive_get_lsm(main_archive, 0);
    int rc = map ? lsm_walk(map, print_name, &d) : AR_EINVAL;
    d.out.put();
    std::printf("\n]}\n");
    std::fflush(stdout);
    return rc;
}
