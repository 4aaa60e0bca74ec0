/*
 * Tests the code that turns a station's task JSON into one flat record, the status filter, and the
 * list and lookup calls that use both. The helper flattened() builds each record two ways and
 * requires them to match byte for byte: once from a parsed DOM value through
 * build_flattened_task_val, and once by read_first_task as it parses an answer envelope. The
 * fixture tests call log_in first, script the server's answer, make one client call, and then
 * check the returned text, ds_last_error and sometimes the request line. Expected records are
 * built here, so they depend on the fixed member order the writer produces.
 */
#include "client_fixture.h"
#include "synology.h"
#include "test_host.h"

#include <optional>
#include <string>

namespace {

// The record produced whenever there is no task object to read: empty strings, zero figures, zero
// ratios, and eta_seconds at -1. Its member order is the order every expected record in this file
// relies on.
constexpr const char *defaults_record =
    R"({"id":"","title":"","status":"","type":"","size_total":0,"size_downloaded":0,)"
    R"("size_uploaded":0,"speed_download":0,"speed_upload":0,"destination":"","username":"",)"
    R"("create_time":0,"started_time":0,"completed_time":0,"progress":0.0,"eta_seconds":-1,)"
    R"("seed_ratio":0.0,"error_detail":"","uri":"","connected_peers":0,"connected_seeders":0,)"
    R"("connected_leechers":0,"total_peers":0})";

// The exact request line a plain list call must send after log_in. It asks for the detail and
// transfer blocks, and every figure beyond the top-level ones comes from those blocks.
constexpr const char *list_line =
    "GET /webapi/DownloadStation/task.cgi?api=SYNO.DownloadStation.Task&version=1&method=list"
    "&additional=detail,transfer&_sid=SID HTTP/1.1";

// The record of a task holding only an id and a status whose derived values
// are the defaults (any status but finished and error).
std::string plain_record(const std::string &id, const std::string &status)
{
    // id and status are pasted in without escaping, so callers must pass only text that needs no
    // JSON escapes. Every other member keeps its default from defaults_record.
    return R"({"id":")" + id + R"(","title":"","status":")" + status +
           R"(","type":"","size_total":0,"size_downloaded":0,"size_uploaded":0,)"
           R"("speed_download":0,"speed_upload":0,"destination":"","username":"","create_time":0,)"
           R"("started_time":0,"completed_time":0,"progress":0.0,"eta_seconds":-1,"seed_ratio":0.0,)"
           R"("error_detail":"","uri":"","connected_peers":0,"connected_seeders":0,)"
           R"("connected_leechers":0,"total_peers":0})";
}

// Wraps already comma-joined task texts in a successful envelope, with tasks as the only member of
// data.
std::string tasks_answer(const std::string &tasks)
{
    return R"({"success":true,"data":{"tasks":[)" + tasks + "]}}";
}

// The record of one task, built from its JSON text and written minified.
// The task read as a lookup answer is parsed gives the same record.
std::string flattened(const std::string &task_json)
{
    json_document task;
    task.Parse(task_json.c_str());
    // A fresh allocator for each call, so the built value owns no state shared between calls.
    json_document::AllocatorType alloc;
    json_text out;
    json_writer writer(out);
    // The DOM path: the record is built from the parsed value and written minified into out.
    build_flattened_task_val(alloc, &task).Accept(writer);
    // The streaming path: the same task text becomes the first element of a tasks array, so
    // read_first_task must find it and flatten it while it parses.
    std::string answer = R"({"success":true,"data":{"tasks":[)" + task_json + "]}}";
    json_text streamed;
    EXPECT_TRUE(read_first_task(answer.data(), answer.size(), streamed).has_task) << task_json;
    // Both paths must agree, so a change to one flattening rule has to be made in both builders or
    // every flattened() test fails. task_json is printed on failure so the failing input is
    // visible.
    EXPECT_EQ(std::string(out.GetString(), out.GetSize()), std::string(streamed.GetString(), streamed.GetSize()))
        << task_json;
    // The DOM result is returned; by this point it has been checked to equal the streamed one.
    return std::string(out.GetString(), out.GetSize());
}

// The record's error_detail text.
std::string error_detail_of(const std::string &task_json)
{
    const std::string record = flattened(task_json);
    // 16 is the length of the opening "error_detail":" text. The end is the next quote character,
    // so this helper only works for details that contain no quote.
    const size_t from = record.find(R"("error_detail":")") + 16;
    return record.substr(from, record.find('"', from) - from);
}

// The four derived members, which stand together in the record.
std::string derived_members(const std::string &task_json)
{
    std::string record = flattened(task_json);
    // Relies on progress, eta_seconds, seed_ratio and error_detail standing next to each other
    // just before uri. A new member placed between them would change every expected value in
    // DerivedMembers.
    size_t from = record.find(R"("progress")");
    size_t to = record.find(R"(,"uri")");
    return record.substr(from, to - from);
}

// AddressSanitizer holds freed memory back and ThreadSanitizer counts its
// shadow memory, so the peak says nothing under either.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool peak_memory_tells = false;
#else
// When false, MillionEmptyTasksFailAsTooLarge skips its memory bound but keeps its checks on the
// result and the error.
constexpr bool peak_memory_tells = true;
#endif

// The most memory the process has held so far.
long peak_memory_mib() { return peak_memory_kib() / 1024; }

// A value nested depth levels deep: [[[...]]].
std::string deep_array(size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// An empty subclass, so the listing and lookup tests share the client_test fixture under their own
// suite name.
class TaskQueryTest : public client_test {};

}  // namespace

// ---- the flattened record ------------------------------------------------------

TEST(FlattenedTask, CompleteRecord)
{
    const char *task = R"({"id":"dbid_42","title":"Big \"Buck\" Bunny \u00e9","status":"downloading",
        "type":"bt","username":"admin","size":200,"additional":{
        "transfer":{"size_downloaded":50,"size_uploaded":200,"speed_download":10,"speed_upload":3},
        "detail":{"destination":"video/films","uri":"magnet:?xt=urn:btih:abc","create_time":1700000000,
        "started_time":1700000100,"completed_time":0,"connected_peers":4,"connected_seeders":3,
        "connected_leechers":1,"total_peers":12,"error_code":408}}})";
    EXPECT_EQ(R"({"id":"dbid_42","title":"Big \"Buck\" Bunny )"
              "\xC3\xA9"
              R"(","status":"downloading","type":"bt","size_total":200,"size_downloaded":50,)"
              R"("size_uploaded":200,"speed_download":10,"speed_upload":3,"destination":"video/films",)"
              R"("username":"admin","create_time":1700000000,"started_time":1700000100,)"
              R"("completed_time":0,"progress":0.25,"eta_seconds":15,"seed_ratio":1.0,)"
              R"("error_detail":"","uri":"magnet:?xt=urn:btih:abc","connected_peers":4,)"
              R"("connected_seeders":3,"connected_leechers":1,"total_peers":12})",
              flattened(task));
}

