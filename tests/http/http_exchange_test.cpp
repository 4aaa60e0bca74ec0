/*
 * Tests http_request against a script_server that plays scripted answers on a loopback port and
 * records the last request it received. The run helper makes one call and copies status, head,
 * body and error text out of the response into an exchange value, so each test compares plain
 * strings. The tests check the exact bytes of the request head, how the answer is split and
 * decoded, and the return code and error text for each failure. Some failures must happen before
 * any connection is opened, which connection_count confirms.
 */
#include "http_client.h"
#include "script_server.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace {

using std::chrono::milliseconds;

// Plain copy of one call's outcome, so the checks never touch the response after run returns.
struct exchange {
    int rc;
    int status;
    std::string headers, body, error;
};

exchange run(const script_server &server, const char *method, const char *path, const char *cookie,
             const char *content_type, const char *body, size_t body_len, int timeout_sec = 5,
             const char *host = "127.0.0.1")
{
    scoped_response r;
    // Seeded with "unchanged" so a test can tell whether http_request wrote the buffer at all; a
    // success is expected to leave it empty.
    char error[http_error_capacity] = "unchanged";
    exchange e{};
    e.rc = http_request(method, host, server.port(), path, cookie, content_type, body, body_len,
                        timeout_sec, &r, error, sizeof error);
    e.status = r.status_code;
    // Head and body can be null, as after a failure, and a std::string must not be built from
    // null.
    if (r.headers) e.headers = r.headers;
    // Copies exactly body_len bytes, so a body holding NUL bytes survives intact.
    if (r.body) e.body.assign(r.body, r.body_len);
    e.error = error;
    return e;
}

exchange get(const script_server &server, const char *path = "/x")
{
    return run(server, "GET", path, nullptr, nullptr, nullptr, 0);
}

std::string host_line(const script_server &server)
{
    return "Host: 127.0.0.1:" + std::to_string(server.port()) + "\r\n";
}

// With cookie, content type and body all absent, the head is only the request line, Host,
// User-Agent, Connection: close and the blank line.
TEST(HttpRequest, PlainGetSendsExactlyFourLines)
{
    script_server server;
    server.answer("HTTP/1.1 200 OK\r\n\r\n{}");
    exchange e = get(server, "/webapi/a?b=c");
    EXPECT_EQ(0, e.rc);
    EXPECT_EQ("", e.error);
    EXPECT_EQ("GET /webapi/a?b=c HTTP/1.1\r\n" + host_line(server) +
                  "User-Agent: brellock-synology-downloadstation/1.0\r\nConnection: close\r\n\r\n",
              server.last_request());
}

// Optional headers follow the fixed ones in the order Cookie, Content-Type, Content-Length, and
// the body bytes follow the blank line unchanged.
TEST(HttpRequest, PostCarriesCookieContentTypeAndLength)
{
    script_server server;
    server.answer("HTTP/1.1 200 OK\r\n\r\n{}");
    exchange e = run(server, "POST", "/p", "id=abc; did=xyz", "text/plain", "0123456789", 10);
    EXPECT_EQ(0, e.rc);
    EXPECT_EQ("POST /p HTTP/1.1\r\n" + host_line(server) +
                  "User-Agent: brellock-synology-downloadstation/1.0\r\nConnection: close\r\n"
                  "Cookie: id=abc; did=xyz\r\nContent-Type: text/plain\r\nContent-Length: 10\r\n\r\n"
                  "0123456789",
              server.last_request());
}

TEST(HttpRequest, DefaultsAndBodilessLengths)
{
    script_server server;
    server.answer("HTTP/1.1 200 OK\r\n\r\n");
    server.answer("HTTP/1.1 200 OK\r\n\r\n");
    // A null method and a null path fall back to GET and "/".
    run(server, nullptr, nullptr, "id=s", nullptr, nullptr, 0);
    EXPECT_EQ("GET / HTTP/1.1\r\n" + host_line(server) +
                  "User-Agent: brellock-synology-downloadstation/1.0\r\nConnection: close\r\nCookie: id=s\r\n\r\n",
              server.last_request());
    // A body given with length 0 sends no Content-Length and no body.
    run(server, "POST", "/", nullptr, nullptr, "ignored", 0);
    EXPECT_EQ(std::string::npos, server.last_request().find("Content-Length"));
    EXPECT_EQ(std::string::npos, server.last_request().find("ignored"));
}

