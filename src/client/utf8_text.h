// Every text the library hands to the host is UTF-8. A text from elsewhere
// (a station's answer, a message quoting one) reads with each byte sequence
// that is no UTF-8 replaced by U+FFFD (EF BF BD), under the "maximal
// subpart" rule browsers and the Unicode standard follow: the longest start
// of a valid sequence that is cut short (E2 82 before a quote) becomes one
// U+FFFD, and every other byte that fits no sequence one of its own.
#pragma once

#include <cstddef>
#include <string_view>

constexpr std::string_view replacement_character = "\xEF\xBF\xBD";  // U+FFFD

// One step through a text (p before end): the UTF-8 sequence at p when
// valid (RFC 3629's ranges: no overlong form, no encoded surrogate, nothing
// past U+10FFFF), otherwise the bytes one U+FFFD stands for, at least one.
struct utf8_step {
    size_t length;
    bool valid;
};
utf8_step utf8_step_at(const unsigned char *p, const unsigned char *end);

// The length of text's longest start that is UTF-8.
size_t utf8_prefix_length(std::string_view text);
inline bool is_utf8(std::string_view text) { return utf8_prefix_length(text) == text.size(); }

// Calls part(bytes, true) for each longest run of UTF-8 in text and
// part(bytes, false) for each sequence that one U+FFFD replaces, in order.
template <class Part>
void for_each_utf8_part(std::string_view text, Part &&part)
{
    while (!text.empty()) {
        const size_t valid = utf8_prefix_length(text);
        if (valid > 0) {
            part(text.substr(0, valid), true);
            text.remove_prefix(valid);
            if (text.empty()) break;
        }
        const auto *p = reinterpret_cast<const unsigned char *>(text.data());
        const size_t bad = utf8_step_at(p, p + text.size()).length;
        part(text.substr(0, bad), false);
        text.remove_prefix(bad);
    }
}

// text's length once its bad sequences are replaced.
size_t utf8_replaced_length(std::string_view text);
// Writes text with its bad sequences replaced (utf8_replaced_length bytes)
// at out; returns their end.
char *write_utf8_replaced(std::string_view text, char *out);
// The same, cut to at most capacity bytes of whole characters; returns the
// number of bytes written.
size_t write_utf8_replaced_cut(std::string_view text, char *out, size_t capacity);
