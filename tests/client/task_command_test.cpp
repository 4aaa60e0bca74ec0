/*
 * Checks the task commands of the client library against the scripted local server: pausing,
 * resuming and deleting by id, bulk actions that list tasks and then act on the ids they select,
 * adding by URL singly or in batches, and uploading torrent files on two upload routes. Each test
 * logs in, queues the server's answers in the order the calls will consume them, makes one `ds_`
 * call, then compares the return value, `ds_last_error` and the exact request lines or bodies the
 * server recorded. `TaskCommandTest` gives each test a fresh temporary folder for torrent files
 * and removes it before the base fixture's teardown. Counting connections shows that refused input
 * sends nothing and that a chain of requests stopped where it should.
 */
#include "synology_ds.h"
#include "synology.h"
#include "client_fixture.h"
#include "test_host.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// The path and fixed query shared by every `task.cgi` GET built below.
const char task_cgi[] = "/webapi/DownloadStation/task.cgi?api=SYNO.DownloadStation.Task&version=1";
// The listing that every bulk call sends before acting.
const char list_line[] =
    "GET /webapi/DownloadStation/task.cgi?api=SYNO.DownloadStation.Task&version=1&method=list&_sid=SID HTTP/1.1";
const char ok_answer[] = R"({"success":true})";

// Adds a per-test folder for torrent files, plus helpers that pull the file name and destination
// out of the last multipart upload.
class TaskCommandTest : public client_test {
protected:
    fs::path dir;

    void SetUp() override
    {
        // The folder is made unique under the test framework's temporary folder, so tests never
        // share files.
        dir = make_unique_dir(::testing::TempDir(), "task_command_");
    }

    void TearDown() override
    {
        // The `error_code` overload keeps a failed removal from throwing during teardown; the base
        // teardown still runs afterwards.
        std::error_code ignored;
        fs::remove_all(dir, ignored);
        client_test::TearDown();
    }

    // Writes content in binary mode, so NUL bytes and CR LF reach the file unchanged, and returns
    // the full path as text.
    std::string write_file(const std::string &name, const std::string &content) const
    {
        fs::path path = dir / name;
        fs::create_directories(path.parent_path());  // on Windows a backslash separates folders too
        // The temporary stream is flushed and closed at the end of this statement, so the file is
        // complete before its path is used.
        std::ofstream(path, std::ios::binary).write(content.data(), static_cast<std::streamsize>(content.size()));
        return path.string();
    }

    // The exact Host header the client must send: loopback address and the server's port.
    std::string host_line() const { return "Host: 127.0.0.1:" + std::to_string(server.port()) + "\r\n"; }

    // The value of "filename" in the last upload's file part.
    std::string sent_file_name() const
    {
        std::string body = last_request_body();
        size_t from = body.find("filename=\"");
        if (from == std::string::npos) return "<none>";
        // Skips the 10 characters of `filename="`.
        from += 10;
        // The value ends at a quote followed by CRLF, so a quote inside the name does not end it
        // early.
        return body.substr(from, body.find("\"\r\n", from) - from);
    }

    // The value of the last upload's destination part.
    std::string sent_destination() const
    {
        std::string body = last_request_body();
        const std::string part = "name=\"destination\"\r\n\r\n";
        size_t from = body.find(part);
        if (from == std::string::npos) return "<none>";
        from += part.size();
        // The value runs to the CRLF that ends the part.
        return body.substr(from, body.find("\r\n", from) - from);
    }

    // A destination as given by the caller, paired with what should appear in the request for it.
    struct destination_case {
        const char *given;
        std::string sent;  // what the request carries for it
    };

    // Adds once with each destination, the station accepting every one, and
    // reads with sent what the request carried.
    void expect_destinations(const std::vector<destination_case> &cases, const std::function<int(const char *)> &add,
                             const std::function<std::string()> &sent)
    {
        for (const auto &c : cases) {
            SCOPED_TRACE(c.given ? c.given : "null");
            server.answer_json(ok_answer);
            // Every destination here must be accepted and sent; refusals are tested separately
            // with `expect_unsent`.
            EXPECT_EQ(0, add(c.given));
            EXPECT_STREQ("", ds_last_error());
            EXPECT_EQ(c.sent, sent());
        }
    }
};

// ---- actions by id ---------------------------------------------------------------