TEST(HttpRequest, LongRequestsAreSentWhole)
{
    script_server server;
    server.answer("HTTP/1.1 200 OK\r\n\r\nok");
    // A 100000-byte path and a 5000-byte cookie show that no fixed-size head buffer cuts the
    // request short.
    std::string path = "/long?v=" + std::string(100000, 'a');
    std::string cookie = "id=" + std::string(5000, 'c');
    exchange e = run(server, "GET", path.c_str(), cookie.c_str(), nullptr, nullptr, 0);
    EXPECT_EQ(0, e.rc);
    EXPECT_EQ("GET " + path + " HTTP/1.1\r\n" + host_line(server) +
                  "User-Agent: brellock-synology-downloadstation/1.0\r\nConnection: close\r\nCookie: " +
                  cookie + "\r\n\r\n",
              server.last_request());
}

TEST(HttpRequest, AnswerStatusHeadAndBody)
{
    script_server server;
    server.answer("HTTP/1.1 404 Not Found\r\n\r\nabc");
    exchange e = get(server);
    EXPECT_EQ(0, e.rc);
    EXPECT_EQ(404, e.status);
    // The head is returned without its blank-line separator; here it is only the status line.
    EXPECT_EQ("HTTP/1.1 404 Not Found", e.headers);
    EXPECT_EQ("abc", e.body);
}

TEST(HttpRequest, ContentLengthIsIgnoredTheAnswerEndsAtClose)
{
    script_server server;
    // Content-Length says 2 but six bytes follow; all six are kept because reading stops only at
    // close.
    server.answer("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nabcdef");
    EXPECT_EQ("abcdef", get(server).body);
}

TEST(HttpRequest, ChunkedAnswerOverTheWire)
{
    script_server server;
    // The chunk sizes are hexadecimal 3 and 2, the ";x=y" extension is skipped, and the 0 chunk
    // ends the body, giving 5 bytes. The header name is lower case.
    server.answer("HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n3\r\nabc\r\n2;x=y\r\nde\r\n0\r\n\r\n");
    EXPECT_EQ("abcde", get(server).body);
}

TEST(HttpRequest, LargeAnswerArrivesWhole)
{
    script_server server;
    std::string body;
    // Comma-separated numbers until the body reaches 3 MiB, so it spans many reads. EXPECT_TRUE on
    // == avoids printing megabytes when the check fails.
    for (int i = 0; body.size() < 3 * 1024 * 1024; ++i) body += std::to_string(i) + ",";
    server.answer("HTTP/1.1 200 OK\r\n\r\n" + body);
    exchange e = get(server);
    EXPECT_EQ(0, e.rc);
    EXPECT_EQ(body.size(), e.body.size());
    EXPECT_TRUE(body == e.body);
}

TEST(HttpRequest, FailuresAndTheirMessages)
{
    script_server server;
    // The server accepts the connection, then closes it without sending a byte.
    server.close_without_answer();
    exchange empty = get(server);
    EXPECT_EQ(-1, empty.rc);
    EXPECT_EQ("Empty response from server", empty.error);

    // Without "\r\n\r\n" the head cannot be split from the body.
    server.answer("HTTP/1.1 200 OK\r\nno blank line");
    exchange malformed = get(server);
    EXPECT_EQ(-1, malformed.rc);
    EXPECT_EQ("Malformed HTTP response (no header boundary)", malformed.error);
}

TEST(HttpRequest, InvalidHostOrPortTouchesNothing)
{
    script_server server;
    // Ports outside 1 to 65535 are refused. The response is pre-filled with status 7 and length 9
    // to show that even this early failure resets it to zero.
    for (int port : {0, -1, 65536, 70000}) {
        http_response r{7, nullptr, nullptr, 9};
        char error[http_error_capacity] = "x";
        EXPECT_EQ(-1, http_request("GET", "127.0.0.1", port, "/", nullptr, nullptr, nullptr, 0, 1, &r,
                                   error, sizeof error));
        EXPECT_STREQ("Invalid host or port", error);
        EXPECT_EQ(0, r.status_code);
        EXPECT_EQ(0u, r.body_len);
    }
    http_response r{};
    char error[http_error_capacity];
    EXPECT_EQ(-1, http_request("GET", nullptr, 5000, "/", nullptr, nullptr, nullptr, 0, 1, &r, error, sizeof error));
    EXPECT_STREQ("Invalid host or port", error);
    // None of the rejected calls reached the server.
    EXPECT_EQ(0u, server.connection_count());
}