// Each top-level member with the wrong JSON type falls back to its default. Sizes and times keep
// 64 bits, while the four peer counts keep only their low 32 bits.
TEST(FlattenedTask, WrongTypesCountAsAbsentAndIntegersKeepTheirWidth)
{
    // transfer is no object, so its members are absent; detail is still read.
    const char *task = R"({"id":7,"title":null,"status":"paused","type":"bt","username":"u",
        "size":18446744073709551615,"additional":{"transfer":[{"size_downloaded":5}],
        "detail":{"destination":true,"uri":"u","create_time":-5,"started_time":12.0,
        "completed_time":"9 ","connected_peers":4294967297,"connected_seeders":-2,
        "connected_leechers":2147483648,"total_peers":{"n":1}}}})";
    // Traced values: 18446744073709551615 wraps to -1 in 64 bits. 12.0 is a real, so it reads 0.
    // "9 " is not a string of digits, so it reads 0. 4294967297 is 2^32+1, so its low 32 bits are
    // 1. 2147483648 becomes -2147483648 as a signed 32-bit value. true, null, a number id and an
    // object all read as absent.
    EXPECT_EQ(R"({"id":"","title":"","status":"paused","type":"bt","size_total":-1,)"
              R"("size_downloaded":0,"size_uploaded":0,"speed_download":0,"speed_upload":0,)"
              R"("destination":"","username":"u","create_time":-5,"started_time":0,)"
              R"("completed_time":0,"progress":0.0,"eta_seconds":-1,"seed_ratio":0.0,)"
              R"("error_detail":"","uri":"u","connected_peers":1,"connected_seeders":-2,)"
              R"("connected_leechers":-2147483648,"total_peers":0})",
              flattened(task));
}

TEST(FlattenedTask, DerivedMembers)
{
    struct derived_case { const char *name, *task, *derived; };
    // Worked values. Eta truncates toward zero: (100-1)/10 = 9.9 gives 9. Waiting counts as
    // active: 100/5 = 20. Paused gives -1 whatever its speed. Seed ratio is uploaded over size
    // (500/1000 = 0.5); with no size it uses the downloaded amount instead (500/250 = 2.0). Once
    // downloaded reaches the size, progress is 1.0 and eta is -1. A size of max int64 with -1
    // downloaded needs more than 64 bits, so eta is capped at 9223372036854775807.
    const derived_case cases[] = {
        {"finished without size", R"({"status":"finished"})",
         R"("progress":1.0,"eta_seconds":-1,"seed_ratio":0.0,"error_detail":"")"},
        {"finished with size 0", R"({"status":"finished","size":0})",
         R"("progress":1.0,"eta_seconds":-1,"seed_ratio":0.0,"error_detail":"")"},
        {"downloading a quarter",
         R"({"status":"downloading","size":200,"additional":{"transfer":{"size_downloaded":50,"speed_download":10}}})",
         R"("progress":0.25,"eta_seconds":15,"seed_ratio":0.0,"error_detail":"")"},
        {"status in capitals",
         R"({"status":"DOWNLOADING","size":200,"additional":{"transfer":{"size_downloaded":50,"speed_download":10}}})",
         R"("progress":0.25,"eta_seconds":15,"seed_ratio":0.0,"error_detail":"")"},
        {"eta truncated",
         R"({"status":"downloading","size":100,"additional":{"transfer":{"size_downloaded":1,"speed_download":10}}})",
         R"("progress":0.01,"eta_seconds":9,"seed_ratio":0.0,"error_detail":"")"},
        {"complete by size",
         R"({"status":"downloading","size":200,"additional":{"transfer":{"size_downloaded":200,"speed_download":10}}})",
         R"("progress":1.0,"eta_seconds":-1,"seed_ratio":0.0,"error_detail":"")"},
        {"more than the size",
         R"({"status":"downloading","size":200,"additional":{"transfer":{"size_downloaded":300,"speed_download":10}}})",
         R"("progress":1.0,"eta_seconds":-1,"seed_ratio":0.0,"error_detail":"")"},
        {"waiting",
         R"({"status":"waiting","size":100,"additional":{"transfer":{"speed_download":5}}})",
         R"("progress":0.0,"eta_seconds":20,"seed_ratio":0.0,"error_detail":"")"},
        {"paused with speed",
         R"({"status":"paused","size":200,"additional":{"transfer":{"size_downloaded":50,"speed_download":10}}})",
         R"("progress":0.25,"eta_seconds":-1,"seed_ratio":0.0,"error_detail":"")"},
        {"negative speed",
         R"({"status":"downloading","size":200,"additional":{"transfer":{"speed_download":-10}}})",
         R"("progress":0.0,"eta_seconds":-1,"seed_ratio":0.0,"error_detail":"")"},
        {"eta beyond 64 bits is capped",
         R"({"status":"downloading","size":9223372036854775807,"additional":{"transfer":{"size_downloaded":-1,"speed_download":1}}})",
         R"("progress":0.0,"eta_seconds":9223372036854775807,"seed_ratio":0.0,"error_detail":"")"},
        {"seed ratio over the size",
         R"({"size":1000,"additional":{"transfer":{"size_downloaded":250,"size_uploaded":500}}})",
         R"("progress":0.25,"eta_seconds":-1,"seed_ratio":0.5,"error_detail":"")"},
        {"seed ratio over the downloaded amount",
         R"({"additional":{"transfer":{"size_downloaded":250,"size_uploaded":500}}})",
         R"("progress":0.0,"eta_seconds":-1,"seed_ratio":2.0,"error_detail":"")"},
        {"uploaded without any size", R"({"additional":{"transfer":{"size_uploaded":500}}})",
         R"("progress":0.0,"eta_seconds":-1,"seed_ratio":0.0,"error_detail":"")"},
        {"nothing uploaded",
         R"({"size":1000,"additional":{"transfer":{"size_downloaded":250,"size_uploaded":0}}})",
         R"("progress":0.25,"eta_seconds":-1,"seed_ratio":0.0,"error_detail":"")"},
        {"error with code", R"({"status":"error","additional":{"detail":{"error_code":408}}})",
         R"("progress":0.0,"eta_seconds":-1,"seed_ratio":0.0,"error_detail":"File does not exist")"},
        {"error in capitals", R"({"status":"ERROR","additional":{"detail":{"error_code":403}}})",
         R"("progress":0.0,"eta_seconds":-1,"seed_ratio":0.0,"error_detail":"Destination does not exist")"},
        {"error without detail", R"({"status":"error"})",
         R"("progress":0.0,"eta_seconds":-1,"seed_ratio":0.0,"error_detail":"Download error")"},
        {"error with empty detail", R"({"status":"error","additional":{"detail":{}}})",
         R"("progress":0.0,"eta_seconds":-1,"seed_ratio":0.0,"error_detail":"Download error")"},
        {"error with detail not an object", R"({"status":"error","additional":{"detail":[408]}})",
         R"("progress":0.0,"eta_seconds":-1,"seed_ratio":0.0,"error_detail":"Download error")"},
        {"error code as a string", R"({"status":"error","additional":{"detail":{"error_code":"408"}}})",
         R"("progress":0.0,"eta_seconds":-1,"seed_ratio":0.0,"error_detail":"Synology error")"},
        {"finished with an error code",
         R"({"status":"finished","additional":{"detail":{"error_code":408}}})",
         R"("progress":1.0,"eta_seconds":-1,"seed_ratio":0.0,"error_detail":"")"},
        {"size as a real",
         R"({"status":"downloading","size":1000.0,"additional":{"transfer":{"size_downloaded":500,"speed_download":10}}})",
         R"("progress":0.0,"eta_seconds":-1,"seed_ratio":0.0,"error_detail":"")"},
        {"size as a string of no number",
         R"({"status":"downloading","size":"1000 B","additional":{"transfer":{"size_downloaded":500}}})",
         R"("progress":0.0,"eta_seconds":-1,"seed_ratio":0.0,"error_detail":"")"},
        {"figures as strings of digits",
         R"({"status":"downloading","size":"1000","additional":{"transfer":{"size_downloaded":"500","speed_download":"100"}}})",
         R"("progress":0.5,"eta_seconds":5,"seed_ratio":0.0,"error_detail":"")"},
        {"status as a number", R"({"status":1,"size":10,"additional":{"transfer":{"size_downloaded":10}}})",
         R"("progress":1.0,"eta_seconds":-1,"seed_ratio":0.0,"error_detail":"")"},
        {"status key in capitals", R"({"STATUS":"finished"})",
         R"("progress":0.0,"eta_seconds":-1,"seed_ratio":0.0,"error_detail":"")"},
        {"first status wins", R"({"status":"finished","status":"error"})",
         R"("progress":1.0,"eta_seconds":-1,"seed_ratio":0.0,"error_detail":"")"},
        {"additional without transfer",
         R"({"status":"downloading","size":100,"additional":{"detail":{"error_code":1}}})",
         R"("progress":0.0,"eta_seconds":-1,"seed_ratio":0.0,"error_detail":"")"},
    };
    // Each case compares only the four derived members, so the other fields of the task can be
    // left out.
    for (const auto &c : cases) {
        // Labels any failure with the case name, since all the cases run in one test.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.derived, derived_members(c.task));
    }
}