TEST_F(TaskCommandTest, ActionRequestLines)
{
    log_in();
    struct line_case {
        const char *name;
        std::function<int()> call;
        const char *path;
    };
    // Commas between ids are sent encoded as `%2C`, and spaces, `&` and `=` are encoded too. Any
    // nonzero force value, negative included, gives `force_complete=true`.
    const line_case cases[] = {
        {"pause two ids", [] { return ds_pause("A,B"); },
         "/webapi/DownloadStation/task.cgi?api=SYNO.DownloadStation.Task&version=1&method=pause&id=A%2CB&_sid=SID"},
        {"resume encodes the ids", [] { return ds_resume("dbid_1 &x=y"); },
         "/webapi/DownloadStation/task.cgi?api=SYNO.DownloadStation.Task&version=1&method=resume&id=dbid_1%20%26x%3Dy&_sid=SID"},
        {"delete without force", [] { return ds_delete("A,B", 0); },
         "/webapi/DownloadStation/task.cgi?api=SYNO.DownloadStation.Task&version=1&method=delete&id=A%2CB&force_complete=false&_sid=SID"},
        {"delete with force", [] { return ds_delete("A", -7); },
         "/webapi/DownloadStation/task.cgi?api=SYNO.DownloadStation.Task&version=1&method=delete&id=A&force_complete=true&_sid=SID"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        server.answer_json(ok_answer);
        EXPECT_EQ(0, c.call());
        EXPECT_STREQ("", ds_last_error());
        // `get_line` turns a path into the expected request line, which is compared with the
        // recorded first line.
        EXPECT_EQ(get_line(c.path), last_request_line());
    }
}

TEST_F(TaskCommandTest, ActionCarriesTheSessionCookie)
{
    // Compares the whole request: header order, `Connection: close`, and no body after the blank
    // line.
    log_in(true);
    server.answer_json(ok_answer);
    EXPECT_EQ(0, ds_pause("A"));
    EXPECT_STREQ("", ds_last_error());
    EXPECT_EQ("GET /webapi/DownloadStation/task.cgi?api=SYNO.DownloadStation.Task&version=1&method=pause&id=A&_sid=SID "
              "HTTP/1.1\r\n" +
                  host_line() +
                  "User-Agent: brellock-synology-downloadstation/1.0\r\nConnection: close\r\n"
                  "Cookie: id=SID; did=DID\r\n\r\n",
              server.last_request());
}

TEST_F(TaskCommandTest, EmptyIdsAreRefusedBeforeSending)
{
    log_in();
    // Null and empty id lists are refused with -1 by each of the three calls, and nothing is sent.
    const unsent_case cases[] = {
        {"pause", [] { return ds_pause(nullptr); }, -1, "Task IDs cannot be empty"},
        {"resume", [] { return ds_resume(""); }, -1, "Task IDs cannot be empty"},
        {"delete", [] { return ds_delete("", 1); }, -1, "Task IDs cannot be empty"},
    };
    expect_unsent(cases);
}

// Per-task results are read only when data is an array. The first entry with a nonzero integer
// error ends the scan, and its code is returned. An id that is not a string shows as nothing
// between the two spaces, and entries that are not objects are skipped. Errors that are not
// integers, `"405"` and `405.0`, count as none. A station code of 0, a missing error or a
// `success` that is not JSON true all give -1.
const answer_case<int> pause_answers[] = {
    {"success without data", R"({"success":true})", 0, ""},
    {"data an object", R"({"success":true,"data":{"id":"A","error":405}})", 0, ""},
    {"data an empty array", R"({"success":true,"data":[]})", 0, ""},
    {"every task fine", R"({"success":true,"data":[{"id":"A","error":0},{"id":"B"}]})", 0, ""},
    {"second task fails, third ignored",
     R"({"success":true,"data":[{"error":0,"id":"A"},{"error":405,"id":"B"},{"error":404,"id":"C"}]})", 405,
     "Task B pause failed (code 405: Invalid task action)"},
    {"failing task without id", R"({"success":true,"data":["x",{"error":405,"id":7}]})", 405,
     "Task  pause failed (code 405: Invalid task action)"},
    {"errors that are not integers", R"({"success":true,"data":[{"error":"405","id":"A"},{"error":405.0,"id":"B"}]})",
     0, ""},
    {"station code", R"({"success":false,"error":{"code":105}})", 105,
     "pause failed (code 105: The logged in session does not have permission)"},
    {"station code 0", R"({"success":false,"error":{"code":0}})", -1, "pause failed (code 0: Synology error)"},
    {"no error member", R"({"success":false})", -1, "pause failed (code 0: Synology error)"},
    {"success not a JSON true", R"({"success":"true","data":[]})", -1, "pause failed (code 0: Synology error)"},
    {"not JSON", "<html>", -1, "Failed to parse pause JSON response: <html>"},
    {"empty body", "", -1, "Failed to parse pause JSON response: empty"},
};

TEST_F(TaskCommandTest, ActionAnswers)
{
    log_in();
    // All of `pause_answers` go through one three-id pause; the transport case is checked through
    // resume so its message names resume.
    expect_answers(pause_answers, [] { return ds_pause("A,B,C"); });
    expect_answer(answer_case<int>{"resume transport", nullptr, -1, "HTTP resume failed: Empty response from server"},
                  [] { return ds_resume("A"); });
}

// ---- bulk actions ------------------------------------------------------------------

const char mixed_listing[] = R"({"success":true,"data":{"total":11,"tasks":[
    {"id":"a","status":"downloading"},
    {"id":"b","status":"PAUSED"},
    {"id":"c","status":"finished"},
    {"id":"d","status":"Error"},
    {"id":"e","status":"waiting"},
    {"id":"s1","status":"seeding"},
    {"id":"s2","status":"finishing"},
    {"id":"s3","status":"hash_checking"},
    {"id":"s4","status":"extracting"},
    {"id":"s5","status":"filehosting_waiting"},
    {"id":"p0","status":"paused\u0000x"},
    {"id":"i\u0000j","status":"downloading"},
    {"id":"f"},
    {"id":"g","status":5},
    {"status":"paused"},
    {"id":"","status":"paused"},
    {"id":7,"status":"finished"},
    "h"]}})";