TEST(HttpRequest, RefusedConnection)
{
    // The server is created and destroyed to get a port that was just in use and now has no
    // listener, so the connection is refused.
    int port;
    {
        script_server gone;
        port = gone.port();
    }
    http_response r{};
    char error[http_error_capacity];
    EXPECT_EQ(-1, http_request("GET", "127.0.0.1", port, "/", nullptr, nullptr, nullptr, 0, 2, &r,
                               error, sizeof error));
    EXPECT_EQ("Failed to connect to 127.0.0.1:" + std::to_string(port), std::string(error));
}

TEST(HttpRequest, UnknownHostFailsInLookup)
{
    http_response r{};
    char error[http_error_capacity];
    // The .invalid top-level domain is reserved and never resolves.
    EXPECT_EQ(-1, http_request("GET", "no-such-host.invalid", 5000, "/", nullptr, nullptr, nullptr, 0,
                               2, &r, error, sizeof error));
    // rfind at position 0 checks only the prefix; the resolver's own text follows it and varies by
    // platform.
    EXPECT_EQ(0, std::string(error).rfind("DNS lookup failed for no-such-host.invalid: ", 0)) << error;
}

TEST(HttpRequest, ErrorTextIsCutToItsBuffer)
{
    http_response r{};
    char error[8];
    // Port 0 fails validation, and the 8-byte buffer holds seven characters plus the terminator,
    // so "Invalid host or port" is cut to "Invalid".
    EXPECT_EQ(-1, http_request("GET", "h", 0, "/", nullptr, nullptr, nullptr, 0, 1, &r, error, sizeof error));
    EXPECT_STREQ("Invalid", error);
    // A null buffer of size 0 must still give -1 without any write.
    EXPECT_EQ(-1, http_request("GET", "h", 0, "/", nullptr, nullptr, nullptr, 0, 1, &r, nullptr, 0));
}

TEST(HttpRequest, ZeroTimeOutMeansTenSeconds)
{
    script_server server;
    // Silent longer than a time-out of 1 or 2 seconds would wait.
    server.answer_after(milliseconds(2500), "HTTP/1.1 200 OK\r\n\r\nok");
    exchange e = run(server, "GET", "/", nullptr, nullptr, nullptr, 0, 0);
    EXPECT_EQ(0, e.rc) << e.error;
    EXPECT_EQ("ok", e.body);
}

TEST(HttpRequest, ReceiveTimeOutKeepsWhatArrived)
{
    script_server server;
    // Per the check below, only the first byte arrives within the 1-second receive time-out.
    server.trickle("HTTP/1.1 200 OK\r\n\r\nab", milliseconds(1500));
    auto start = std::chrono::steady_clock::now();
    exchange e = run(server, "GET", "/", nullptr, nullptr, nullptr, 0, 1);
    // The 3-second bound shows the call ends at the time-out instead of waiting for the whole
    // trickle.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
    EXPECT_EQ(-1, e.rc);  // the first byte only: no header boundary yet
    EXPECT_EQ("Malformed HTTP response (no header boundary)", e.error);
}

TEST(HttpRequest, ControlBytesNeverReachTheHead)
{
    script_server server;
    struct field_case { const char *path, *cookie, *content_type, *host, *error; };
    // A CR, LF or space in a field could add header lines or break the request line, so each is
    // rejected with a message naming the field.
    const field_case cases[] = {
        {"/a\r\nX: y", nullptr, nullptr, "127.0.0.1", "Invalid character in request path"},
        {"/a b", nullptr, nullptr, "127.0.0.1", "Invalid character in request path"},
        {"/", "id=a\r\nX: y", nullptr, "127.0.0.1", "Invalid character in request cookie"},
        {"/", nullptr, "text/plain\n", "127.0.0.1", "Invalid character in request content type"},
        {"/", nullptr, nullptr, "127.0.0.1\r\nX: y", "Invalid character in request host"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.error);
        exchange e = run(server, "GET", c.path, c.cookie, c.content_type, nullptr, 0, 1, c.host);
        EXPECT_EQ(-1, e.rc);
        EXPECT_EQ(c.error, e.error);
    }
    // Validation happens before any connection is opened.
    EXPECT_EQ(0u, server.connection_count());
}

}  // namespace
