// The bytes an answer may hold and what its texts read as: the one pass
// that lets the task answers be read in place judges the bytes for both
// ways of reading an answer, and both read each text alike.
#include "answer_parse.h"
#include "synology.h"
#include "task_record.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

const std::string fffd = "\xEF\xBF\xBD";  // U+FFFD

struct bytes_case {
    const char *name;
    std::string text;  // the inside of a string of an answer
    answer_bytes judged;
    std::optional<std::string> read;  // the text as read; none when the answer is refused
};

// The pass leaves to the reader what the reader refuses by itself: raw
// control bytes and unknown escapes are judged without a fault.
const bytes_case bytes_cases[] = {
    {"plain", "downloads/images", answer_bytes::utf8, "downloads/images"},
    {"empty", "", answer_bytes::utf8, ""},
    {"two bytes, lowest", "\xC2\x80", answer_bytes::utf8, "\xC2\x80"},
    {"two bytes, highest", "\xDF\xBF", answer_bytes::utf8, "\xDF\xBF"},
    {"three bytes, lowest", "\xE0\xA0\x80", answer_bytes::utf8, "\xE0\xA0\x80"},
    {"below the surrogates", "\xED\x9F\xBF", answer_bytes::utf8, "\xED\x9F\xBF"},
    {"above the surrogates", "\xEE\x80\x80", answer_bytes::utf8, "\xEE\x80\x80"},
    {"three bytes, highest", "\xEF\xBF\xBF", answer_bytes::utf8, "\xEF\xBF\xBF"},
    {"DEL byte", "\x7F", answer_bytes::utf8, "\x7F"},
    {"four bytes, lowest", "\xF0\x90\x80\x80", answer_bytes::utf8, "\xF0\x90\x80\x80"},
    {"four bytes, highest", "\xF4\x8F\xBF\xBF", answer_bytes::utf8, "\xF4\x8F\xBF\xBF"},
    {"text in several scripts", "Caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x98\x80", answer_bytes::utf8,
     "Caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x98\x80"},
    {"U+FFFD sent by the station", "\xEF\xBF\xBD", answer_bytes::utf8, fffd},
    // Each byte that starts no sequence reads as one U+FFFD; so does the
    // longest start of a sequence that is cut short.
    {"Latin-1 name", "Caf\xE9 cr\xE8me", answer_bytes::not_all_utf8, "Caf" + fffd + " cr" + fffd + "me"},
    {"overlong two bytes", "\xC0\xAF", answer_bytes::not_all_utf8, fffd + fffd},
    {"overlong two bytes, highest", "\xC1\xBF", answer_bytes::not_all_utf8, fffd + fffd},
    {"overlong three bytes", "\xE0\x9F\xBF", answer_bytes::not_all_utf8, fffd + fffd + fffd},
    {"overlong four bytes", "\xF0\x8F\xBF\xBF", answer_bytes::not_all_utf8, fffd + fffd + fffd + fffd},
    {"encoded high surrogate", "\xED\xA0\x80", answer_bytes::not_all_utf8, fffd + fffd + fffd},
    {"encoded low surrogate", "\xED\xBF\xBF", answer_bytes::not_all_utf8, fffd + fffd + fffd},
    {"past U+10FFFF", "\xF4\x90\x80\x80", answer_bytes::not_all_utf8, fffd + fffd + fffd + fffd},
    {"lead byte F5", "\xF5\x80\x80\x80", answer_bytes::not_all_utf8, fffd + fffd + fffd + fffd},
    {"byte FF", "\xFF", answer_bytes::not_all_utf8, fffd},
    {"lone continuation", "\x80", answer_bytes::not_all_utf8, fffd},
    {"continuation after plain text", "ab\xBF", answer_bytes::not_all_utf8, "ab" + fffd},
    {"two bytes cut", "\xC3", answer_bytes::not_all_utf8, fffd},
    {"three bytes cut", "\xE2\x82", answer_bytes::not_all_utf8, fffd},
    {"four bytes cut", "\xF0\x9F\x98", answer_bytes::not_all_utf8, fffd},
    {"four bytes cut before a letter", "\xF0\x9F\x98\xC3\xA9", answer_bytes::not_all_utf8, fffd + "\xC3\xA9"},
    {"continuation missing", "\xC3(", answer_bytes::not_all_utf8, fffd + "("},
    {"third byte no continuation", "\xE2\x82(", answer_bytes::not_all_utf8, fffd + "("},
    {"two cut sequences", "\xE2\x82\xE2\x82", answer_bytes::not_all_utf8, fffd + fffd},
    {"cut before an escaped letter", "\xC3\\u00a9", answer_bytes::not_all_utf8, fffd + "\xC2\xA9"},
    {"cut before an escaped line feed", "\xE2\\n", answer_bytes::not_all_utf8, fffd + "\n"},
    {"continuation after an escaped letter", "\\u00e9\xA9", answer_bytes::not_all_utf8, "\xC3\xA9" + fffd},
    {"raw control byte", "a\x1F" "b", answer_bytes::utf8, std::nullopt},
    {"raw tab", "a\tb", answer_bytes::utf8, std::nullopt},
    {"raw control byte after a bad one", "\xFF\x01", answer_bytes::not_all_utf8, std::nullopt},
    {"escaped controls", "\\b\\f\\n\\r\\t\\u001f\\u0000", answer_bytes::utf8,
     std::string("\b\f\n\r\t\x1f\0", 7)},
    {"escaped quote and backslash", "\\\"\\\\\\/", answer_bytes::utf8, "\"\\/"},
    {"escaped letter", "\\u00e9", answer_bytes::utf8, "\xC3\xA9"},
    {"surrogate pair", "\\ud83d\\ude00", answer_bytes::utf8, "\xF0\x9F\x98\x80"},
    {"surrogate pair in capitals", "\\uD83D\\uDE00", answer_bytes::utf8, "\xF0\x9F\x98\x80"},
    {"highest pair", "\\udbff\\udfff", answer_bytes::utf8, "\xF4\x8F\xBF\xBF"},
    {"lone low surrogate", "\\udc00", answer_bytes::refused, std::nullopt},
    {"lone low surrogate in capitals", "\\uDFFF", answer_bytes::refused, std::nullopt},
    {"lone low surrogate after a bad byte", "\xFF\\udc00", answer_bytes::refused, std::nullopt},
    {"low surrogate before a high one", "\\udc00\\ud800", answer_bytes::refused, std::nullopt},
    {"lone high surrogate", "\\ud800", answer_bytes::refused, std::nullopt},
    {"high surrogate before a letter", "\\ud800\\u0041", answer_bytes::refused, std::nullopt},
    {"high surrogate before a high one", "\\ud800\\ud800\\udc00", answer_bytes::refused, std::nullopt},
    {"escaped backslash before u", "\\\\udc00", answer_bytes::utf8, "\\udc00"},
    {"escape cut short", "\\u00", answer_bytes::refused, std::nullopt},
    {"escape of no hex digits", "\\u00g0", answer_bytes::refused, std::nullopt},
    {"unknown escape", "\\x", answer_bytes::utf8, std::nullopt},
    {"escape before a NUL byte", std::string("\\\0", 2), answer_bytes::refused, std::nullopt},
    {"NUL byte", std::string("a\0b", 3), answer_bytes::refused, std::nullopt},
    {"NUL byte after a bad one", std::string("\xFF\0", 2), answer_bytes::refused, std::nullopt},
};