// Some stations send their numbers as strings of digits: such a string reads
// as its number, anything else stays absent.
TEST(FlattenedTask, NumbersSentAsText)
{
    // A size sent as text counts only if it is an optional leading minus followed by ASCII digits
    // that fit in int64. Anything else, including overflow, signs other than minus, spaces,
    // exponents, hex, an embedded NUL and non-ASCII digits, reads as absent, which is 0.
    struct text_case { const char *size; long long read; };
    const text_case cases[] = {
        {"\"123\"", 123},
        {"\"-5\"", -5},
        {"\"007\"", 7},
        {"\"-0\"", 0},
        {"\"9223372036854775807\"", 9223372036854775807LL},
        {"\"-9223372036854775808\"", -9223372036854775807LL - 1},
        {"\"9223372036854775808\"", 0},
        {"\"-9223372036854775809\"", 0},
        {"\"+5\"", 0},
        {"\" 5\"", 0},
        {"\"5 \"", 0},
        {"\"\"", 0},
        {"\"-\"", 0},
        {"\"1e3\"", 0},
        {"\"12.0\"", 0},
        {"\"0x10\"", 0},
        {"\"5\\u0000\"", 0},
        {"\"\xD9\xA1\"", 0},  // a digit of another script
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.size);
        // Only size is varied. The check looks for "size_total":N followed by a comma, so 5 cannot
        // match inside 50.
        const std::string record = flattened(std::string(R"({"size":)") + c.size + "}");
        EXPECT_NE(std::string::npos, record.find("\"size_total\":" + std::to_string(c.read) + ",")) << record;
    }

    // Every figure sent as text gives the record the same figures as numbers.
    const std::string as_numbers =
        R"({"status":"downloading","size":1000,"additional":{"transfer":{"size_downloaded":400,)"
        R"("size_uploaded":300,"speed_download":20,"speed_upload":7},"detail":{"create_time":1700000000,)"
        R"("started_time":1700000001,"completed_time":1700000002,"connected_peers":4,"connected_seeders":3,)"
        R"("connected_leechers":2,"total_peers":-1}}})";
    // The same figures as as_numbers, each sent as a string of digits, including "-1" for
    // total_peers.
    const std::string as_text =
        R"({"status":"downloading","size":"1000","additional":{"transfer":{"size_downloaded":"400",)"
        R"("size_uploaded":"300","speed_download":"20","speed_upload":"7"},"detail":{"create_time":"1700000000",)"
        R"("started_time":"1700000001","completed_time":"1700000002","connected_peers":"4","connected_seeders":"3",)"
        R"("connected_leechers":"2","total_peers":"-1"}}})";
    // The text form must give a record identical to the numeric one.
    EXPECT_EQ(flattened(as_numbers), flattened(as_text));
    // Guards against both sides having read every figure as 0, which would also pass the equality
    // above.
    EXPECT_NE(std::string::npos, flattened(as_text).find(R"("size_total":1000,"size_downloaded":400,)"));
}

