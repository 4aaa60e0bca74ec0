// Which bytes are UTF-8, and texts with the bytes that are not replaced.
#include "utf8_text.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace {

// Eight bytes hold no byte with the high bit set.
bool ascii_only(const unsigned char *p)
{
    uint64_t v;
    std::memcpy(&v, p, sizeof v);
    return (v & 0x8080808080808080) == 0;
}

}  // namespace

utf8_step utf8_step_at(const unsigned char *p, const unsigned char *end)
{
    const unsigned char c = p[0];
    if (c < 0x80) return {1, true};
    size_t n = 0;
    // The range of the byte after the lead; every later one is 80..BF.
    unsigned char low = 0x80, high = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
        n = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        n = 3;
        if (c == 0xE0) low = 0xA0;   // no overlong form
        if (c == 0xED) high = 0x9F;  // no surrogate
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4;
        if (c == 0xF0) low = 0x90;   // no overlong form
        if (c == 0xF4) high = 0x8F;  // nothing past U+10FFFF
    } else {
        return {1, false};  // a continuation, C0, C1, F5..FF
    }
    size_t i = 1;
    for (; i < n && p + i < end && p[i] >= low && p[i] <= high; ++i) {
        low = 0x80;
        high = 0xBF;
    }
    return {i, i == n};
}

size_t utf8_prefix_length(std::string_view text)
{
    const auto *begin = reinterpret_cast<const unsigned char *>(text.data());
    const unsigned char *end = begin + text.size();
    const unsigned char *p = begin;
    while (p < end) {
        if (end - p >= 8 && ascii_only(p)) {
            p += 8;
            continue;
        }
        const utf8_step step = utf8_step_at(p, end);
        if (!step.valid) break;
        p += step.length;
    }
    return static_cast<size_t>(p - begin);
}

size_t utf8_replaced_length(std::string_view text)
{
    size_t length = 0;
    for_each_utf8_part(text, [&](std::string_view part, bool valid) {
        length += valid ? part.size() : replacement_character.size();
    });
    return length;
}

char *write_utf8_replaced(std::string_view text, char *out)
{
    for_each_utf8_part(text, [&](std::string_view part, bool valid) {
        if (!valid) part = replacement_character;
        out = std::copy(part.begin(), part.end(), out);
    });
    return out;
}

size_t write_utf8_replaced_cut(std::string_view text, char *out, size_t capacity)
{
    size_t written = 0;
    bool full = false;
    for_each_utf8_part(text, [&](std::string_view part, bool valid) {
        if (full) return;
        if (!valid) part = replacement_character;
        if (part.size() > capacity - written) {
            full = true;
            // Cut where a character starts, a U+FFFD being one as well.
            size_t cut = capacity - written;
            while (cut > 0 && (static_cast<unsigned char>(part[cut]) & 0xC0) == 0x80) --cut;
            part = part.substr(0, cut);
        }
        std::copy(part.begin(), part.end(), out + written);
        written += part.size();
    });
    return written;
}