std::string answer_with_title(const std::string &padding, const std::string &title)
{
    return padding + R"({"success":true,"data":{"tasks":[{"title":")" + title + R"("}]}})";
}

// The record a parsed document gives for its first task.
std::string record_of_first_task(const json_document &document)
{
    json_text text;
    json_writer writer(text);
    emit_task_record(read_task_fields(&document["data"]["tasks"][0]), writer);
    return {text.GetString(), text.GetSize()};
}

TEST(AnswerBytes, BothReadingsJudgeAndReadEachTextAlike)
{
    for (const auto &c : bytes_cases) {
        for (const std::string padding : {"", "   "}) {
            SCOPED_TRACE(testing::Message() << c.name << ", after " << padding.size() << " blanks");
            std::string answer = answer_with_title(padding, c.text);
            EXPECT_EQ(c.judged, judge_answer_bytes(answer.data(), answer.size()));
            json_document document;
            const bool parsed = parse_answer_body(answer.data(), answer.size(), document);
            EXPECT_EQ(c.read.has_value(), parsed);
            json_text record;  // last: the answer is read in place
            EXPECT_EQ(c.read.has_value(), read_first_task(answer.data(), answer.size(), record).envelope.parsed);
            if (!parsed || !c.read) continue;
            EXPECT_EQ(*c.read, string_or_empty(member(&document["data"]["tasks"][0], "title")));
            EXPECT_EQ(record_of_first_task(document), std::string(record.GetString(), record.GetSize()));
        }
    }
}
// Member names are texts too; a name that reads alike is still a member of
// its own, and the first of a name wins.
TEST(AnswerText, NamesAndNestedValuesReadAsReplacementCharacters)
{
    const std::string body = "{\"na\xFFme\":[\"\xC0\"],\"\xFE\":1,\"\xFF\":2,\"x\":{\"\xE2\x82\":\"\xF4\x90\"}}";
    json_document document;
    ASSERT_TRUE(parse_answer_body(body.data(), body.size(), document));
    json_text written;
    ASSERT_TRUE(write_json(document, written));
    EXPECT_EQ("{\"na\xEF\xBF\xBDme\":[\"\xEF\xBF\xBD\"],\"\xEF\xBF\xBD\":1,\"\xEF\xBF\xBD\":2,"
              "\"x\":{\"\xEF\xBF\xBD\":\"\xEF\xBF\xBD\xEF\xBF\xBD\"}}",
              std::string(written.GetString(), written.GetSize()));
    EXPECT_EQ(1, int64_or_zero(member(&document, "\xEF\xBF\xBD")));
    // Strings replaced stay NUL-terminated, as a plain string is.
    EXPECT_STREQ("\xEF\xBF\xBD\xEF\xBF\xBD", string_or_null(member(member(&document, "x"), "\xEF\xBF\xBD")));
}