// A failed task's reason: the station's word for it in English.
TEST(FlattenedTask, ErrorReasonFromTheStationWord)
{
    // In error status, a word in status_extra.error_detail takes precedence over error_code: code
    // 408 alone would give "File does not exist". Words are matched case-sensitively, and a word
    // with no translation passes through unchanged, so "Disk_Full" stays as it is.
    struct word_case { const char *word, *text; };
    const word_case words[] = {
        {"broken_link", "Broken link"},
        {"destination_not_exist", "Destination does not exist"},
        {"destination_denied", "Destination denied"},
        {"disk_full", "Disk full"},
        {"quota_reached", "Quota reached"},
        {"timeout", "Timed out"},
        {"exceed_max_file_system_size", "File larger than the file system allows"},
        {"exceed_max_destination_size", "File larger than the destination allows"},
        {"exceed_max_temp_size", "File larger than the temporary folder allows"},
        {"encrypted_name_too_long", "Encrypted file name too long"},
        {"name_too_long", "File name too long"},
        {"torrent_duplicate", "Duplicate torrent"},
        {"file_not_exist", "File does not exist"},
        {"required_premium_account", "Premium account required"},
        {"not_supported_type", "Type not supported"},
        {"try_it_later", "Try again later"},
        {"task_encryption", "Task encryption failed"},
        {"missing_python", "Python is missing on the NAS"},
        {"private_video", "Private video"},
        {"ftp_encryption_not_supported_type", "FTP encryption type not supported"},
        {"extract_failed", "Extraction failed"},
        {"extract_failed_wrong_password", "Extraction failed: wrong password"},
        {"extract_failed_invalid_archive", "Extraction failed: invalid archive"},
        {"extract_failed_quota_reached", "Extraction failed: quota reached"},
        {"extract_failed_disk_full", "Extraction failed: disk full"},
        {"unknown", "Unknown error"},
        {"a_new_reason", "a_new_reason"},  // a word not known yet passes as it is
        {"Disk_Full", "Disk_Full"},
    };
    for (const auto &w : words) {
        SCOPED_TRACE(w.word);
        // The word is pasted in unescaped, so each entry must be plain JSON text.
        EXPECT_EQ(w.text, error_detail_of(std::string(R"({"status":"error","status_extra":{"error_detail":")") +
                                          w.word + R"("},"additional":{"detail":{"error_code":408}}})"));
    }

    struct other_case { const char *name, *task, *detail; };
    // The fallbacks: a null status_extra sends the reason back to error_code. A word that is not a
    // string, or is empty, with no code present gives "Download error". A word in detail rather
    // than status_extra is ignored. Any case of "error" counts as the error status. Any other
    // status gives an empty detail even if a word is present.
    const other_case others[] = {
        {"no word: the code", R"({"status":"error","status_extra":null,"additional":{"detail":{"error_code":408}}})",
         "File does not exist"},
        {"word not a string", R"({"status":"error","status_extra":{"error_detail":7}})", "Download error"},
        {"empty word", R"({"status":"error","status_extra":{"error_detail":""}})", "Download error"},
        {"word in detail, not status_extra", R"({"status":"error","additional":{"detail":{"error_detail":"disk_full"}}})",
         "Download error"},
        {"status in capitals", R"({"status":"Error","status_extra":{"error_detail":"disk_full"}})", "Disk full"},
        {"not in error", R"({"status":"paused","status_extra":{"error_detail":"disk_full"}})", ""},
        {"extracting", R"({"status":"extracting","status_extra":{"unzip_progress":40}})", ""},
    };
    for (const auto &c : others) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.detail, error_detail_of(c.task));
    }
}

// Only the first member of a name counts, whatever its type: a later one of
// the right type does not stand in for it.
TEST(FlattenedTask, FirstMemberOfANameWins)
{
    // The first id "a" wins. The first size "x" is no number, so size reads 0. The first status 1
    // is no string, so status reads "". The first additional "none" is no object, so the later
    // transfer block is never read.
    EXPECT_EQ(plain_record("a", ""),
              flattened(R"({"id":"a","id":"b","size":"x","size":5,"status":1,"status":"paused",)"
                        R"("additional":"none","additional":{"transfer":{"size_downloaded":5}}})"));
    // The first transfer is an array, so size_uploaded stays 0. The first uri is 7 and the first
    // total_peers is "x", so both read as defaults. The second additional, holding destination
    // "d", is skipped entirely.
    EXPECT_EQ(plain_record("a", "paused"),
              flattened(R"({"id":"a","status":"paused","additional":{"transfer":[1],"transfer":{"size_uploaded":9},)"
                        R"("detail":{"uri":7,"uri":"u","total_peers":"x","total_peers":3}},)"
                        R"("additional":{"detail":{"destination":"d"}}})"));
    // An error code counts as present whatever its type, and only its first
    // occurrence counts, as does status_extra's first error_detail.
    EXPECT_EQ(R"("progress":0.0,"eta_seconds":-1,"seed_ratio":0.0,"error_detail":"Synology error")",
              derived_members(R"({"status":"error","additional":{"detail":{"error_code":"7"},"detail":{"error_code":408}},)"
                              R"("status_extra":{"error_detail":5,"error_detail":"disk_full"}})"));
    // Any first error_code that is not an integer (an object, array, null, boolean or real) hides
    // the later 408 and gives "Synology error", not the "Download error" used when no code is
    // present.
    for (const char *code : {"{}", "[408]", "null", "true", "408.0"}) {
        SCOPED_TRACE(code);
        EXPECT_EQ(R"("progress":0.0,"eta_seconds":-1,"seed_ratio":0.0,"error_detail":"Synology error")",
                  derived_members(std::string(R"({"status":"error","additional":{"detail":{"error_code":)") + code +
                                  R"(,"error_code":408}}})"));
    }
}

// Every byte below 0x20, the quote and the backslash are escaped as
// RapidJSON's writer escapes them; every other byte is written as it is.
TEST(FlattenedTask, TextsWrittenWithTheirEscapes)
{
    const std::string record =
        flattened(R"({"title":"\u0001\b\t\n\f\r\"\\\/\u001f\u0000\u007f \u00e9\ud83d\ude00 end"})");
    // Takes the title member up to the start of status, so the expected text ends with the
    // separating comma.
    const size_t title = record.find(R"("title")");
    EXPECT_EQ(R"("title":"\u0001\b\t\n\f\r\"\\/\u001F\u0000)"
              "\x7F \xC3\xA9\xF0\x9F\x98\x80"
              R"( end",)",
              record.substr(title, record.find(R"("status")") - title));
}

TEST(FlattenedTask, RecordOfDefaults)
{
    // Any task that is not an object gives the defaults record, and so does an object whose keys
    // differ only in case, because keys are matched exactly.
    for (const char *task : {R"("a string")", "null", "{}", "42", "[1,2]", R"({"ID":"x","Status":"finished"})"}) {
        SCOPED_TRACE(task);
        EXPECT_EQ(defaults_record, flattened(task));
    }
    json_document::AllocatorType alloc;
    json_text out;
    json_writer writer(out);
    // A null task pointer is accepted and also gives the defaults.
    build_flattened_task_val(alloc, nullptr).Accept(writer);
    // STREQ reads the buffer up to its terminating NUL, unlike the size-based comparisons in
    // flattened().
    EXPECT_STREQ(defaults_record, out.GetString());
}

// ---- the status filter -----------------------------------------------------------

