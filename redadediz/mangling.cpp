// Storage paths to RedadEdiz object keys and back.  The key form is stored
// on servers: every rule below is part of the format.
#include "mangling.h"

#include <cstring>
#include <string>
#include <string_view>

#include "quillon.h"

namespace {

// Turns an absolute path into an object key and a key back into a relative name. mangle_path
// drives one Encoder over the path: "/" becomes "|", characters the key can hold stand as they
// are, and those classed as Encoded are packed as UTF-16 bits in runs that open with "+", much
// like UTF-7. demangle_path reverses this, and mangle_path_exact uses both to refuse a file path
// that its key would not name. A directory's key ends with "|", except the root's, which is empty.
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+_";
static_assert(sizeof(kAlphabet) == 65);

// Value of a key character in the run alphabet, or -1.
constexpr int sextet_value(unsigned char c)
{
    // The ranges must follow the order of kAlphabet, because the encoder writes by index and the
    // decoder reads by this value: "a" is 26 and "0" is 52.
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '_')
        return 63;
    return -1;
}

// The class decides how a character meets an open run: Encoded joins it, Plain and Alphabet close
// it, and Alphabet also needs a "-" in between unless a separator does that job.
enum class CharClass { Alphabet, Plain, Separator, Rejected, Encoded };

constexpr CharClass classify(uint32_t cp)
{
    // The range test must come before the cast; without it U+0141 would be cut to 0x41 and pass
    // for "A".
    if (cp < 0x80 && sextet_value(static_cast<unsigned char>(cp)) >= 0)
        return CharClass::Alphabet;
    if (cp == '/')
        return CharClass::Separator;
    if ((cp >= 0x01 && cp <= 0x1F) || cp == '\\')
        return CharClass::Rejected;
    switch (cp) {
    case '#': case '$': case '(': case ')': case '*': case '-': case '.': case ':': case ';':
    case '=': case '?': case '@': case '[': case ']': case '^': case '{': case '}': case '~':
        return CharClass::Plain;
    // "|" lands here, along with space and non-ASCII characters. It has to be encoded because a
    // bare "|" means "/" in a key.
    default:
        return CharClass::Encoded;
    }
}

// The encoder's state over one path.
class Encoder {
public:
    Encoder(const char *tag, const char *path, KeyType *key) : tag_(tag), path_(path), key_(key) {}

    // Writes one key character; false (logged) when the key is full.
    bool put(char c)
    {
        // The limit leaves out the NUL that run() writes at String[n_], so String needs one
        // element more.
        if (n_ >= REDADEDIZ_KEY_MAX) {
            vrx_log(0, "%s: RedadEdiz path \"%s\" is too long after encoding, maximum length is %zu", tag_, path_,
                    REDADEDIZ_KEY_MAX);
            return false;
        }
        key_->String[n_++] = c;
        return true;
    }
    bool put_sextet(uint32_t v) { return put(kAlphabet[v & 63]); }
    // The open run's last sextet: its pending bits padded with zeros.
    bool close_run()
    {
        bool ok = put_sextet(static_cast<uint32_t>(acc_ << (6 - bits_)));
        bits_ = 0;
        acc_ = 0;
        return ok;
    }
    // Adds the UTF-16 units of cp to the open run and writes every sextet
    // but the last (1 to 6 bits stay pending).
    bool add_units(uint32_t cp)
    {
        // U+00E9 adds 16 bits: sextets 0 and 14 are written as "AO" and the four bits 1001 stay
        // pending. close_run pads them to 100100, which is 36, and writes "k".
        if (cp <= 0xFFFF) {
            acc_ = (acc_ << 16) | cp;
            bits_ += 16;
        } else {
            // Above U+FFFF a surrogate pair is added: U+1F600 gives 0xD83D and 0xDE00.
            uint32_t u = cp - 0x10000;
            acc_ = (acc_ << 32) | (uint64_t{0xD800u | (u >> 10)} << 16) | (0xDC00u | (u & 0x3FF));
            bits_ += 32;
        }
        // Strictly more than 6, so an open run keeps at least one bit pending. Three units make 48
        // bits, a multiple of 6; writing them all would leave bits_ at 0 and the run would look
        // closed.
        while (bits_ > 6) {
            bits_ -= 6;
            if (!put_sextet(static_cast<uint32_t>(acc_ >> bits_)))
                return false;
        }
        acc_ &= (uint64_t{1} << bits_) - 1;
        return true;
    }

