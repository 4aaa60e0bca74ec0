/*
 * Tests signing in, pinging and signing out against a scripted local server. They check the exact
 * bytes of each request, how arguments, ports and login answers become return codes and
 * ds_last_error, and how concurrent logins and logouts on several threads settle. They also cover
 * stations that answer entry.cgi with code 102: the library then asks query.cgi for its list of
 * APIs and signs in at the path that list names. Each test queues answers on the fixture's server
 * before a call and then reads the recorded requests, with one connection per queued answer in
 * queue order.
 */
#include "client_fixture.h"
#include "synology.h"

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {

// Every request carries these two header lines right after Host, in this order.
const char ua_and_close[] = "User-Agent: brellock-synology-downloadstation/1.0\r\nConnection: close\r\n";

class SessionTest : public client_test {
protected:
    std::string host_line() const { return "Host: 127.0.0.1:" + std::to_string(server.port()) + "\r\n"; }
    int connect(const char *user = "user", const char *password = "pass")
    {
        return ds_connect("127.0.0.1", server.port(), user, password);
    }
};

// Credentials are percent-encoded byte by byte: space becomes %20, & %26, = %3D, @ %40, % %25, /
// %2F, and each UTF-8 byte its own %XX. A user name such as "ad min&x=1" therefore cannot add a
// query field. No Cookie line is sent because no session exists yet.
TEST_F(SessionTest, LoginRequestByteForByte)
{
    server.answer_json(R"({"success":true,"data":{"sid":"S1"}})");
    EXPECT_EQ(0, connect("ad min&x=1", "p@ss w%rd/\xC3\xA9"));
    EXPECT_EQ("GET /webapi/entry.cgi?api=SYNO.API.Auth&version=3&method=login&account=ad%20min%26x%3D1"
              "&passwd=p%40ss%20w%25rd%2F%C3%A9&session=DownloadStation&format=sid HTTP/1.1\r\n" +
                  host_line() + ua_and_close + "\r\n",
              server.last_request());
    EXPECT_EQ(1, ds_is_connected());
    EXPECT_STREQ("", ds_last_error());
}

// A null password is sent as an empty value instead of being refused.
TEST_F(SessionTest, NullPasswordSendsEmptyValue)
{
    server.answer_json(R"({"success":true,"data":{"sid":"S1"}})");
    EXPECT_EQ(0, connect("u", nullptr));
    EXPECT_EQ(get_line("/webapi/entry.cgi?api=SYNO.API.Auth&version=3&method=login&account=u&passwd="
                       "&session=DownloadStation&format=sid"),
              last_request_line());
}

// Credentials of 3000 and 7000 characters need no encoding and must arrive uncut in the request
// line.
TEST_F(SessionTest, LongCredentialsAreSentWhole)
{
    std::string user(3000, 'u'), password(7000, 'p');
    server.answer_json(R"({"success":true,"data":{"sid":"S1"}})");
    EXPECT_EQ(0, connect(user.c_str(), password.c_str()));
    EXPECT_EQ(get_line("/webapi/entry.cgi?api=SYNO.API.Auth&version=3&method=login&account=" + user +
                       "&passwd=" + password + "&session=DownloadStation&format=sid"),
              last_request_line());
}

// Null or empty host and user names are refused before any connection, and the session from log_in
// stays connected.
TEST_F(SessionTest, ArgumentChecksLeaveTheSessionAlone)
{
    log_in();
    struct argument_case { const char *host, *user, *error; };
    const argument_case cases[] = {
        {nullptr, "u", "Host cannot be empty"},
        {"", "u", "Host cannot be empty"},
        {"127.0.0.1", nullptr, "Username cannot be empty"},
        {"127.0.0.1", "", "Username cannot be empty"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.error);
        EXPECT_EQ(-1, ds_connect(c.host, server.port(), c.user, "p"));
        EXPECT_STREQ(c.error, ds_last_error());
        EXPECT_EQ(1, ds_is_connected());
    }
    EXPECT_EQ(0u, server.connection_count());
}

// Both 0 and a negative port are stored as 5000 whether or not anything answers there.
TEST_F(SessionTest, PortZeroOrNegativeMeans5000)
{
    for (int port : {0, -7}) {
        SCOPED_TRACE(port);
        ds_connect("127.0.0.1", port, "u", "p");  // its outcome is whatever listens on port 5000
        EXPECT_EQ(5000, copy_session().port);
    }
    // No answer is queued, so the server closes without a reply. The port is still stored although
    // the login failed.
    EXPECT_EQ(-1, ds_connect("127.0.0.1", server.port(), "u", "p"));
    EXPECT_STREQ("HTTP connect failed: Empty response from server", ds_last_error());
    EXPECT_EQ(server.port(), copy_session().port);
}

// A port past 65535 would wrap to another one: refused, nothing sent.
TEST_F(SessionTest, PortsAbove65535AreRefused)
{
    // Unlike the argument checks, this refusal drops the earlier session. server.port() + 65536
    // would reach the test server if wrapped, so the zero connection count shows that it was not.
    log_in();
    for (int port : {65536, 70000, server.port() + 65536}) {
        SCOPED_TRACE(port);
        EXPECT_EQ(-1, ds_connect("127.0.0.1", port, "u", "p"));
        EXPECT_STREQ("HTTP connect failed: Invalid host or port", ds_last_error());
        EXPECT_EQ(0, ds_is_connected());
    }
    EXPECT_EQ(0u, server.connection_count());
}

// Only a JSON true for "success" counts, and only an integer code is reported; "1" or a string
// code give -1 with code 0. Answers that succeed but carry no usable string sid return 0 yet leave
// no session. A parse failure quotes the whole body.
TEST_F(SessionTest, LoginOutcomes)
{
    // None of these leaves a session, though an answer without a session id gives 0.
    const answer_case<int> unconnected[] = {
        {"refused with code", R"({"success":false,"error":{"code":400}})", 400,
         "Login failed (code 400: No such account or incorrect password)"},
        {"refused without error", R"({"success":false})", -1, "Login failed (code 0: Synology error)"},
        {"code as string", R"({"success":false,"error":{"code":"400"}})", -1, "Login failed (code 0: Synology error)"},
        {"success as 1", R"({"success":1,"data":{"sid":"S"}})", -1, "Login failed (code 0: Synology error)"},
        {"no data", R"({"success":true})", 0, ""},
        {"sid not a string", R"({"success":true,"data":{"sid":5}})", 0, ""},
        {"not JSON", "<html>oops</html>", -1, "Failed to parse JSON login response: <html>oops</html>"},
        {"trailing garbage", R"({"success":true,"data":{"sid":"S"}} x)", -1,
         "Failed to parse JSON login response: {\"success\":true,\"data\":{\"sid\":\"S\"}} x"},
    };
    const auto login = [this] { return connect(); };
    expect_answers(unconnected, login, [] { EXPECT_EQ(0, ds_is_connected()); });

    // With a duplicated "sid" member, the first value ("A") is the one stored.
    expect_answer(answer_case<int>{"first member wins", R"({"success":true,"data":{"sid":"A","sid":"B"}})", 0, ""},
                  login, [] { EXPECT_EQ(1, ds_is_connected()); });
    EXPECT_EQ("A", copy_session().sid);
}

// The sign-in service words its own codes; below 120 and for codes it does
// not name, the shared meanings hold.
TEST_F(SessionTest, SignInRefusalsInTheSignInServiceWords)
{
    // 405 has no sign-in wording here, so it keeps the shared "Invalid task action". 412 keeps its
    // shared text, and 415 gets the generic one.
    struct code_case { int code; const char *meaning; };
    const code_case cases[] = {
        {400, "No such account or incorrect password"},
        {401, "Disabled account"},
        {402, "Permission denied"},
        {403, "2-step verification code required"},
        {404, "Failed to authenticate 2-step verification code"},
        {405, "Invalid task action"},
        {406, "2-step verification must be enabled for this account"},
        {407, "Blocked IP source address (too many failed sign-ins)"},
        {408, "Expired password, cannot be changed"},
        {409, "Expired password"},
        {410, "Password must be changed"},
        {411, "Account disabled"},
        {100, "Unknown error"},
        {105, "The logged in session does not have permission"},
        {119, "Invalid SID"},
        {412, "Permission denied"},
        {415, "Synology error"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.code);
        server.answer_json(R"({"success":false,"error":{"code":)" + std::to_string(c.code) + "}}");
        EXPECT_EQ(c.code, connect());
        EXPECT_EQ("Login failed (code " + std::to_string(c.code) + ": " + c.meaning + ")",
                  std::string(ds_last_error()));
    }
    // Other calls keep the shared meanings.
    log_in();
    server.answer_json(R"({"success":false,"error":{"code":400}})");
    EXPECT_EQ(400, ds_pause("a"));
    EXPECT_STREQ("pause failed (code 400: File upload failed)", ds_last_error());
}

// ---- stations that serve the sign-in elsewhere --------------------------------

const char no_such_api[] = R"({"error":{"code":102},"success":false})";
// The list is asked for these four APIs at version 1 in one request.
const char api_query_line[] =
    "GET /webapi/query.cgi?api=SYNO.API.Info&version=1&method=query"
    "&query=SYNO.API.Auth,SYNO.DownloadStation.Task,SYNO.DownloadStation2.Task,SYNO.FileStation.List HTTP/1.1";
// What a station of the 6.x line lists: sign-in at auth.cgi, versions 1 to 6.
const char api_list_6[] =
    R"({"data":{"SYNO.API.Auth":{"maxVersion":6,"minVersion":1,"path":"auth.cgi"},)"
    R"("SYNO.DownloadStation.Task":{"maxVersion":2,"minVersion":1,"path":"DownloadStation/task.cgi"}},"success":true})";

// Builds a list answer whose only entry is SYNO.API.Auth with the given JSON.
std::string api_list_with_auth(const std::string &auth)
{
    return R"({"data":{"SYNO.API.Auth":)" + auth + R"(},"success":true})";
}

// The whole road on a 6.x station: the refusal at entry.cgi, the list of
// APIs, the sign-in where it names and, at the end, the logout there too.
TEST_F(SessionTest, SixLineStationSignsInWhereItsListOfApisSays)
{
    // The list is sent with a text/plain content type and is still read, so the body decides, not
    // the header.
    server.answer_json(no_such_api);
    server.answer("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\n" + std::string(api_list_6));
    server.answer_json(R"({"data":{"sid":"S6"},"success":true})");
    EXPECT_EQ(0, connect("u", "p w"));
    EXPECT_STREQ("", ds_last_error());
    EXPECT_EQ(1, ds_is_connected());
    const std::string fields = "&method=login&account=u&passwd=p%20w&session=DownloadStation&format=sid";
    std::vector<std::string> sent = server.requests();
    // Exactly three requests: the login at entry.cgi refused with 102, the list query, and the
    // login again at auth.cgi. Version 3 stays because the listed range 1 to 6 holds it.
    ASSERT_EQ(3u, sent.size());
    EXPECT_EQ("GET /webapi/entry.cgi?api=SYNO.API.Auth&version=3" + fields + " HTTP/1.1\r\n" + host_line() +
                  ua_and_close + "\r\n",
              sent[0]);
    EXPECT_EQ(api_query_line + std::string("\r\n") + host_line() + ua_and_close + "\r\n", sent[1]);
    EXPECT_EQ("GET /webapi/auth.cgi?api=SYNO.API.Auth&version=3" + fields + " HTTP/1.1\r\n" + host_line() +
                  ua_and_close + "\r\n",
              sent[2]);
    EXPECT_NE(std::string::npos, std::string(ds_session_info()).find(R"("auth_path":"auth.cgi")"));

    server.clear_requests();
    server.answer_json(R"({"success":true})");
    EXPECT_EQ(0, ds_disconnect());
    // The logout uses the stored auth.cgi path at version 1 and carries the sid both as _sid and
    // in the Cookie.
    EXPECT_EQ("GET /webapi/auth.cgi?api=SYNO.API.Auth&version=1&method=logout&session=DownloadStation&_sid=S6"
              " HTTP/1.1\r\n" + host_line() + ua_and_close + "Cookie: id=S6\r\n\r\n",
              server.last_request());

    // The next sign-in starts from entry.cgi again.
    server.clear_requests();
    server.answer_json(R"({"data":{"sid":"S7"},"success":true})");
    EXPECT_EQ(0, connect("u", "p w"));
    EXPECT_EQ(get_line("/webapi/entry.cgi?api=SYNO.API.Auth&version=3" + fields), last_request_line());
    EXPECT_NE(std::string::npos, std::string(ds_session_info()).find(R"("auth_path":"entry.cgi")"));
}

// The version sent is today's (3, or 6 with a device) where the station's
// range holds it, else the highest it takes; the logout's is 1 where held.
TEST_F(SessionTest, SignInVersionWithinTheStationsRange)
{
    // Traces: the range 1 to 2 cannot hold 3, so 2 is sent. A device on 1 to 6 keeps 6, and on 1
    // to 5 gets 5. The range 4 to 7 sends 7 at login, and since 1 is below it, the logout sends 4.
    struct version_case { const char *name, *auth, *options, *login_version, *logout_version; };
    const version_case cases[] = {
        {"range 1-2", R"({"maxVersion":2,"minVersion":1,"path":"auth.cgi"})", nullptr, "2", "1"},
        {"device on 1-6", R"({"maxVersion":6,"minVersion":1,"path":"auth.cgi"})",
         R"({"device_name":"n","device_id":"D"})", "6", "1"},
        {"device on 1-5", R"({"maxVersion":5,"minVersion":1,"path":"auth.cgi"})",
         R"({"device_name":"n","device_id":"D"})", "5", "1"},
        {"range 4-7 and a deeper path", R"({"maxVersion":7,"minVersion":4,"path":"sub/auth_2.cgi"})", nullptr, "7",
         "4"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        server.clear_requests();
        server.answer_json(no_such_api);
        server.answer_json(api_list_with_auth(c.auth));
        server.answer_json(R"({"data":{"sid":"S"},"success":true})");
        ASSERT_EQ(0, ds_connect_with("127.0.0.1", server.port(), "u", "p", c.options));
        const std::string login = server.requests().back();
        // The path comes from the case name: only the "deeper" case lists sub/auth_2.cgi.
        const std::string path = std::string(c.name).find("deeper") != std::string::npos ? "sub/auth_2.cgi" : "auth.cgi";
        EXPECT_EQ(0u, login.find("GET /webapi/" + path + "?api=SYNO.API.Auth&version=" + c.login_version +
                                 "&method=login&"));
        server.answer_json(R"({"success":true})");
        ds_disconnect();
        EXPECT_EQ(0u, server.last_request().find("GET /webapi/" + path + "?api=SYNO.API.Auth&version=" +
                                                 c.logout_version + "&method=logout&"));
    }
}

// When the list of APIs does not tell where to sign in, nothing is guessed:
// the first refusal stands, and nothing more is sent.
TEST_F(SessionTest, UnhelpfulListOfApisLeavesTheFirstRefusal)
{
    // Unusable lists: not JSON, an error answer, no Auth entry, no path, a path with "..", a
    // leading slash, a query, a fragment or an empty segment, maxVersion as a string, a minimum
    // above the maximum, and no answer at all.
    const char *const lists[] = {
        "<html>not found</html>",
        R"({"error":{"code":101},"success":false})",
        R"({"data":{"SYNO.DownloadStation.Task":{"maxVersion":2,"minVersion":1,"path":"DownloadStation/task.cgi"}},)"
        R"("success":true})",
        R"({"data":{"SYNO.API.Auth":{"maxVersion":6,"minVersion":1}},"success":true})",
        R"({"data":{"SYNO.API.Auth":{"maxVersion":6,"minVersion":1,"path":"../auth.cgi"}},"success":true})",
        R"({"data":{"SYNO.API.Auth":{"maxVersion":6,"minVersion":1,"path":"/auth.cgi"}},"success":true})",
        R"({"data":{"SYNO.API.Auth":{"maxVersion":6,"minVersion":1,"path":"auth.cgi?x=1"}},"success":true})",
        R"({"data":{"SYNO.API.Auth":{"maxVersion":6,"minVersion":1,"path":"auth.cgi#"}},"success":true})",
        R"({"data":{"SYNO.API.Auth":{"maxVersion":6,"minVersion":1,"path":"a//auth.cgi"}},"success":true})",
        R"({"data":{"SYNO.API.Auth":{"maxVersion":"6","minVersion":1,"path":"auth.cgi"}},"success":true})",
        R"({"data":{"SYNO.API.Auth":{"maxVersion":2,"minVersion":3,"path":"auth.cgi"}},"success":true})",
        nullptr,  // no answer at all
    };
    for (const char *list : lists) {
        SCOPED_TRACE(list ? list : "no answer");
        server.clear_requests();
        server.answer_json(no_such_api);
        if (list) server.answer_json(list);
        else server.close_without_answer();
        EXPECT_EQ(102, connect());
        EXPECT_STREQ("Login failed (code 102: The requested API does not exist)", ds_last_error());
        EXPECT_EQ(0, ds_is_connected());
        // Exactly two connections show that no login followed the unusable list.
        ASSERT_EQ(2u, server.connection_count());
        EXPECT_EQ(api_query_line, server.requests()[1].substr(0, server.requests()[1].find("\r\n")));
    }
}

// A sign-in refused where the list says reads as that refusal.
TEST_F(SessionTest, RefusalAtTheListedPathIsReported)
{
    // After a list that names auth.cgi, the refusal of 400 there is what the call returns and
    // reports.
    server.answer_json(no_such_api);
    server.answer_json(api_list_6);
    server.answer_json(R"({"error":{"code":400},"success":false})");
    EXPECT_EQ(400, connect());
    EXPECT_STREQ("Login failed (code 400: No such account or incorrect password)", ds_last_error());
    EXPECT_EQ(3u, server.connection_count());
}

// Any other refusal, and 102 from the listed path itself, asks no list.
TEST_F(SessionTest, OnlyARefusalFor102AsksTheListOfApis)
{
    // A first refusal other than 102 returns at once after one connection.
    server.answer_json(R"({"error":{"code":103},"success":false})");
    EXPECT_EQ(103, connect());
    EXPECT_EQ(1u, server.connection_count());

    server.clear_requests();
    server.answer_json(no_such_api);
    server.answer_json(api_list_6);
    // 102 at the listed path ends the attempt after three connections, without a second list
    // query.
    server.answer_json(no_such_api);
    EXPECT_EQ(102, connect());
    EXPECT_STREQ("Login failed (code 102: The requested API does not exist)", ds_last_error());
    EXPECT_EQ(3u, server.connection_count());
}

TEST_F(SessionTest, HttpErrorStatusWithSuccessCountsAsSuccess)
{
    // The HTTP status is ignored: a 500 with a successful body still signs in.
    server.answer_json(R"({"success":true,"data":{"sid":"S"}})", 500);
    EXPECT_EQ(0, connect());
    EXPECT_EQ(1, ds_is_connected());
}

TEST_F(SessionTest, TransportAndEmptyAnswers)
{
    // An answer with an empty body gives its own message. A closed connection with no reply is
    // reported as a transport failure instead.
    server.answer("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
    EXPECT_EQ(-1, connect());
    EXPECT_STREQ("Empty login response from NAS", ds_last_error());

    server.close_without_answer();
    EXPECT_EQ(-1, connect());
    EXPECT_STREQ("HTTP connect failed: Empty response from server", ds_last_error());

    int port;
    {
        // The server goes away at the end of this block, so nothing listens on its port and the
        // connection is refused.
        script_server gone;
        port = gone.port();
    }
    EXPECT_EQ(-1, ds_connect("127.0.0.1", port, "u", "p"));
    EXPECT_EQ("HTTP connect failed: Failed to connect to 127.0.0.1:" + std::to_string(port),
              std::string(ds_last_error()));
}

TEST_F(SessionTest, SessionIdIsCutTo511AndUsedUnencoded)
{
    // 600 characters with a distinct first one show that the cut keeps the first 511 characters.
    std::string sid(600, 'a');
    sid[0] = 'Z';
    server.answer_json(R"({"success":true,"data":{"sid":")" + sid + R"(","did":"D-1"}})");
    ASSERT_EQ(0, connect());
    server.answer_json(R"({"success":true})");
    EXPECT_EQ(1, ds_ping());
    std::string kept = sid.substr(0, 511);
    // The ping goes to info.cgi with method getinfo. The cut sid is sent as is in both _sid and
    // the Cookie, and the Cookie adds the did from the login.
    EXPECT_EQ("GET /webapi/DownloadStation/info.cgi?api=SYNO.DownloadStation.Info&version=1&method=getinfo&_sid=" +
                  kept + " HTTP/1.1\r\n" + host_line() + ua_and_close + "Cookie: id=" + kept + "; did=D-1\r\n\r\n",
              server.last_request());
}

TEST_F(SessionTest, UnsafeSessionIdsAreRefused)
{
    // Refused: sids with CR/LF, a blank, ';', '&', '#' or non-ASCII, which could split a header
    // line or a cookie or query field, and a did with a line feed.
    const answer_case<int> cases[] = {
        {"line break", R"({"success":true,"data":{"sid":"S\r\nX-Injected: 1"}})", -1,
         "Invalid session id in login response"},
        {"blank", R"({"success":true,"data":{"sid":"S 1"}})", -1, "Invalid session id in login response"},
        {"semicolon", R"({"success":true,"data":{"sid":"S;did=x"}})", -1, "Invalid session id in login response"},
        {"ampersand", R"({"success":true,"data":{"sid":"S&_sid=x"}})", -1, "Invalid session id in login response"},
        {"hash", R"({"success":true,"data":{"sid":"S#x"}})", -1, "Invalid session id in login response"},
        {"not ASCII", R"({"success":true,"data":{"sid":"S\u00e9"}})", -1, "Invalid session id in login response"},
        {"device id with a line break", R"({"success":true,"data":{"sid":"S","did":"D\nX"}})", -1,
         "Invalid device id in login response"},
    };
    expect_answers(cases, [this] { return connect(); }, [] { EXPECT_EQ(0, ds_is_connected()); });
    server.clear_requests();
    // ds_ping returns 0 without connecting, so none of the refused answers left a session behind.
    EXPECT_EQ(0, ds_ping());
    EXPECT_EQ(0u, server.connection_count());
}

TEST_F(SessionTest, HostWithLineBreakNeverReachesTheWire)
{
    // CR/LF in the host is caught before any connection is made.
    EXPECT_EQ(-1, ds_connect("127.0.0.1\r\nX-Injected: 1", server.port(), "u", "p"));
    EXPECT_STREQ("HTTP connect failed: Invalid character in request host", ds_last_error());
    EXPECT_EQ(0u, server.connection_count());
}

TEST_F(SessionTest, FailedLoginAfterAGoodOneForgetsTheSession)
{
    log_in();
    // Code 119 on a new login drops the session from the earlier good one, including its sid.
    server.answer_json(R"({"success":false,"error":{"code":119}})");
    EXPECT_EQ(119, connect());
    EXPECT_EQ(0, ds_is_connected());
    EXPECT_EQ("", copy_session().sid);
}

TEST_F(SessionTest, DisconnectWhileNotConnectedSendsNothing)
{
    EXPECT_EQ(0, ds_disconnect());
    EXPECT_EQ(0u, server.connection_count());
    EXPECT_STREQ("", ds_last_error());
}

// The server holds the logout for 100 ms and never replies. The logout still returns 0 with no
// error, and the local session is forgotten.
TEST_F(SessionTest, DisconnectSendsLogoutOnceEvenWhenUnanswered)
{
    log_in(true);
    ASSERT_EQ(0, ds_set_timeout(1));
    server.stay_silent(std::chrono::milliseconds(100));
    EXPECT_EQ(0, ds_disconnect());
    EXPECT_EQ(0, ds_is_connected());
    EXPECT_STREQ("", ds_last_error());
    ASSERT_EQ(1u, server.connection_count());
    EXPECT_EQ("GET /webapi/entry.cgi?api=SYNO.API.Auth&version=1&method=logout&session=DownloadStation&_sid=SID HTTP/1.1\r\n" +
                  host_line() + ua_and_close + "Cookie: id=SID; did=DID\r\n\r\n",
              server.last_request());
    // Host, port and timeout survive the logout; only the sign-in state is cleared.
    session_view after = copy_session();
    EXPECT_EQ("127.0.0.1", after.host);
    EXPECT_EQ(server.port(), after.port);
    EXPECT_EQ(1, after.timeout_sec);
}

TEST_F(SessionTest, PingAnswers)
{
    log_in();
    // Ping returns 1 or 0, never a station code, and a failed ping keeps the session. Code 119, a
    // missing "success" and a root that is not an object all read as an expired session. A null
    // body is a transport failure.
    const answer_case<int> cases[] = {
        {"success", R"({"success":true,"data":[1]})", 1, ""},
        {"code 119", R"({"success":false,"error":{"code":119}})", 0, "Session expired or invalid"},
        {"no success", R"({"data":{}})", 0, "Session expired or invalid"},
        {"root not an object", "[true]", 0, "Session expired or invalid"},
        {"not JSON", "nope", 0, "Failed to parse ping response"},
        {"nothing", nullptr, 0, "Ping request failed: Empty response from server"},
    };
    // A failed ping keeps the session.
    expect_answers(cases, ds_ping, [] { EXPECT_EQ(1, ds_is_connected()); });
}

// A login whose answer comes after another thread has logged in or out
// again must not overwrite that newer state.
TEST_F(SessionTest, LoginAnsweredAfterANewerOneIsSuperseded)
{
    // The first thread's login blocks at the slow server. Meanwhile the main thread logs out, or
    // logs in at the main server. Released afterwards, the old login must report -1 and keep the
    // newer state.
    for (bool newer_is_logout : {false, true}) {
        SCOPED_TRACE(newer_is_logout ? "newer logout" : "newer login");
        log_in();
        script_server slow;
        slow.answer_when_released(script_server::json_response(R"({"success":true,"data":{"sid":"OLD"}})"));
        int result = 0;
        std::string message;
        std::thread first([&] {
            result = ds_connect("127.0.0.1", slow.port(), "user", "pass");
            message = ds_last_error();
        });
        // Wait until the slow station holds the first login's request.
        while (slow.connection_count() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        if (newer_is_logout) {
            server.answer_json(R"({"success":true})");
            EXPECT_EQ(0, ds_disconnect());
        } else {
            server.answer_json(R"({"success":true,"data":{"sid":"NEW"}})");
            EXPECT_EQ(0, connect());
        }
        slow.release();
        first.join();
        EXPECT_EQ(-1, result);
        EXPECT_EQ("Login superseded by another login or logout", message);
        EXPECT_EQ(newer_is_logout ? "" : "NEW", copy_session().sid);
        EXPECT_EQ(newer_is_logout ? 0 : 1, ds_is_connected());
    }
}

// Logins, pings and logouts on several threads at once: each call works on
// its own consistent copy of the session (run under ThreadSanitizer in CI).
TEST_F(SessionTest, ConcurrentConnectPingDisconnect)
{
    // Every request gets the same successful login answer, so any failure counted comes from the
    // threads interleaving, not from the server.
    server.answer_always(script_server::json_response(R"({"success":true,"data":{"sid":"S","did":"D"}})"));
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    // Six threads run 15 steps each. (t + i) % 3 rotates each thread through connect, ping and
    // disconnect, so all three calls overlap. Allowed outcomes: a superseded login, and a ping
    // returning 0 only when not connected. A disconnect must always return 0.
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 15; ++i) {
                switch ((t + i) % 3) {
                case 0:
                    if (connect() != 0 && std::string(ds_last_error()) != "Login superseded by another login or logout")
                        ++failures;
                    break;
                case 1:
                    if (ds_ping() == 0 && std::string(ds_last_error()) != "Not connected to NAS") ++failures;
                    break;
                default:
                    if (ds_disconnect() != 0) ++failures;
                }
            }
        });
    }
    for (auto &thread : threads) thread.join();
    EXPECT_EQ(0, failures.load());
    server.clear_requests();
    // After the threads, a fresh login and ping must still work, so no half-written state is left
    // behind.
    EXPECT_EQ(0, connect());
    EXPECT_EQ(1, ds_is_connected());
    EXPECT_EQ(1, ds_ping());
}

}  // namespace