TEST(StatusFilter, Matches)
{
    const std::optional<std::string_view> none;
    struct filter_case { const char *filter; std::optional<std::string_view> status; bool taken; };
    // 251 commas plus "paused" is 257 characters. Only the first 255 are read, so the last word is
    // "paus".
    const std::string long_filter = std::string(251, ',') + "paused";  // cut after "paus"
    // Words are split on commas, semicolons, pipes and whitespace, and are compared whole and
    // without regard to case. A null filter, an empty filter, or a filter that is exactly "all" in
    // any case takes every status, including a missing one. Inside a list, or with a leading
    // space, "all" is an ordinary word. A status holding a NUL is compared over its full length.
    const filter_case cases[] = {
        {nullptr, "downloading", true},
        {nullptr, none, true},
        {"", none, true},
        {"all", "whatever", true},
        {"ALL", none, true},
        {"aLl", "", true},
        {"downloading,paused", "downloading", true},
        {"downloading,paused", "paused", true},
        {"downloading,paused", "finished", false},
        {"downloading,paused", none, false},
        {"DOWNLOADING; PAUSED", "paused", true},
        {"DOWNLOADING; PAUSED", "Downloading", true},
        {"downloading|paused", "paused", true},
        {"downloading paused", "paused", true},
        {"downloading,\tpaused", "paused", true},
        {"\vdownloading\r\n,paused\f", "downloading", true},
        {",,,", "downloading", false},
        {"   ", "", false},
        {",; |", "paused", false},
        {"all,paused", "paused", true},
        {"all,paused", "downloading", false},
        {" all", "downloading", false},
        {" all", "all", true},
        {"pause", "paused", false},
        {"paused", "pause", false},
        {"paused", std::string_view("paused\0x", 8), false},
        {long_filter.c_str(), "paus", true},
        {long_filter.c_str(), "paused", false},
        // A blank word is still a word: it takes only a status that is the empty string.
        {",\t,", "", true},
        {",\t,", none, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "filter \"" << (c.filter ? c.filter : "(null)") << "\" status \""
                                        << (c.status ? std::string(*c.status) : "(none)") << "\"");
        // A missing status is passed as an empty optional, which is different from an empty
        // string.
        EXPECT_EQ(c.taken, status_filter(c.filter).matches(c.status));
    }
}

// ---- listing ---------------------------------------------------------------------

TEST_F(TaskQueryTest, ListSendsItsRequestAndFiltersInStationOrder)
{
    log_in();
    // The list mixes a task with no status ("c") and a bare number (7). Neither can pass a named
    // filter.
    server.answer_json(tasks_answer(
        R"({"id":"a","status":"downloading"},{"id":"b","status":"finished"},{"id":"c"},7,)"
        R"({"id":"d","status":"PAUSED"},{"id":"e","status":"waiting"})"));
    // Matching ignores case but the record keeps the status as sent ("PAUSED"), and records stay
    // in the station's order.
    EXPECT_EQ("[" + plain_record("a", "downloading") + "," + plain_record("d", "PAUSED") + "]",
              ds_list_tasks_filtered("downloading, paused"));
    // A successful call leaves the last error empty.
    EXPECT_STREQ("", ds_last_error());
    EXPECT_EQ(list_line, last_request_line());
}

TEST_F(TaskQueryTest, UnfilteredListTakesEveryElement)
{
    log_in();
    // answer_always serves the same body to each of the calls below.
    server.answer_always(script_server::json_response(tasks_answer(
        R"({"id":"a","status":"paused"},{"id":"b"},"text",null,{})")));
    // Without filtering, every array element yields a record: the string, the null and the empty
    // object each become the defaults record.
    const std::string expected = "[" + plain_record("a", "paused") + "," + plain_record("b", "") + "," +
                                 defaults_record + "," + defaults_record + "," + defaults_record + "]";
    EXPECT_EQ(expected, ds_list_tasks());
    EXPECT_EQ(expected, ds_list_tasks_filtered(nullptr));
    EXPECT_EQ(expected, ds_list_tasks_filtered(""));
    EXPECT_EQ(expected, ds_list_tasks_filtered("all"));
    EXPECT_EQ(expected, ds_list_tasks_filtered("ALL"));
    // A named filter drops every element without a matching status, including the three default
    // records.
    EXPECT_EQ("[" + plain_record("a", "paused") + "]", ds_list_tasks_filtered("paused"));
    // A filter made only of separators matches nothing and gives an empty array, not an error.
    EXPECT_STREQ("[]", ds_list_tasks_filtered(",,,"));
    EXPECT_STREQ("", ds_last_error());
}

TEST_F(TaskQueryTest, ListWithoutUsableTasksIsEmpty)
{
    log_in();
    // Success with no usable tasks array is not a failure: the result is "[]" and the last error
    // is empty, including when tasks or data has the wrong type.
    const answer_case<const char *> cases[] = {
        {"no data", R"({"success":true})", "[]", ""},
        {"empty data", R"({"success":true,"data":{}})", "[]", ""},
        {"no tasks", R"({"success":true,"data":{"total":0}})", "[]", ""},
        {"empty tasks", R"({"success":true,"data":{"tasks":[]}})", "[]", ""},
        {"tasks an object", R"({"success":true,"data":{"tasks":{"id":"a"}}})", "[]", ""},
        {"data an array", R"({"success":true,"data":[{"tasks":[{}]}]})", "[]", ""},
    };
    expect_answers(cases, ds_list_tasks);
}

TEST_F(TaskQueryTest, ListFailures)
{
    // A failed call returns "[]" with a message. success must be the literal true, so 1 counts as
    // a refusal with code 0. A null body stands for no answer and gives the HTTP failure message.
    const answer_case<const char *> cases[] = {
        {"no answer", nullptr, "[]", "HTTP list request failed: Empty response from server"},
        {"not JSON", "<html>", "[]", "Failed to parse list JSON: <html>"},
        {"empty body", "", "[]", "Failed to parse list JSON: empty"},
        {"station code", R"({"success":false,"error":{"code":105}})", "[]",
         "List tasks failed (code 105: The logged in session does not have permission)"},
        {"no code", R"({"success":false})", "[]", "List tasks failed (code 0: Synology error)"},
        {"success not true", R"({"success":1,"data":{"tasks":[{}]}})", "[]",
         "List tasks failed (code 0: Synology error)"},
    };
    log_in();
    server.answer_json(tasks_answer(R"({"id":"kept","status":"paused"})"));
    // previous points to the text this thread got from a successful call. The check run after each
    // failing case reads through it again.
    const char *previous = ds_list_tasks();
    const std::string kept = "[" + plain_record("kept", "paused") + "]";
    // ASSERT stops here, because the later checks mean nothing unless the kept list was produced.
    ASSERT_EQ(kept, previous);
    // A failure leaves the thread's last result alone.
    expect_answers(cases, [] { return ds_list_tasks_filtered("paused"); }, [&] { EXPECT_EQ(kept, previous); });
}