// Bytes that are no UTF-8 anywhere but inside a string refuse the answer,
// whichever way it is read.
TEST(AnswerText, BadBytesOutsideStringsAreRefused)
{
    const std::string refused[] = {
        "\xFF{}", "{}\xFF", "[1,\xC3\xA9]", "{\"a\":1\x80}", "[\"a\"\xE2\x82]", "{\xC3\xA9:1}", "[\"\xFF\"\xFF]",
    };
    for (const std::string &body : refused) {
        SCOPED_TRACE(testing::PrintToString(body));
        json_document document;
        EXPECT_FALSE(parse_answer_body(body.data(), body.size(), document));
        std::string in_place = body;
        json_text record;
        EXPECT_FALSE(read_first_task(in_place.data(), in_place.size(), record).envelope.parsed);
    }
}

// The pass reads eight plain bytes at a time, and goes on past bytes that
// are no UTF-8: a later NUL or lone surrogate still refuses the answer.
TEST(AnswerBytes, FaultsAfterLongPlainRuns)
{
    auto judged = [](const std::string &text) { return judge_answer_bytes(text.data(), text.size()); };
    for (size_t plain = 0; plain <= 24; ++plain) {
        SCOPED_TRACE(plain);
        const std::string run(plain, 'a');
        EXPECT_EQ(answer_bytes::utf8, judged(run + "\xC3\xA9" + run));
        EXPECT_EQ(answer_bytes::not_all_utf8, judged(run + "\xC3"));
        EXPECT_EQ(answer_bytes::not_all_utf8, judged(run + "\xC3" + run));
        EXPECT_EQ(answer_bytes::refused, judged(run + std::string("\0", 1) + run));
        EXPECT_EQ(answer_bytes::refused, judged(run + "\xFF" + run + std::string("\0", 1)));
        EXPECT_EQ(answer_bytes::refused, judged(run + "\\udc00" + run));
        EXPECT_EQ(answer_bytes::refused, judged(run + "\xFF" + run + "\\udc00"));
        EXPECT_EQ(answer_bytes::utf8, judged(run + "\\\\udc00" + run));
    }
}

// The reader's stream passes over a leading EF, BB and BF, each on its own.
TEST(AnswerBytes, ByteOrderMarkAndItsParts)
{
    struct mark_case { std::string body; size_t length; };
    const mark_case cases[] = {
        {"{}", 0},
        {"\xEF\xBB\xBF{}", 3},
        {"\xEF{}", 1},
        {"\xBB{}", 1},
        {"\xBF{}", 1},
        {"\xEF\xBF{}", 2},
        {"\xBB\xBF{}", 2},
        {"\xBF\xBB{}", 1},
        {"\xEF\xEF{}", 1},
        {"\xEF\xBB\xBF\xEF{}", 3},
        {"\xEF\xBB", 2},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.body));
        EXPECT_EQ(c.length, byte_order_mark_length(c.body.data(), c.body.size()));
    }
}

}  // namespace
