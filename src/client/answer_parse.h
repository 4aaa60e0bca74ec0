// The strict reading of a station's answer, shared by the document every
// call parses and by the calls that read their answer as it is parsed:
// which bytes are accepted, and what a number or a string reads as.
#pragma once

#include "json_values.h"
#include "utf8_text.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

// A number as an answer holds it: an integer within 64 bits keeps its sign
// (Int64 for a negative one, Uint64 otherwise), anything else is the
// correctly rounded double.
struct answer_number {
    enum kind_t { signed_integer, unsigned_integer, real } kind = real;
    int64_t signed_value = 0;
    uint64_t unsigned_value = 0;
    double real_value = 0.0;
};

// Converts a number the reader has found to follow JSON's grammar. False
// for a number too large for a double; one too small becomes zero.
bool read_answer_number(std::string_view number, answer_number &out);

// How many leading bytes the reader passes over: a leading EF, BB and BF,
// each on its own (a byte order mark, or a part of one).
size_t byte_order_mark_length(const char *body, size_t len);

// What one pass over an answer's bytes (after its byte order mark) finds.
// It makes the checks the reader leaves out, so that both ways of reading an
// answer judge it alike: refused for a NUL byte (where the reader would stop
// as at the end) or a lone low surrogate escape (\udcc5, which the reader
// would let through as bytes that are no UTF-8); not_all_utf8 when bytes
// that are no UTF-8 stand anywhere (the reader takes them inside strings
// alone, where they are replaced). Escapes are followed as the reader
// follows them; whatever else is malformed is left to the reader.
enum class answer_bytes { utf8, not_all_utf8, refused };
answer_bytes judge_answer_bytes(const char *text, size_t len);

// The reader's flags: nesting read without recursion, numbers handed over
// as their texts. Its own encoding check is off: judge_answer_bytes makes
// it, and bytes that are no UTF-8 are replaced rather than refused.
constexpr unsigned answer_read_flags = rapidjson::kParseIterativeFlag | rapidjson::kParseNumbersAsStringsFlag;

// The pass before either reading: false for an empty body or bytes that
// are refused; mark is set to the length of the byte order mark.
template <class Handler>
bool readable_answer_bytes(const char *body, size_t len, Handler &handler, size_t &mark)
{
    if (!body || len == 0) return false;
    mark = byte_order_mark_length(body, len);
    const answer_bytes bytes = judge_answer_bytes(body + mark, len - mark);
    if (bytes == answer_bytes::not_all_utf8) handler.replace_bad_utf8();
    return bytes != answer_bytes::refused;
}

// Runs RapidJSON's reader over body, handing its events to handler, with
// numbers as their texts (RawNumber). False for an empty body, bytes
// judge_answer_bytes refuses, anything that is not exactly one JSON value,
// or a handler that refuses an event. Strings are handed over as the body
// holds them, escapes decoded; when the body holds bytes that are no UTF-8,
// handler.replace_bad_utf8() is called before the first event, and the
// handler replaces them (utf8_text.h) in each string it hands on.
template <class Handler>
bool read_answer_events(const char *body, size_t len, Handler &handler)
{
    size_t mark = 0;
    if (!readable_answer_bytes(body, len, handler, mark)) return false;
    // Bounded: body need not end with a NUL.
    rapidjson::MemoryStream in(body + mark, len - mark);
    json_reader reader;
    return !reader.Parse<answer_read_flags>(in, handler).IsError();
}

// Reads body as read_answer_events does, with the same verdict, but in
// place: the reader unescapes the strings where they stand, changing body,
// and hands the handler each string and number as a view into it (copy
// false). body holds len bytes and a NUL after them, where the reader stops
// (judge_answer_bytes refuses one before).
template <class Handler>
bool read_answer_events_in_place(char *body, size_t len, Handler &handler)
{
    size_t mark = 0;
    if (!readable_answer_bytes(body, len, handler, mark)) return false;
    rapidjson::InsituStringStream in(body + mark);
    json_reader reader;
    return !reader.Parse<answer_read_flags | rapidjson::kParseInsituFlag>(in, handler).IsError();
}