// The answer is read as it is parsed: stations send data before success, and
// only the root's first member of a name counts.
TEST_F(TaskQueryTest, ListEnvelopeInAnyOrder)
{
    const std::string a = "[" + plain_record("a", "paused") + "]";
    struct envelope_case { const char *name; std::string body, result; const char *error; };
    // The answer is read in a single pass, so success may come after data, and records already
    // built are discarded on a refusal. 4294967401 is 2^32 + 105, and its low 32 bits give code
    // 105. A code sent as text reads as code 0. success inside data or another member does not
    // count. A whole or partial byte order mark is skipped.
    const envelope_case cases[] = {
        {"data before success", R"({"data":{"tasks":[{"id":"a","status":"paused"}],"total":1},"success":true})", a, ""},
        {"refused after data",
         R"({"data":{"tasks":[{"id":"a","status":"paused"}]},"success":false,"error":{"code":105}})", "[]",
         "List tasks failed (code 105: The logged in session does not have permission)"},
        {"error before data", R"({"error":{"code":119},"data":{"tasks":[{}]},"success":false})", "[]",
         "List tasks failed (code 119: Invalid SID)"},
        {"first code wins", R"({"success":false,"error":{"code":119,"code":105},"error":{"code":408}})", "[]",
         "List tasks failed (code 119: Invalid SID)"},
        {"code as text", R"({"success":false,"error":{"code":"105","code":105}})", "[]",
         "List tasks failed (code 0: Synology error)"},
        {"error no object", R"({"success":false,"error":[{"code":105}],"error":{"code":105}})", "[]",
         "List tasks failed (code 0: Synology error)"},
        {"code's low 32 bits", R"({"success":false,"error":{"code":4294967401}})", "[]",
         "List tasks failed (code 105: The logged in session does not have permission)"},
        {"first success wins", R"({"success":true,"success":false,"data":{"tasks":[{"id":"a","status":"paused"}]}})",
         a, ""},
        {"first success refuses", R"({"data":{"tasks":[{}]},"success":false,"success":true})", "[]",
         "List tasks failed (code 0: Synology error)"},
        {"first data wins",
         R"({"data":{"tasks":[{"id":"a","status":"paused"}]},"data":{"tasks":[{"id":"b"}]},"success":true})", a, ""},
        {"first data no object", R"({"data":[{"tasks":[{}]}],"data":{"tasks":[{}]},"success":true})", "[]", ""},
        {"first tasks no array", R"({"data":{"tasks":{"id":"b"},"tasks":[{"id":"b"}]},"success":true})", "[]", ""},
        {"names inside a task are the task's",
         R"({"data":{"tasks":[{"id":"a","status":"paused","success":false,"data":{"tasks":[1]},"error":{"code":1}}]},)"
         R"("success":true})",
         a, ""},
        {"success only at the root", R"({"data":{"tasks":[{}],"success":true},"x":{"success":true}})", "[]",
         "List tasks failed (code 0: Synology error)"},
        {"byte order mark", "\xEF\xBB\xBF" R"({"data":{"tasks":[{"id":"a","status":"paused"}]},"success":true})", a, ""},
        {"part of a byte order mark", "\xBF" R"({"data":{"tasks":[{"id":"a","status":"paused"}]},"success":true})", a,
         ""},
    };
    log_in();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        server.answer_json(c.body);
        // One filter for all the cases, so task "b", which has no status, can never show up in a
        // result.
        EXPECT_EQ(c.result, ds_list_tasks_filtered("paused,downloading"));
        EXPECT_STREQ(c.error, ds_last_error());
    }
}

// Records are written before the rest of the answer is read; a fault later
// in the body, or a refusal, still decides the call.
TEST_F(TaskQueryTest, ListFailsOnWhatFollowsItsTasks)
{
    // The envelope is left open after its tasks, so each case decides what follows them.
    const std::string tasks = R"({"data":{"tasks":[{"id":"a","status":"paused"}]})";
    struct late_case { const char *name; std::string body; const char *error; };
    // Cases with a null error expect the parse failure message quoting the whole body. 1e400
    // overflows a double, so it counts as a parse fault.
    const late_case cases[] = {
        {"trailing text", tasks + R"(,"success":true} x)", nullptr},
        {"second value", tasks + R"(,"success":true}{})", nullptr},
        {"number too large", tasks + R"(,"success":true,"total":1e400})", nullptr},
        {"lone surrogate in a key", tasks + R"(,"success":true,"\udc00":1})", nullptr},
        {"UTF-8 outside a string", tasks + ",\"success\":true,\"note\":\xC3\xA9}", nullptr},
        {"cut short", tasks + R"(,"success":true)", nullptr},
        {"refusal", tasks + R"(,"success":false,"error":{"code":105}})",
         "List tasks failed (code 105: The logged in session does not have permission)"},
    };
    log_in();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        server.answer_json(c.body);
        // Records for task "a" were already built, yet any fault or refusal later in the body
        // still gives "[]".
        EXPECT_STREQ("[]", ds_list_tasks());
        EXPECT_EQ(c.error ? c.error : "Failed to parse list JSON: " + c.body, ds_last_error());
    }
}

// A task whose texts are no UTF-8 (a torrent's name in another encoding)
// is listed and looked up like any other, each bad sequence read as U+FFFD.
TEST_F(TaskQueryTest, TextsThatAreNotUtf8ReadAsReplacementCharacters)
{
    const std::string fffd = "\xEF\xBF\xBD";
    // Builds the expected record of a bt task with only the texts that vary.
    auto record = [](const std::string &id, const std::string &title, const std::string &status,
                     const std::string &destination, const std::string &uri) {
        return R"({"id":")" + id + R"(","title":")" + title + R"(","status":")" + status +
               R"(","type":"bt","size_total":0,"size_downloaded":0,"size_uploaded":0,)"
               R"("speed_download":0,"speed_upload":0,"destination":")" + destination +
               R"(","username":"","create_time":0,"started_time":0,"completed_time":0,"progress":0.0,)"
               R"("eta_seconds":-1,"seed_ratio":0.0,"error_detail":"","uri":")" + uri +
               R"(","connected_peers":0,"connected_seeders":0,"connected_leechers":0,"total_peers":0})";
    };
    // Invalid bytes: a lone E9 or E8, a truncated E2 82 before the dot, the overlong C0 AF, and a
    // truncated F0 9F 98 at the end of the uri. The status of task two also holds a stray E9.
    const std::string answer = tasks_answer(
        "{\"id\":\"dbid_1\",\"title\":\"Caf\xE9 cr\xE8me \xE2\x82.iso\",\"status\":\"paused\",\"type\":\"bt\","
        "\"additional\":{\"detail\":{\"destination\":\"vid\xC3\xA9os/\xC0\xAF\",\"uri\":\"magnet:?dn=\xF0\x9F\x98\"}}},"
        "{\"id\":\"dbid_2\",\"title\":\"\\\"quoted\\\" \xFF\\n\",\"status\":\"paus\xE9\",\"type\":\"bt\"},"
        "{\"id\":\"dbid_3\",\"title\":\"plain\",\"status\":\"paused\",\"type\":\"bt\"}");
    // The expected output shows each truncated sequence as one U+FFFD and the overlong pair as
    // two, while the valid C3 A9 is kept.
    const std::string first = record("dbid_1", "Caf" + fffd + " cr" + fffd + "me " + fffd + ".iso", "paused",
                                     "vid\xC3\xA9os/" + fffd + fffd, "magnet:?dn=" + fffd);
    const std::string second = record("dbid_2", "\\\"quoted\\\" " + fffd + "\\n", "paus" + fffd, "", "");
    const std::string third = record("dbid_3", "plain", "paused", "", "");
    log_in();
    // The same answer is served to the two list calls and the lookup below.
    server.answer_always(script_server::json_response(answer));
    EXPECT_EQ("[" + first + "," + second + "," + third + "]", ds_list_tasks());
    EXPECT_STREQ("", ds_last_error());
    // The filter compares the status as it reads.
    EXPECT_EQ("[" + first + "," + third + "]", ds_list_tasks_filtered("paused"));
    // A filter containing U+FFFD matches the status of task two after its bad byte has been
    // replaced.
    EXPECT_EQ("[" + second + "]", ds_list_tasks_filtered(("paus" + fffd).c_str()));
    // The lookup returns the first task, written with the same replacements.
    EXPECT_EQ(first, ds_get_task("dbid_1"));
    EXPECT_STREQ("", ds_last_error());
}