    int run(bool dir);

private:
    int empty()
    {
        vrx_log(0, "%s: RedadEdiz path \"%s\" is empty after encoding", tag_, path_);
        return -VRX_EINVAL;
    }

    const char *tag_;
    const char *path_;
    KeyType *key_;
    size_t n_ = 0;
    unsigned bits_ = 0;  // pending bits of the open run; 0 = no run open
    uint64_t acc_ = 0;
    bool sep_pending_ = true;
    bool encoded_ = false;
};

// Separators are remembered and written just before the next character, so doubled slashes merge
// and leading ones vanish. For "/a//é/" the key is "a|+AOk", or "a|+AOk|" when dir is set.
int Encoder::run(bool dir)
{
    const char *p = path_ + 1;
    const char *end = p + std::strlen(p);
    if (p == end) {
        if (!dir)
            return empty();
        key_->StringSize = 0;
        key_->String[0] = '\0';
        return 0;
    }
    while (p < end) {
        uint32_t cp = static_cast<unsigned char>(*p);
        if (cp < 0x80) {
            p++;
        } else {
            const char *next = ar_utf8_tounicode_slow(p, static_cast<size_t>(end - p), &cp);
            if (!next || cp > 0x10FFFF) {
                vrx_log(0, "%s: RedadEdiz path \"%s\" is not a valid UTF-8 string", tag_, path_);
                return -VRX_EINVAL;
            }
            p = next;
        }
        CharClass cls = classify(cp);
        switch (cls) {
        case CharClass::Rejected:
            vrx_log(0, "%s: RedadEdiz path \"%s\" contains invalid character %#02x", tag_, path_, cp);
            return -VRX_EINVAL;
        case CharClass::Separator:
            sep_pending_ = true;
            break;
        case CharClass::Alphabet:
        case CharClass::Plain:
            if (bits_) {
                if (!close_run())
                    return -VRX_EINVAL;
                // A run ends at the first character outside the alphabet:
                // an alphabet character after it needs the "-" terminator.
                char after = sep_pending_ ? '|' : cls == CharClass::Alphabet ? '-' : '\0';
                if (after && !put(after))
                    return -VRX_EINVAL;
            } else if (sep_pending_ && n_ != 0 && !put('|')) {
                return -VRX_EINVAL;
            }
            if (!put(static_cast<char>(cp)))
                return -VRX_EINVAL;
            // A bare "+" would open a run, so "a+b" becomes "a+-b".
            if (cp == '+') {
                if (!put('-'))
                    return -VRX_EINVAL;
                encoded_ = true;
            }
            sep_pending_ = false;
            break;
        case CharClass::Encoded:
            // A run does not cross a separator: "é/é" becomes "+AOk|+AOk". With no separator
            // pending, the character joins the open run and needs no new "+".
            if (bits_ && sep_pending_) {
                if (!close_run() || !put('|') || !put('+'))
                    return -VRX_EINVAL;
            } else if (!bits_) {
                if ((sep_pending_ && n_ != 0 && !put('|')) || !put('+'))
                    return -VRX_EINVAL;
                encoded_ = true;
            }
            if (!add_units(cp))
                return -VRX_EINVAL;
            sep_pending_ = false;
            break;
        }
    }
    if (bits_) {
        if (!close_run() || (dir && !put('|')))
            return -VRX_EINVAL;
    } else if (n_ == 0 && !dir) {
        return empty();
    } else if (n_ != 0 && dir && !put('|')) {
        return -VRX_EINVAL;
    }
    if (encoded_)
        vrx_log(8, "%s: RedadEdiz path \"%s\" is encoded as \"%.*s\"", tag_, path_, static_cast<int>(n_),
                key_->String);
    key_->StringSize = static_cast<uint32_t>(n_);
    key_->String[n_] = '\0';
    return 0;
}

char *encode_utf8_cp(char *out, uint32_t cp)
{
    if (cp < 0x10000)
        return encode_utf8(out, static_cast<uint16_t>(cp));
    *out++ = static_cast<char>(0xF0 | (cp >> 18));
    *out++ = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    *out++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    *out++ = static_cast<char>(0x80 | (cp & 0x3F));
    return out;
}

// The path as its key names it: no leading, trailing or doubled "/".
std::string normalized(std::string_view path)
{
    std::string out;
    bool sep = false;
    for (char c : path) {
        if (c == '/') {
            sep = true;
            continue;
        }
        if (sep && !out.empty())
            out += '/';
        sep = false;
        out += c;
    }
    return out;
}

}  // namespace