TEST_F(TaskCommandTest, BulkActionsSelectByStatus)
{
    // Statuses match without regard to case, so `PAUSED` resumes and `Error` counts as error.
    // Delete-completed takes finished and error. Tasks with no id, an empty or non-string id, an
    // id holding NUL, a missing or non-string status, and the bare string entry are never
    // selected. The result is the number of ids acted on.
    log_in();
    struct bulk_case {
        const char *name;
        int (*call)();
        int result;
        const char *action_path;
    };
    const bulk_case cases[] = {
        // Every textual status but paused, finished and error is paused:
        // seeding and the station's passing states too. A status holding a
        // NUL byte is not "paused", whatever comes before it.
        {"pause all", ds_pause_all, 8,
         "/webapi/DownloadStation/task.cgi?api=SYNO.DownloadStation.Task&version=1&method=pause"
         "&id=a%2Ce%2Cs1%2Cs2%2Cs3%2Cs4%2Cs5%2Cp0&_sid=SID"},
        {"resume all", ds_resume_all, 1,
         "/webapi/DownloadStation/task.cgi?api=SYNO.DownloadStation.Task&version=1&method=resume&id=b&_sid=SID"},
        {"delete completed", ds_delete_completed, 2,
         "/webapi/DownloadStation/task.cgi?api=SYNO.DownloadStation.Task&version=1&method=delete&id=c%2Cd"
         "&force_complete=false&_sid=SID"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        server.clear_requests();
        // Two answers, consumed in order: the listing, then the single action request.
        server.answer_json(mixed_listing);
        server.answer_json(ok_answer);
        EXPECT_EQ(c.result, c.call());
        EXPECT_STREQ("", ds_last_error());
        std::vector<std::string> sent = server.requests();
        // Exactly two requests: the list and one action carrying every selected id.
        ASSERT_EQ(2u, sent.size());
        EXPECT_EQ(list_line, sent[0].substr(0, sent[0].find("\r\n")));
        EXPECT_EQ(get_line(c.action_path), sent[1].substr(0, sent[1].find("\r\n")));
    }
}

// A station that restarted or let the session expire refuses the listing:
// the bulk call fails as the list call does, and acts on nothing, even
// when the refusal carries tasks.
TEST_F(TaskCommandTest, BulkCallsFailWhenTheListingIsRefused)
{
    // A refused listing returns its station code (106, 105), or -1 without one, with "List tasks"
    // wording.
    log_in();
    struct bulk_call { const char *name; int (*call)(); };
    const bulk_call calls[] = {
        {"pause all", ds_pause_all}, {"resume all", ds_resume_all}, {"delete completed", ds_delete_completed}};
    const answer_case<int> refusals[] = {
        {"session timeout", R"({"success":false,"error":{"code":106}})", 106,
         "List tasks failed (code 106: Session timeout)"},
        {"restarted station", R"({"success":false,"error":{"code":105}})", 105,
         "List tasks failed (code 105: The logged in session does not have permission)"},
        {"no code, tasks beside", R"({"success":false,"data":{"tasks":[{"id":"x","status":"paused"},)"
                                  R"({"id":"y","status":"finished"},{"id":"z","status":"waiting"}]}})",
         -1, "List tasks failed (code 0: Synology error)"},
    };
    for (const bulk_call &c : calls) {
        SCOPED_TRACE(c.name);
        expect_answers(refusals, [&] {
            server.clear_requests();
            return c.call();
        }, [this] { EXPECT_EQ(1u, server.connection_count()); });
    }
}

// Only an array under `data.tasks` is read for tasks; any other shape selects nothing. Nothing
// selected returns 0 with no message, and no action request is sent.
TEST_F(TaskCommandTest, BulkWithNothingSelectedSendsOnlyTheListing)
{
    log_in();
    const answer_case<int> listings[] = {
        {"none paused", R"({"success":true,"data":{"tasks":[{"id":"a","status":"downloading"}]}})", 0, ""},
        {"data an array", R"({"success":true,"data":[{"id":"p","status":"paused"}]})", 0, ""},
        {"tasks an object", R"({"success":true,"data":{"tasks":{"id":"p","status":"paused"}}})", 0, ""},
        {"no tasks", R"({"success":true,"data":{"tasks":[]}})", 0, ""},
        {"no data", R"({"success":true})", 0, ""},
    };
    // Clearing inside the call lambda makes the connection check after each case count that case
    // alone.
    const auto resume_all = [this] {
        server.clear_requests();
        return ds_resume_all();
    };
    expect_answers(listings, resume_all, [this] { EXPECT_EQ(1u, server.connection_count()); });
}

// Once the listing has succeeded, every failure of the action request returns -1, even where the
// station gave a code. The message still carries the code, or the per-task refusal.
TEST_F(TaskCommandTest, BulkFailures)
{
    log_in();
    struct failure_case {
        const char *name, *listing, *action;
        const char *error;
        size_t requests;
    };
    const failure_case cases[] = {
        {"listing not JSON", "<html>", nullptr, "Failed to parse list JSON: <html>", 1},
        {"listing empty", "", nullptr, "Failed to parse list JSON: empty", 1},
        {"listing an array", "[1,2]", nullptr, "List tasks failed (code 0: Synology error)", 1},
        {"action refused", R"({"success":true,"data":{"tasks":[{"id":"a","status":"error"}]}})",
         R"({"success":false,"error":{"code":105}})",
         "delete failed (code 105: The logged in session does not have permission)", 2},
        {"action with a failing task", R"({"success":true,"data":{"tasks":[{"id":"a","status":"finished"}]}})",
         R"({"success":true,"data":[{"id":"a","error":404}]})", "Task a delete failed (code 404: Invalid task id)", 2},
        {"action not JSON", R"({"success":true,"data":{"tasks":[{"id":"a","status":"finished"}]}})", "oops",
         "Failed to parse delete JSON response: oops", 2},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        server.clear_requests();
        server.answer_json(c.listing);
        if (c.action) server.answer_json(c.action);
        EXPECT_EQ(-1, ds_delete_completed());
        EXPECT_STREQ(c.error, ds_last_error());
        EXPECT_EQ(c.requests, server.connection_count());
    }
    // A transport failure of the listing is reported under the list request's wording.
    server.close_without_answer();
    EXPECT_EQ(-1, ds_pause_all());
    EXPECT_STREQ("HTTP list request failed: Empty response from server", ds_last_error());
}

// A listing of count tasks named task_000000000000001 and on (20 characters each).
std::vector<std::string> numbered_ids(int count)
{
    // `%015d` pads the number to 15 digits; with `task_` each id is 20 characters, for counts
    // below 10^15.
    std::vector<std::string> ids;
    for (int i = 1; i <= count; ++i) {
        char id[32];
        std::snprintf(id, sizeof id, "task_%015d", i);
        ids.push_back(id);
    }
    return ids;
}

std::string listing_of(const std::vector<std::string> &ids, const char *status)
{
    // Every task gets the same status; a comma goes before each entry but the first.
    std::string json = R"({"success":true,"data":{"tasks":[)";
    for (size_t i = 0; i < ids.size(); ++i)
        json += (i ? "," : "") + std::string(R"({"id":")") + ids[i] + R"(","status":")" + status + R"("})";
    return json + "]}}";
}

// The ids named by each action request, in order; empty when a request has another shape.
std::vector<std::vector<std::string>> ids_per_request(const std::vector<std::string> &requests, const std::string &method)
{
    // Only lines of exactly the form head + ids + tail are split. Anything else, such as a delete
    // line with `force_complete`, yields an empty group.
    const std::string head = "GET " + std::string(task_cgi) + "&method=" + method + "&id=";
    const std::string tail = "&_sid=SID HTTP/1.1";
    std::vector<std::vector<std::string>> named;
    for (const std::string &request : requests) {
        std::string line = request.substr(0, request.find("\r\n"));
        std::vector<std::string> ids;
        // `rfind` at position 0 tests the prefix, and the length check requires at least one
        // character of ids between head and tail.
        if (line.rfind(head, 0) == 0 && line.size() > head.size() + tail.size() &&
            line.compare(line.size() - tail.size(), tail.size(), tail) == 0) {
            std::string list = line.substr(head.size(), line.size() - head.size() - tail.size());
            // Splits on the encoded comma. The last piece is taken when `find` returns `npos`,
            // since `substr` then runs to the end.
            for (size_t from = 0;;) {
                size_t comma = list.find("%2C", from);
                ids.push_back(list.substr(from, comma - from));
                if (comma == std::string::npos) break;
                from = comma + 3;
            }
        }
        named.push_back(ids);
    }
    return named;
}

// 2000 ids of 20 characters need six pause requests: five of 351 ids and one of 245, 1755 + 245 =
// 2000. The return value counts every id sent.
TEST_F(TaskCommandTest, BulkSplitsLongIdListsAndSendsEveryId)
{
    log_in();
    const std::vector<std::string> ids = numbered_ids(2000);
    server.answer_json(listing_of(ids, "downloading"));
    // `answer_always` serves any number of action requests with the same success answer.
    server.answer_always(script_server::json_response(ok_answer));
    EXPECT_EQ(2000, ds_pause_all());
    EXPECT_STREQ("", ds_last_error());

    std::vector<std::string> sent = server.requests();
    ASSERT_EQ(7u, sent.size());  // the listing and six actions
    // Drops the listing, leaving only the action requests.
    sent.erase(sent.begin());
    std::vector<std::string> named;
    std::vector<size_t> group_sizes;
    for (const auto &group : ids_per_request(sent, "pause")) {
        group_sizes.push_back(group.size());
        named.insert(named.end(), group.begin(), group.end());
    }
    EXPECT_EQ(ids, named);  // each id once, in the station's order
    // 351 ids of 20 characters and their separators fill a request line to
    // 8183 bytes; one more would pass 8192.
    EXPECT_EQ((std::vector<size_t>{351, 351, 351, 351, 351, 245}), group_sizes);
    // The first action line, without its CRLF, is 111 fixed bytes (`GET`, the path,
    // `&method=pause&id=`, `&_sid=SID HTTP/1.1`), plus 351 × 20 id bytes, plus 350 × 3 separator
    // bytes: 111 + 7020 + 1050 = 8181.
    EXPECT_EQ(8181u, sent[0].find("\r\n"));
}

std::string joined(const std::vector<std::string> &ids)
{
    std::string text;
    // Commas are joined raw; the client encodes them as `%2C`.
    for (const std::string &id : ids) text += (text.empty() ? "" : ",") + id;
    return text;
}

// A list of ids too long for one request line goes out in as many requests
// as it takes, each id once, in the caller's order.
TEST_F(TaskCommandTest, LongIdListsAreSplitOverRequests)
{
    log_in();
    // `extra` is the one field a method adds after the ids, removed before the ids are parsed.
    struct id_call { const char *method; std::function<int(const char *)> call; const char *extra; };
    const id_call calls[] = {
        {"pause", ds_pause, ""},
        {"resume", ds_resume, ""},
        {"delete", [](const char *ids) { return ds_delete(ids, 1); }, "&force_complete=true"},
    };
    const std::vector<std::string> ids = numbered_ids(2000);
    for (const id_call &c : calls) {
        SCOPED_TRACE(c.method);
        server.clear_requests();
        server.answer_always(script_server::json_response(ok_answer));
        EXPECT_EQ(0, c.call(joined(ids).c_str()));
        EXPECT_STREQ("", ds_last_error());
        std::vector<std::string> named;
        for (std::string request : server.requests()) {
            const size_t line_end = request.find("\r\n");
            // Each request line, CRLF included, stays within 8192 bytes.
            EXPECT_LE(line_end + 2, 8192u);
            // The extra field sits between the ids and the session id.
            if (*c.extra) request.replace(request.find(c.extra), std::strlen(c.extra), "");
            // A line of another shape yields an empty group, which the check below reports as a
            // failure.
            for (const auto &group : ids_per_request({request}, c.method)) {
                EXPECT_FALSE(group.empty());
                named.insert(named.end(), group.begin(), group.end());
            }
        }
        // For each method, 2000 ids take six requests; `named` equal to `ids` shows each id sent
        // once, in the caller's order.
        EXPECT_EQ(6u, server.connection_count());
        EXPECT_EQ(ids, named);
    }
}

// Split or not, the outcome reads as one request's: a task the station
// refused does not stop the other requests, its refusal is told; a refused
// request ends the call with the first refusal.
TEST_F(TaskCommandTest, SplitIdListsReportTheFirstRefusal)
{
    // A per-task refusal in the second request does not stop the rest: all six are sent. The first
    // refusal's code (405) is returned and its message kept, not the later 404.
    log_in();
    const std::string ids = joined(numbered_ids(2000));
    server.answer_json(ok_answer);
    server.answer_json(R"({"success":true,"data":[{"id":"task_000000000000400","error":405}]})");
    server.answer_json(R"({"success":true,"data":[{"id":"task_000000000000800","error":404}]})");
    server.answer_always(script_server::json_response(ok_answer));
    EXPECT_EQ(405, ds_pause(ids.c_str()));
    EXPECT_STREQ("Task task_000000000000400 pause failed (code 405: Invalid task action)", ds_last_error());
    EXPECT_EQ(6u, server.connection_count());

    server.clear_requests();
    server.answer_json(ok_answer);
    // A whole-request refusal in the second request ends the call there: two connections,
    // returning 106 with the call's own wording.
    server.answer_json(R"({"success":false,"error":{"code":106}})");
    EXPECT_EQ(106, ds_resume(ids.c_str()));
    EXPECT_STREQ("resume failed (code 106: Session timeout)", ds_last_error());
    EXPECT_EQ(2u, server.connection_count());
}

// While the whole list fits, it goes out as the caller wrote it.
TEST_F(TaskCommandTest, AListThatFitsGoesOutAsWritten)
{
    log_in();
    server.answer_json(ok_answer);
    // Empty items and the trailing space go out as written, only percent-encoded; they are not
    // trimmed or dropped.
    EXPECT_EQ(0, ds_pause(",a,,b "));
    EXPECT_EQ(get_line(std::string(task_cgi) + "&method=pause&id=%2Ca%2C%2Cb%20&_sid=SID"), last_request_line());
}

TEST_F(TaskCommandTest, BulkRequestLineMayFillEightKibibytesExactly)
{
    log_in();
    std::vector<std::string> ids = numbered_ids(350);
    // 350 × 20 + 29 id bytes and 350 × 3 separator bytes make 8079, plus 111 fixed bytes is 8190,
    // and the CRLF brings the line to exactly 8192.
    ids.push_back(std::string(29, 'z'));  // brings the first request line to exactly 8192 bytes
    ids.push_back("x");
    server.answer_json(listing_of(ids, "waiting"));
    server.answer_always(script_server::json_response(ok_answer));
    // The limit is inclusive: 351 ids fill the first action and `x` alone goes in a second. The
    // result counts all 352.
    EXPECT_EQ(352, ds_pause_all());
    EXPECT_STREQ("", ds_last_error());
    std::vector<std::string> sent = server.requests();
    ASSERT_EQ(3u, sent.size());
    EXPECT_EQ(8192u - 2, sent[1].find("\r\n"));
    EXPECT_EQ(get_line(std::string(task_cgi) + "&method=pause&id=x&_sid=SID"), sent[2].substr(0, sent[2].find("\r\n")));
}

// Unlike a call by ids, which keeps going after a per-task refusal, a bulk call stops at the first
// failing action request. Here that is listing, first action and second action, three connections,
// and the call returns -1.
TEST_F(TaskCommandTest, BulkStopsAtTheFirstFailingRequest)
{
    log_in();
    server.answer_json(listing_of(numbered_ids(2000), "paused"));
    server.answer_json(ok_answer);
    server.answer_json(R"({"success":true,"data":[{"id":"task_000000000000400","error":405}]})");
    EXPECT_EQ(-1, ds_resume_all());
    EXPECT_STREQ("Task task_000000000000400 resume failed (code 405: Invalid task action)", ds_last_error());
    EXPECT_EQ(3u, server.connection_count());
}

TEST_F(TaskCommandTest, BulkSendsAnIdLongerThanARequestAlone)
{
    log_in();
    // An id longer than a request line is still sent, alone in its own request; the ids after it
    // are grouped as usual.
    const std::vector<std::string> ids = {std::string(9000, 'L'), "a", "b"};
    server.answer_json(listing_of(ids, "finished"));
    server.answer_always(script_server::json_response(ok_answer));
    EXPECT_EQ(3, ds_delete_completed());
    EXPECT_STREQ("", ds_last_error());
    std::vector<std::string> sent = server.requests();
    ASSERT_EQ(3u, sent.size());
    EXPECT_EQ(get_line(std::string(task_cgi) + "&method=delete&id=" + ids[0] + "&force_complete=false&_sid=SID"),
              sent[1].substr(0, sent[1].find("\r\n")));
    EXPECT_EQ(get_line(std::string(task_cgi) + "&method=delete&id=a%2Cb&force_complete=false&_sid=SID"),
              sent[2].substr(0, sent[2].find("\r\n")));
}

// ---- adding by URL ------------------------------------------------------------------

TEST_F(TaskCommandTest, AddUrlRequestByteForByte)
{
    log_in();
    // Data in a success answer is ignored; only `success` matters.
    server.answer_json(R"({"success":true,"data":{"ignored":1}})");
    EXPECT_EQ(0, ds_add_url("http://x/a?b=1&c=2", "/video/movies"));
    EXPECT_STREQ("", ds_last_error());
    // The URL is fully percent-encoded. The destination loses its leading slash and has its inner
    // slash encoded. Content-Length 128 is this body's byte count, and the Cookie carries only
    // `id` after a plain `log_in`.
    const std::string body = "api=SYNO.DownloadStation.Task&version=1&method=create"
                             "&uri=http%3A%2F%2Fx%2Fa%3Fb%3D1%26c%3D2&destination=video%2Fmovies&_sid=SID";
    EXPECT_EQ("POST /webapi/DownloadStation/task.cgi HTTP/1.1\r\n" + host_line() +
                  "User-Agent: brellock-synology-downloadstation/1.0\r\nConnection: close\r\n"
                  "Cookie: id=SID\r\n"
                  "Content-Type: application/x-www-form-urlencoded\r\n"
                  "Content-Length: 128\r\n\r\n" +
                  body,
              server.last_request());
}

TEST_F(TaskCommandTest, AddUrlDestinations)
{
    log_in();
    // No destination, or nothing left of one, leaves the field out: the
    // station then takes its default folder.
    const char *const without_field =
        "api=SYNO.DownloadStation.Task&version=1&method=create&uri=magnet%3A%3Fxt%3D1&_sid=SID";
    // Unlike setting the default destination, a folder that strips to nothing leaves the field out
    // rather than becoming `personal`. CR and LF are percent-encoded here, not refused as they are
    // for torrent uploads.
    expect_destinations(
        {
            {nullptr, without_field},
            {"", without_field},
            {"/\\//", without_field},
            {"personal",
             "api=SYNO.DownloadStation.Task&version=1&method=create&uri=magnet%3A%3Fxt%3D1&destination=personal&_sid=SID"},
            {"\\share/a b", "api=SYNO.DownloadStation.Task&version=1&method=create&uri=magnet%3A%3Fxt%3D1"
                            "&destination=share%2Fa%20b&_sid=SID"},
            {"downloads\r\nx", "api=SYNO.DownloadStation.Task&version=1&method=create&uri=magnet%3A%3Fxt%3D1"
                               "&destination=downloads%0D%0Ax&_sid=SID"},
        },
        [](const char *destination) { return ds_add_url("magnet:?xt=1", destination); },
        [this] { return last_request_body(); });
}

TEST_F(TaskCommandTest, AddUrlAnswers)
{
    log_in();
    // A station code is returned as the result (400). Without a code, after a parse failure, on an
    // empty body or on a transport failure, the result is -1.
    const answer_case<int> cases[] = {
        {"created", R"({"success":true})", 0, ""},
        {"station code", R"({"success":false,"error":{"code":400}})", 400, "Add URL failed (code 400: File upload failed)"},
        {"no code", R"({"success":false,"error":{}})", -1, "Add URL failed (code 0: Synology error)"},
        {"not JSON", "Bad Gateway", -1, "Failed to parse add_url JSON response: Bad Gateway"},
        {"empty body", "", -1, "Failed to parse add_url JSON response: empty"},
        {"transport", nullptr, -1, "HTTP add url failed: Empty response from server"},
    };
    expect_answers(cases, [] { return ds_add_url("http://x/", nullptr); });

    // Empty and null URLs are refused with -1 before any request, whatever the destination.
    const unsent_case empty_urls[] = {
        {"empty", [] { return ds_add_url("", nullptr); }, -1, "URL cannot be empty"},
        {"null", [] { return ds_add_url(nullptr, "x"); }, -1, "URL cannot be empty"},
    };
    expect_unsent(empty_urls);
}

// `split_url_batch` returns views into the given text, copied into strings here for comparison.
TEST(SplitUrlBatch, LinesTrimmedAndBlankLinesDropped)
{
    struct split_case {
        const char *text;
        std::vector<std::string> lines;
    };
    // CRLF, LF and CR each end a line, so `\n\r` leaves an empty line, which is dropped. Space,
    // tab, `\v` and `\f` are trimmed at the ends only. Commas, semicolons and inner spaces stay.
    // The byte `0xA0` is not trimmed.
    const split_case cases[] = {
        {"", {}},
        {" \r\n\t \n\r\v\f ", {}},
        {"a", {"a"}},
        {"a\r\nb\nc\rd\n\re", {"a", "b", "c", "d", "e"}},
        {"  http://a/1  \r\n\r\n\thttp://b/2\t\r\n   \r\n http://c/3 ", {"http://a/1", "http://b/2", "http://c/3"}},
        {"a b, c;d\n", {"a b, c;d"}},
        {"x\vy\fz \v\f", {"x\vy\fz"}},
        {"\xA0url\xA0", {"\xA0url\xA0"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        std::vector<std::string> got;
        for (std::string_view line : split_url_batch(c.text)) got.emplace_back(line);
        EXPECT_EQ(c.lines, got);
    }
}

TEST_F(TaskCommandTest, BatchOfThreeCrlfLines)
{
    log_in();
    for (int i = 0; i < 3; ++i) server.answer_json(ok_answer);
    EXPECT_EQ(3, ds_add_urls("  http://a/1  \r\n\r\n\thttp://b/2 c\r\n   \r\nhttp://c/3 \r\n", "/dl"));
    EXPECT_STREQ("", ds_last_error());
    const std::vector<std::string> sent = server.requests();
    ASSERT_EQ(3u, sent.size());
    const char *uris[] = {"http%3A%2F%2Fa%2F1", "http%3A%2F%2Fb%2F2%20c", "http%3A%2F%2Fc%2F3"};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ("api=SYNO.DownloadStation.Task&version=1&method=create&uri=" + std::string(uris[i]) +
                      "&destination=dl&_sid=SID",
                  sent[i].substr(sent[i].find("\r\n\r\n") + 4));
    }
}

// The result counts the URLs the station accepted, and every URL is tried even after a refusal.
// The message is that of the last URL's outcome: a later success empties an earlier refusal's
// message, and when all fail the last code (408) is reported.
TEST_F(TaskCommandTest, BatchCountsAndMessages)
{
    log_in();
    const char refused[] = R"({"success":false,"error":{"code":400}})";
    const char unknown[] = R"({"success":false,"error":{"code":408}})";
    struct batch_case {
        const char *name;
        std::vector<const char *> answers;
        int result;
        const char *error;
    };
    const batch_case cases[] = {
        {"second of three fails", {ok_answer, refused, ok_answer}, 2, ""},
        {"last of three fails", {ok_answer, ok_answer, refused}, 2, "Add URL failed (code 400: File upload failed)"},
        {"all fail", {refused, refused, unknown}, 0, "Add URL failed (code 408: File does not exist)"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        server.clear_requests();
        for (const char *a : c.answers) server.answer_json(a);
        EXPECT_EQ(c.result, ds_add_urls("u1\nu2\nu3", nullptr));
        EXPECT_STREQ(c.error, ds_last_error());
        EXPECT_EQ(3u, server.connection_count());
    }
    // A batch of blank lines and an empty or null batch are refused with different messages, and
    // nothing is sent.
    const unsent_case no_urls[] = {
        {"blank lines only", [] { return ds_add_urls(" \r\n\t\r\n  ", nullptr); }, -1, "No valid URLs found in batch"},
        {"empty", [] { return ds_add_urls("", nullptr); }, -1, "URLs list cannot be empty"},
        {"null", [] { return ds_add_urls(nullptr, nullptr); }, -1, "URLs list cannot be empty"},
    };
    expect_unsent(no_urls);
}

// ---- adding a torrent file ---------------------------------------------------------

// The parts before the file's bytes for destination personal, a 20-character
// session id and the file name a.torrent: 580 + 8 + 20 + 9 bytes.
const char example_head[] =
    "------BrBoundary98234710293847\r\n"
    "Content-Disposition: form-data; name=\"api\"\r\n"
    "\r\n"
    "SYNO.DownloadStation.Task\r\n"
    "------BrBoundary98234710293847\r\n"
    "Content-Disposition: form-data; name=\"version\"\r\n"
    "\r\n"
    "1\r\n"
    "------BrBoundary98234710293847\r\n"
    "Content-Disposition: form-data; name=\"method\"\r\n"
    "\r\n"
    "create\r\n"
    "------BrBoundary98234710293847\r\n"
    "Content-Disposition: form-data; name=\"destination\"\r\n"
    "\r\n"
    "personal\r\n"
    "------BrBoundary98234710293847\r\n"
    "Content-Disposition: form-data; name=\"_sid\"\r\n"
    "\r\n"
    "S0123456789abcdefghi\r\n"
    "------BrBoundary98234710293847\r\n"
    "Content-Disposition: form-data; name=\"file\"; filename=\"a.torrent\"\r\n"
    "Content-Type: application/x-bittorrent\r\n"
    "\r\n";
// The closing boundary after the file's bytes: 36 bytes.
const char example_tail[] = "\r\n------BrBoundary98234710293847--\r\n";

TEST_F(TaskCommandTest, TorrentBodyByteForByte)
{
    // Connects directly with a 20-character session id so that the head's length matches
    // `example_head` exactly.
    server.answer_json(R"({"success":true,"data":{"sid":"S0123456789abcdefghi"}})");
    ASSERT_EQ(0, ds_connect("127.0.0.1", server.port(), "user", "pass"));
    server.clear_requests();

    std::string content(1000, '\0');
    // Bytes `i * 7`, truncated to char, include NUL and high bytes, which must be sent unaltered.
    for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7);
    const std::string path = write_file("a.torrent", content);
    server.answer_json(ok_answer);
    EXPECT_EQ(0, ds_add_torrent(path.c_str(), "personal"));
    EXPECT_STREQ("", ds_last_error());

    const std::string body = std::string(example_head) + content + example_tail;
    // 580 + 8 + 20 + 9 head bytes, 1000 file bytes and the 36-byte tail make 1653.
    EXPECT_EQ(1653u, body.size());
    // The Content-Type boundary is the body's delimiter without its two leading dashes, as
    // multipart form data requires.
    EXPECT_EQ("POST /webapi/DownloadStation/task.cgi HTTP/1.1\r\n" + host_line() +
                  "User-Agent: brellock-synology-downloadstation/1.0\r\nConnection: close\r\n"
                  "Cookie: id=S0123456789abcdefghi\r\n"
                  "Content-Type: multipart/form-data; boundary=----BrBoundary98234710293847\r\n"
                  "Content-Length: 1653\r\n\r\n" +
                  body,
              server.last_request());
}

TEST_F(TaskCommandTest, TorrentFileNames)
{
    log_in();
    // Only the last path component is sent as the file name; both slash and backslash count as
    // separators. A quote, CR and LF in the name are percent-encoded.
    fs::create_directories(dir / "x");
    struct name_case {
        const char *file;  // created under the test directory
        const char *sent;
    };
    const name_case cases[] = {
        {"d1\\d2\\a.torrent", "a.torrent"},
        {"x/y\\z.torrent", "z.torrent"},
        {"x/plain.torrent", "plain.torrent"},
#if !defined(_WIN32)  // Windows allows no quote or line break in a file name
        {"q\"a\r\nb.torrent", "q%22a%0D%0Ab.torrent"},
#endif
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.file);
        const std::string path = write_file(c.file, "d4:infoe");
        server.answer_json(ok_answer);
        EXPECT_EQ(0, ds_add_torrent(path.c_str(), nullptr));
        EXPECT_STREQ("", ds_last_error());
        EXPECT_EQ(c.sent, sent_file_name());
    }

    // A bare name, read from the working directory, is sent as it is.
    write_file("bare.torrent", "d4:infoe");
    const fs::path before = fs::current_path();
    fs::current_path(dir);
    server.answer_json(ok_answer);
    EXPECT_EQ(0, ds_add_torrent("bare.torrent", nullptr));
    EXPECT_STREQ("", ds_last_error());
    fs::current_path(before);
    EXPECT_EQ("bare.torrent", sent_file_name());
}

TEST_F(TaskCommandTest, TorrentDestinations)
{
    log_in();
    const std::string path = write_file("t.torrent", "d4:infoe");
    // The destination part is left out when the folder strips to nothing. Otherwise it is sent
    // raw: in a multipart part, `&`, `%`, spaces and quotes need no encoding.
    expect_destinations(
        {
            {nullptr, "<none>"},
            {"", "<none>"},
            {"\\/", "<none>"},
            {"personal", "personal"},
            {"/downloads/new", "downloads/new"},
            {"a b&c%20\"q\"", "a b&c%20\"q\""},
        },
        [&](const char *destination) { return ds_add_torrent(path.c_str(), destination); },
        [this] { return sent_destination(); });

    // A line break could start a part of its own.
    const unsent_case forged[] = {
        {"forged part", [&] { return ds_add_torrent(path.c_str(), "a\r\n------BrBoundary98234710293847\r\nb"); }, -1,
         "Destination cannot contain line breaks"},
        {"LF", [&] { return ds_add_torrent(path.c_str(), "a\nb"); }, -1, "Destination cannot contain line breaks"},
        {"CR", [&] { return ds_add_torrent(path.c_str(), "a\rb"); }, -1, "Destination cannot contain line breaks"},
    };
    expect_unsent(forged);
}

TEST_F(TaskCommandTest, TorrentSizeLimits)
{
    // Size is checked before connecting: an empty file and one byte over 20 MiB (20971521) are
    // refused with no connection.
    log_in();
    const std::string empty = write_file("empty.torrent", "");
    const std::string over = write_file("over.torrent", std::string((20u << 20) + 1, 'o'));
    EXPECT_EQ(-1, ds_add_torrent(empty.c_str(), nullptr));
    EXPECT_STREQ("Invalid torrent file size: 0", ds_last_error());
    EXPECT_EQ(-1, ds_add_torrent(over.c_str(), nullptr));
    EXPECT_STREQ("Invalid torrent file size: 20971521 (over the 20 MiB limit)", ds_last_error());
    EXPECT_EQ(0u, server.connection_count());

    // Exactly 20 MiB (20971520 bytes) is accepted and sent whole.
    const std::string content((20u << 20), 'm');
    const std::string whole = write_file("whole.torrent", content);
    server.answer_json(ok_answer);
    EXPECT_EQ(0, ds_add_torrent(whole.c_str(), "/d"));
    EXPECT_STREQ("", ds_last_error());
    const std::string body = last_request_body();
    // The head is 580 fixed bytes, plus 1 for destination `d`, 3 for session id `SID` and 13 for
    // `whole.torrent`; then the file and the 36-byte tail.
    ASSERT_EQ(580u + 1 + 3 + 13 + 20971520 + 36, body.size());
    EXPECT_EQ(0, body.compare(580 + 1 + 3 + 13, content.size(), content));
    EXPECT_EQ(example_tail, body.substr(body.size() - 36));
}

#if !defined(_WIN32)  // Windows raises no signal for a closed peer
// A station that closes before it has read the upload must not end the
// host with SIGPIPE, whose default action terminates the process.
TEST_F(TaskCommandTest, StationClosingBeforeReadingRaisesNoSignal)
{
    // Restoring the default action makes a raised SIGPIPE end the test process instead of being
    // ignored.
    std::signal(SIGPIPE, SIG_DFL);
    log_in();
    const std::string path = write_file("big.torrent", std::string(20u << 20, 'b'));
    server.close_before_reading();
    EXPECT_EQ(-1, ds_add_torrent(path.c_str(), "downloads"));
    // Only the message's prefix is compared, because the system error text that follows it varies.
    EXPECT_EQ(0, std::string(ds_last_error()).rfind("HTTP add torrent failed: Failed to send request ", 0))
        << ds_last_error();
}
#endif

TEST_F(TaskCommandTest, TorrentFailures)
{
    log_in();
    const std::string path = write_file("t.torrent", "d4:infoe");
    // A code sent as a string counts as no code. A body cut off mid-object is a parse failure
    // quoted as received.
    const answer_case<int> cases[] = {
        {"station code", R"({"success":false,"error":{"code":400}})", 400,
         "Add torrent failed (code 400: File upload failed)"},
        {"no code", R"({"success":false,"error":{"code":"400"}})", -1, "Add torrent failed (code 0: Synology error)"},
        {"not JSON", "{\"success\":", -1, "Failed to parse add_torrent JSON response: {\"success\":"},
        {"empty body", "", -1, "Failed to parse add_torrent JSON response: empty"},
        {"transport", nullptr, -1, "HTTP add torrent failed: Empty response from server"},
    };
    expect_answers(cases, [&] { return ds_add_torrent(path.c_str(), nullptr); });

    const std::string missing = (dir / "missing.torrent").string();
    const std::string folder = dir.string();
    // Empty, null, missing and directory paths are refused before connecting. The open failures
    // quote the path and the system's error text.
    const unsent_case refused[] = {
        {"null path", [] { return ds_add_torrent(nullptr, nullptr); }, -1, "File path cannot be empty"},
        {"empty path", [] { return ds_add_torrent("", nullptr); }, -1, "File path cannot be empty"},
        {"missing file", [&] { return ds_add_torrent(missing.c_str(), nullptr); }, -1,
         "Failed to open torrent file: " + missing + " (No such file or directory)"},
        {"a folder", [&] { return ds_add_torrent(folder.c_str(), nullptr); }, -1,
         "Failed to open torrent file: " + folder + " (Is a directory)"},
    };
    expect_unsent(refused);
}

}  // namespace

namespace {

// ---- the current upload route ---------------------------------------------------------

const char retired_route[] = R"({"error":{"code":101},"success":false})";
// A success on the current route: ids under `task_id`, and `list_id` empty.
const char created_on_current_route[] = R"({"success":true,"data":{"list_id":[],"task_id":["dbid_123"]}})";
// The current route posts to `entry.cgi`, with the session id in the query.
const char current_route_line[] =
    "POST /webapi/entry.cgi?api=SYNO.DownloadStation2.Task&version=2&method=create&_sid=SID HTTP/1.1";
// The first route an upload tries after each login.
const char older_route_line[] = "POST /webapi/DownloadStation/task.cgi HTTP/1.1";

// The parts of an upload on the current route up to the file's bytes, with
// the destination as the JSON text sent.
std::string current_route_head(const std::string &destination_json, const std::string &file_name)
{
    // Each part begins with the boundary line used on the older route.
    const std::string b = "------BrBoundary98234710293847\r\n";
    auto part = [&](const char *name, const std::string &value) {
        return b + "Content-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value + "\r\n";
    };
    // Part order matters for the byte-exact comparisons: api, version 2, method, type and file as
    // JSON texts, the destination as a JSON string, `create_list`, then the file under the field
    // name `torrent`.
    return part("api", "SYNO.DownloadStation2.Task") + part("version", "2") + part("method", "create") +
           part("type", "\"file\"") + part("file", "[\"torrent\"]") + part("destination", destination_json) +
           part("create_list", "false") + b + "Content-Disposition: form-data; name=\"torrent\"; filename=\"" +
           file_name + "\"\r\nContent-Type: application/x-bittorrent\r\n\r\n";
}

// The first line of a recorded request, without its CRLF.
std::string request_line(const std::string &request) { return request.substr(0, request.find("\r\n")); }

// Everything after the blank line that ends the headers.
std::string body_of(const std::string &request) { return request.substr(request.find("\r\n\r\n") + 4); }

}  // namespace

// Code 101 on the older route makes the client resend the same bytes, NUL and `0xFF` included, on
// the current route. The destination loses its leading slash and is JSON-escaped (quote,
// backslash, tab) with UTF-8 kept raw. The space in the file name is left as is.
TEST_F(TaskCommandTest, RetiredRouteSendsTheSameFileOnTheCurrentRoute)
{
    log_in();
    const std::string content = std::string("d4:info") + '\0' + "\xFF" + "e";
    const std::string path = write_file("a b.torrent", content);
    server.answer_json(retired_route);
    server.answer_json(created_on_current_route);
    EXPECT_EQ(0, ds_add_torrent(path.c_str(), "/vid\"eo\\x\tn\xC3\xA9w"));
    EXPECT_STREQ("", ds_last_error());

    const std::vector<std::string> sent = server.requests();
    ASSERT_EQ(2u, sent.size());
    EXPECT_EQ(older_route_line, request_line(sent[0]));
    const std::string body = current_route_head("\"vid\\\"eo\\\\x\\tn\xC3\xA9w\"", "a b.torrent") + content +
                             "\r\n------BrBoundary98234710293847--\r\n";
    EXPECT_EQ(std::string(current_route_line) + "\r\n" + host_line() +
                  "User-Agent: brellock-synology-downloadstation/1.0\r\nConnection: close\r\n"
                  "Cookie: id=SID\r\n"
                  "Content-Type: multipart/form-data; boundary=----BrBoundary98234710293847\r\n"
                  "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body,
              sent[1]);
}

TEST_F(TaskCommandTest, SessionRemembersTheCurrentRouteUntilTheNextLogin)
{
    log_in();
    const std::string path = write_file("t.torrent", "d4:infoe");
    server.answer_json(retired_route);
    server.answer_json(created_on_current_route);
    // The first upload switches routes; the second goes straight to the current route with a
    // single connection.
    ASSERT_EQ(0, ds_add_torrent(path.c_str(), "video"));

    server.clear_requests();
    server.answer_json(created_on_current_route);
    EXPECT_EQ(0, ds_add_torrent(path.c_str(), "video"));
    EXPECT_STREQ("", ds_last_error());
    ASSERT_EQ(1u, server.connection_count());
    EXPECT_EQ(current_route_line, last_request_line());

    // Both a fresh login and a logout followed by a login send the next upload on the older route
    // again.
    for (bool logged_out : {false, true}) {
        SCOPED_TRACE(logged_out ? "after a logout" : "after a new login");
        if (logged_out) {
            // The logout request gets no answer, yet `ds_disconnect` still returns 0.
            server.close_without_answer();
            EXPECT_EQ(0, ds_disconnect());
        }
        log_in();
        server.answer_json(ok_answer);
        EXPECT_EQ(0, ds_add_torrent(path.c_str(), "video"));
        EXPECT_STREQ("", ds_last_error());
        EXPECT_EQ(older_route_line, last_request_line());
    }
}

TEST_F(TaskCommandTest, CurrentRouteAnswers)
{
    log_in();
    const std::string path = write_file("t.torrent", "d4:infoe");
    // A long detail is cut to 200 bytes of whole characters: here an "é"
    // would straddle the cut.
    const std::string long_detail =
        R"({"error":{"code":403,"errors":[{"path":")" + std::string(181, 'a') + "\xC3\xA9" + std::string(20, 'b') +
        R"("}]},"success":false})";
    const std::string long_detail_message =
        R"(Add torrent failed (code 403: Destination does not exist; errors: [{"path":")" + std::string(181, 'a') + "...)";
    // An object under `errors` adds `name: reason`; an array is appended as JSON after `errors:`,
    // cut on a character boundary, and `...` follows. The station code is returned, including 101,
    // which here is a plain refusal and not a route switch.
    const answer_case<int> cases[] = {
        {"long detail", long_detail.c_str(), 403, long_detail_message.c_str()},
        {"refused with detail", R"({"error":{"code":120,"errors":{"name":"destination","reason":"required"}},"success":false})",
         120, "Add torrent failed (code 120: Synology error; destination: required)"},
        {"detail of another shape", R"({"error":{"code":403,"errors":[{"code":403,"path":"/x"}]},"success":false})",
         403, "Add torrent failed (code 403: Destination does not exist; errors: [{\"code\":403,\"path\":\"/x\"}])"},
        {"refused without detail", R"({"error":{"code":101},"success":false})", 101,
         "Add torrent failed (code 101: Invalid parameter)"},
        {"no code", R"({"success":false})", -1, "Add torrent failed (code 0: Synology error)"},
        {"not JSON", "<html>", -1, "Failed to parse add_torrent JSON response: <html>"},
        {"transport", nullptr, -1, "HTTP add torrent failed: Empty response from server"},
    };
    for (const auto &c : cases) {
        // Each case starts on the older route, so the case's own answer is read by the current
        // route's request.
        server.answer_json(retired_route);  // the older route's answer, before the case's own
        expect_answer(c, [&] { return ds_add_torrent(path.c_str(), "video"); },
                      [this] { EXPECT_EQ(current_route_line, last_request_line()); });
        // A new login puts the next case back on the older route.
        log_in();  // back to the older route
    }
}