// Bytes that are no UTF-8 are taken inside strings alone; what the strict
// parse refuses otherwise it still refuses, and the message quoting the
// body is UTF-8 too.
TEST_F(TaskQueryTest, AnswersStillRefusedWhateverTheirTexts)
{
    const std::string fffd = "\xEF\xBF\xBD";
    // The body opens a title string, and each case finishes it in a different invalid way.
    const std::string head = R"({"success":true,"data":{"tasks":[{"id":"a","title":")";
    struct refused_case { const char *name; std::string body, quoted; };
    // The quoted body has invalid bytes outside strings shown as U+FFFD. With a NUL byte the quote
    // stops just before the NUL. A raw control byte inside a string is refused but quoted as it
    // is.
    const refused_case cases[] = {
        {"not UTF-8 outside a string", head + "x\"}\xFF]}}", head + "x\"}" + fffd + "]}}"},
        {"not UTF-8 between members", head + "x\"}]}\xC3}", head + "x\"}]}" + fffd + "}"},
        {"lone low surrogate escape", head + "\\udcc5\"}]}}", head + "\\udcc5\"}]}}"},
        {"lone surrogate beside bytes no UTF-8", head + "\xFF\\udcc5\"}]}}", head + fffd + "\\udcc5\"}]}}"},
        {"NUL byte", head + std::string("a\0b\"}]}}", 8), head + "a"},
        {"raw control byte", head + "a\x01" "b\"}]}}", head + "a\x01" "b\"}]}}"},
    };
    log_in();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        server.answer_json(c.body);
        EXPECT_STREQ("[]", ds_list_tasks());
        EXPECT_EQ("Failed to parse list JSON: " + c.quoted, ds_last_error());
        // The body is served again for the lookup, which must refuse it in the same way.
        server.answer_json(c.body);
        // A failed lookup returns "{}" rather than "[]".
        EXPECT_STREQ("{}", ds_get_task("a"));
        EXPECT_EQ("Failed to parse get task JSON: " + c.quoted, ds_last_error());
    }
}

TEST_F(TaskQueryTest, LargeListIsHandedOverWhole)
{
    log_in();
    // 300-character titles over 2000 tasks make the output text large.
    const std::string title(300, 't');
    std::string tasks, expected = "[";
    for (int i = 0; i < 2000; ++i) {
        std::string id = "dbid_" + std::to_string(i);
        tasks += std::string(i ? "," : "") + R"({"id":")" + id + R"(","title":")" + title + R"(","status":"paused"})";
        expected += std::string(i ? "," : "") + R"({"id":")" + id + R"(","title":")" + title +
                    R"(","status":"paused","type":"","size_total":0,"size_downloaded":0,)"
                    R"("size_uploaded":0,"speed_download":0,"speed_upload":0,"destination":"",)"
                    R"("username":"","create_time":0,"started_time":0,"completed_time":0,)"
                    R"("progress":0.0,"eta_seconds":-1,"seed_ratio":0.0,"error_detail":"","uri":"",)"
                    R"("connected_peers":0,"connected_seeders":0,"connected_leechers":0,"total_peers":0})";
    }
    expected += "]";
    // Confirms the expected text really is over 512 KiB, so the test covers an output of that
    // size.
    ASSERT_GT(expected.size(), 512u * 1024);
    server.answer_json(tasks_answer(tasks));
    EXPECT_EQ(expected, ds_list_tasks());
    EXPECT_STREQ("", ds_last_error());
}

TEST_F(TaskQueryTest, MillionEmptyTasksFailAsTooLarge)
{
    log_in();
    std::string tasks = "{}";
    // About three bytes for each "{}," element, so the body is built without repeated growth.
    tasks.reserve(3'000'000);
    for (int i = 1; i < 1'000'000; ++i) tasks += ",{}";
    server.answer_json(tasks_answer(tasks));
    // A million default records go over the 64 MiB result limit, so the call returns "[]" with the
    // too-large message.
    EXPECT_STREQ("[]", ds_list_tasks());
    EXPECT_STREQ("Result too large (over 64 MiB)", ds_last_error());
    // Records are written as they are built and the writing stops at the
    // limit; the whole list would take over 400 MiB of text alone.
    if (peak_memory_tells) {
        // Checks that the records were not all held in memory at once.
        EXPECT_LT(peak_memory_mib(), 256);
    }
}