char *encode_utf8(char *out, uint16_t unit)
{
    if (unit < 0x80) {
        *out++ = static_cast<char>(unit);
    } else if (unit < 0x800) {
        *out++ = static_cast<char>(0xC0 | (unit >> 6));
        *out++ = static_cast<char>(0x80 | (unit & 0x3F));
    } else {
        *out++ = static_cast<char>(0xE0 | (unit >> 12));
        *out++ = static_cast<char>(0x80 | ((unit >> 6) & 0x3F));
        *out++ = static_cast<char>(0x80 | (unit & 0x3F));
    }
    return out;
}

int mangle_path(const char *tag, KeyType *key, const char *path, bool dir)
{
    VRX_BUG_ON(!path || path[0] != '/');
    Encoder enc(tag, path, key);
    int rc = enc.run(dir);
    // The encoder may have written part of the key before it failed, so the key is emptied.
    if (rc < 0) {
        key->StringSize = 0;
        key->String[0] = '\0';
    }
    return rc;
}

// Checks by decoding, since two paths can share a key: "/é-" encodes as "+AOk-", whose "-" reads
// as the end of the run, so the key names "é". Such a path is refused. Extra slashes do not count
// as a difference, because normalized() removes them first.
int mangle_path_exact(const char *tag, KeyType *key, const char *path)
{
    if (int rc = mangle_path(tag, key, path, false); rc < 0)
        return rc;
    char name[REDADEDIZ_NAME_BUF];
    demangle_path(tag, name, key->String);
    if (normalized(path) != name) {
        vrx_log(0, "%s: RedadEdiz path \"%s\" is encoded as \"%.*s\", which names \"%s\"", tag, path,
                static_cast<int>(key->StringSize), key->String, name);
        key->StringSize = 0;
        key->String[0] = '\0';
        return -VRX_EINVAL;
    }
    return 0;
}

// Writes to name without a length check, so the caller must provide room for the longest result.
// The key may fill REDADEDIZ_KEY_MAX characters without a NUL.
void demangle_path(const char *tag, char *name, const char *key)
{
    char *out = name;
    const char *p = key;
    const char *end = key + strnlen(key, REDADEDIZ_KEY_MAX);
    bool decoded = false;
    while (p < end) {
        char c = *p;
        if (c == '|') {
            *out++ = '/';
            p++;
            continue;
        }
        if (c != '+') {
            *out++ = c;
            p++;
            continue;
        }
        p++;
        if (p < end && *p == '-') {
            *out++ = '+';
            p++;
            continue;
        }
        decoded = true;
        uint64_t acc = 0;
        unsigned bits = 0;
        int v;
        while (p < end && (v = sextet_value(static_cast<unsigned char>(*p))) >= 0) {
            acc = (acc << 6) | static_cast<uint64_t>(v);
            bits += 6;
            p++;
            // Waiting for 32 bits shows both halves of a surrogate pair together. If they are no
            // pair, the upper unit goes out alone and the lower one stays, as it may itself begin
            // a pair.
            while (bits >= 32) {
                auto top = static_cast<uint32_t>(acc >> (bits - 32));
                uint32_t hi = top >> 16, lo = top & 0xFFFF;
                if (hi >= 0xD800 && hi <= 0xDBFF && lo >= 0xDC00 && lo <= 0xDFFF) {
                    out = encode_utf8_cp(out, 0x10000 + ((hi - 0xD800) << 10) + (lo - 0xDC00));
                    bits -= 32;
                } else {
                    out = encode_utf8(out, static_cast<uint16_t>(hi));
                    bits -= 16;
                }
                acc &= (uint64_t{1} << bits) - 1;
            }
        }
        // At most 31 bits are left, so at most one unit; the rest is padding. "AOk" holds 18 bits:
        // 0x00E9 and two zeros.
        if (bits >= 16)
            out = encode_utf8(out, static_cast<uint16_t>(acc >> (bits - 16)));
        // A "-" here ends the run and is not part of the name; another character is left to the
        // outer loop.
        if (p < end && *p == '-')
            p++;
    }
    *out = '\0';
    if (decoded)
        vrx_log(8, "%s: RedadEdiz path \"%.*s\" is decoded as \"%s\"", tag, static_cast<int>(end - key), key, name);
}