TEST_F(TaskCommandTest, CurrentRouteWithoutDestinationTakesTheStationDefault)
{
    log_in();
    const std::string content = "d4:infoe";
    const std::string path = write_file("t.torrent", content);
    const std::string folder(3000, 'f');  // a head longer than the older route's moves the file back
    server.answer_json(retired_route);
    server.answer_json(R"({"success":true,"data":{"default_destination":"/)" + folder + R"("}})");
    server.answer_json(created_on_current_route);
    // With no destination, the current route first reads the station's default through
    // `getconfig`, strips its leading slash, and sends it as the JSON destination: three requests
    // in all.
    EXPECT_EQ(0, ds_add_torrent(path.c_str(), nullptr));
    EXPECT_STREQ("", ds_last_error());
    const std::vector<std::string> sent = server.requests();
    ASSERT_EQ(3u, sent.size());
    EXPECT_EQ(get_line("/webapi/DownloadStation/info.cgi?api=SYNO.DownloadStation.Info&version=1&method=getconfig&_sid=SID"),
              request_line(sent[1]));
    EXPECT_EQ(current_route_head("\"" + folder + "\"", "t.torrent") + content + "\r\n------BrBoundary98234710293847--\r\n",
              body_of(sent[2]));

    // The settings' answer: the route is known, and without a destination no upload follows.
    const answer_case<int> cases[] = {
        {"none set", R"({"success":true,"data":{"default_destination":""}})", -1,
         "Add torrent failed: no destination given and the station has no default destination"},
        {"no data", R"({"success":true})", -1,
         "Add torrent failed: no destination given and the station has no default destination"},
        {"settings refused", R"({"success":false,"error":{"code":105}})", -1,
         "Get default destination failed (code 105: The logged in session does not have permission)"},
    };
    // The route is already known, so `""`, like null, goes straight to the settings read. An empty
    // or missing default, or a refused read, returns -1 after that single connection, and no
    // upload is sent.
    const auto add = [&] {
        server.clear_requests();
        return ds_add_torrent(path.c_str(), "");
    };
    expect_answers(cases, add, [this] { EXPECT_EQ(1u, server.connection_count()); });
}