// Writing stops at the limit but reading goes on: a refusal or a fault after
// the tasks still decides the call.
TEST_F(TaskQueryTest, TooLargeListThenRefusalOrFault)
{
    log_in();
    std::string tasks = "{}";
    // Two hundred thousand default records go over 64 MiB, so writing stops partway through the
    // tasks.
    for (int i = 1; i < 200'000; ++i) tasks += ",{}";  // records of over 80 MiB
    const std::string data = R"({"data":{"tasks":[)" + tasks + "]}";
    server.answer_json(data + R"(,"success":false,"error":{"code":105}})");
    EXPECT_STREQ("[]", ds_list_tasks());
    // A refusal after the cut-off takes the place of the too-large message.
    EXPECT_STREQ("List tasks failed (code 105: The logged in session does not have permission)", ds_last_error());
    server.answer_json(data + R"(,"success":true} x)");
    // Trailing text after the envelope turns the call into a parse failure. The prefix of that
    // message is 27 characters, so 1023 - 27 = 996 characters of the body are quoted.
    EXPECT_STREQ("[]", ds_list_tasks());
    // The message quotes the body as far as the 1023 characters of a message go.
    EXPECT_EQ("Failed to parse list JSON: " + data.substr(0, 1023 - 27), ds_last_error());
}

TEST_F(TaskQueryTest, DeepNestingDoesNotCrash)
{
    log_in();
    // An array nested a million levels deep, used both as a task element and as the value of
    // additional.
    const std::string deep = deep_array(1'000'000);
    server.answer_json(tasks_answer(deep + R"(,{"id":"a","status":"paused","additional":)" + deep + "}"));
    // The nested array is no object, so it becomes the defaults record. As additional it is
    // skipped, and task "a" keeps its top-level values.
    EXPECT_EQ("[" + std::string(defaults_record) + "," + plain_record("a", "paused") + "]", ds_list_tasks());
    server.answer_json(tasks_answer(deep));
    // For a lookup, the first task is the deep array, so the answer is the defaults record with no
    // error.
    EXPECT_STREQ(defaults_record, ds_get_task("a"));
    EXPECT_STREQ("", ds_last_error());

    // Objects nested deep, inside a task's detail and in a member before data.
    std::string deep_object;
    // A hundred thousand nested objects, ended with 1 and the matching closing braces.
    for (int i = 0; i < 100'000; ++i) deep_object += R"({"a":)";
    deep_object += "1" + std::string(100'000, '}');
    // The deep object appears in a root member read before data and as the detail block, and it is
    // served to both calls.
    server.answer_always(script_server::json_response(
        R"({"x":)" + deep_object + R"(,"data":{"tasks":[{"id":"a","status":"paused","additional":{"detail":)" +
        deep_object + R"(}}]},"success":true})"));
    EXPECT_EQ("[" + plain_record("a", "paused") + "]", ds_list_tasks());
    EXPECT_EQ(plain_record("a", "paused"), ds_get_task("a"));
    EXPECT_STREQ("", ds_last_error());
}

// ---- lookup ------------------------------------------------------------------------

TEST_F(TaskQueryTest, GetTaskEncodesTheIdAndTakesTheFirstTask)
{
    log_in();
    // The lookup returns the first task even though its id differs from the one requested.
    server.answer_json(tasks_answer(R"({"id":"other","status":"waiting"},{"id":"a b&c","status":"paused"})"));
    EXPECT_EQ(plain_record("other", "waiting"), ds_get_task("a b&c"));
    EXPECT_STREQ("", ds_last_error());
    // The id is percent-encoded into the getinfo request: a space becomes %20 and & becomes %26.
    EXPECT_EQ(get_line("/webapi/DownloadStation/task.cgi?api=SYNO.DownloadStation.Task&version=1"
                       "&method=getinfo&id=a%20b%26c&additional=detail,transfer&_sid=SID"),
              last_request_line());
}

TEST_F(TaskQueryTest, GetTaskReadsTheFirstTaskWhereverSuccessStands)
{
    log_in();
    // success may follow data, and only the first task is returned.
    server.answer_json(R"({"data":{"tasks":[{"id":"a","status":"paused"},{"id":"b"}]},"success":true})");
    EXPECT_EQ(plain_record("a", "paused"), ds_get_task("a"));
    EXPECT_STREQ("", ds_last_error());
    // A refusal after data returns "{}" with the not-found message that carries code 404.
    server.answer_json(R"({"data":{"tasks":[{"id":"a","status":"paused"}]},"success":false,"error":{"code":404}})");
    EXPECT_STREQ("{}", ds_get_task("a"));
    EXPECT_STREQ("Task a not found (code 404: Invalid task id)", ds_last_error());
    // The first data has an empty tasks array, so the lookup reports not found even though a later
    // data holds a task.
    server.answer_json(R"({"data":{"tasks":[]},"data":{"tasks":[{"id":"a"}]},"success":true})");
    EXPECT_STREQ("{}", ds_get_task("a"));
    EXPECT_STREQ("Task a not found in tasks array", ds_last_error());
    // Trailing text makes the lookup a parse failure that quotes the whole body.
    server.answer_json(R"({"data":{"tasks":[{"id":"a"}]},"success":true} x)");
    EXPECT_STREQ("{}", ds_get_task("a"));
    EXPECT_STREQ(R"(Failed to parse get task JSON: {"data":{"tasks":[{"id":"a"}]},"success":true} x)", ds_last_error());
}

TEST_F(TaskQueryTest, GetTaskFailures)
{
    // Messages quote the id as it was given, "a b&c%d", not in its encoded form. An error object
    // without a code reads as code 0.
    const answer_case<const char *> cases[] = {
        {"no answer", nullptr, "{}", "HTTP get task request failed: Empty response from server"},
        {"not JSON", "<html>", "{}", "Failed to parse get task JSON: <html>"},
        {"empty body", "", "{}", "Failed to parse get task JSON: empty"},
        {"station code", R"({"success":false,"error":{"code":404}})", "{}",
         "Task a b&c%d not found (code 404: Invalid task id)"},
        {"no code", R"({"success":false,"error":{}})", "{}", "Task a b&c%d not found (code 0: Synology error)"},
        {"no data", R"({"success":true})", "{}", "Task a b&c%d not found in tasks array"},
        {"no tasks", R"({"success":true,"data":{"total":1}})", "{}", "Task a b&c%d not found in tasks array"},
        {"empty tasks", R"({"success":true,"data":{"tasks":[]}})", "{}", "Task a b&c%d not found in tasks array"},
        {"tasks not an array", R"({"success":true,"data":{"tasks":{"id":"a"}}})", "{}",
         "Task a b&c%d not found in tasks array"},
    };
    log_in();
    server.answer_json(tasks_answer(R"({"id":"kept","status":"paused"})"));
    // previous is the text returned by a successful lookup, and the check after each failing case
    // expects it unchanged.
    const char *previous = ds_get_task("kept");
    const std::string kept = plain_record("kept", "paused");
    ASSERT_EQ(kept, previous);
    expect_answers(cases, [] { return ds_get_task("a b&c%d"); }, [&] { EXPECT_EQ(kept, previous); });
}

TEST_F(TaskQueryTest, GetTaskNeedsAnId)
{
    log_in();
    // A null id and an empty id each give "{}" and the message "Task ID cannot be empty".
    const unsent_case cases[] = {
        {"null", [] { return ds_get_task(nullptr); }, "{}", "Task ID cannot be empty"},
        {"empty", [] { return ds_get_task(""); }, "{}", "Task ID cannot be empty"},
    };
    expect_unsent(cases);
}
