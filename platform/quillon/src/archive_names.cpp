// Texts of open modes, slice types and uuids.
#include <cstring>

#include "ar_names.h"

namespace {

constexpr struct {
    const char *text;
    int mode;
} kModes[] = {{"append", AR_MODE_APPEND}, {"rewrite", AR_MODE_REWRITE}, {"readonly", AR_MODE_READONLY}};

constexpr const char *kSliceTypes[] = {nullptr, "full", "inc", "diff"};

int hex_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

}  // namespace

extern "C" {

int ar_mode_from_string(const char *text)
{
    if (!text)
        return -1;
    for (const auto &m : kModes)
        if (!std::strcmp(text, m.text))
            return m.mode;
    return -1;
}

const char *ar_mode_to_string(int mode)
{
    if (mode == -1)
        return "default";
    mode &= ~AR_MODE_FLAG_TOOL;
    for (const auto &m : kModes)
        if (m.mode == mode)
            return m.text;
    return "unknown";
}

uint8_t ar_slice_type_from_str(const char *text)
{
    if (!text)
        return 0;
    for (uint8_t t = AR_SLICE_FULL; t <= AR_SLICE_DIFF; t++)
        if (!std::strcmp(text, kSliceTypes[t]))
            return t;
    return 0;
}

const char *ar_slice_type_to_str(uint8_t type)
{
    return type >= AR_SLICE_FULL && type <= AR_SLICE_DIFF ? kSliceTypes[type] : nullptr;
}

int ar_uuid_from_str(const char *text, uint8_t out[16])
{
    // Hex digits with dashes after the 4th, 6th, 8th and 10th byte.
    if (!text || std::strlen(text) != 36)
        return AR_EINVAL;
    uint8_t value[16];
    const char *p = text;
    for (int i = 0; i < 16; i++) {
        if ((i == 4 || i == 6 || i == 8 || i == 10) && *p++ != '-')
            return AR_EINVAL;
        int hi = hex_value(p[0]), lo = hex_value(p[1]);
        if (hi < 0 || lo < 0)
            return AR_EINVAL;
        value[i] = static_cast<uint8_t>(hi << 4 | lo);
        p += 2;
    }
    std::memcpy(out, value, sizeof value);
    return 0;
}

void ar_uuid_to_str(const uint8_t uuid[16], char buf[37])
{
    static const char digits[] = "0123456789abcdef";
    char *p = buf;
    for (int i = 0; i < 16; i++) {
        if (i == 4 || i == 6 || i == 8 || i == 10)
            *p++ = '-';
        *p++ = digits[uuid[i] >> 4];
        *p++ = digits[uuid[i] & 15];
    }
    *p = '\0';
}

void *get_openssl_engine(void)
{
    return nullptr;
}

}  // extern "C"
