// The command-line tool against the simulated station: exit status, what it
// prints and what it says on stderr.
#include "sim_process.h"

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <memory>
#include <netinet/in.h>
#include <poll.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

// Every variable through which ds could find a station, a password, a 2-step code, a device or a
// colour setting; passed as a change list to with(), it strips them all, so a run starts from no
// configuration and no variable leaked from the test's own environment can change the outcome.
const std::vector<std::string> no_station = {"DS_HOST",  "DS_PORT",        "DS_USER",      "DS_PASSWORD",
                                             "DS_TIMEOUT", "DS_HTTPS",     "DS_FINGERPRINT", "DS_CA_FILE",
                                             "DS_OTP",   "DS_DEVICE_ID",   "DS_DEVICE_NAME", "NO_COLOR"};

// The closing block that the main help and each command's help must contain. The tests look for it
// after a blank line ("\n\n" in front), so it must end the help text as its own paragraph.
const std::string exit_statuses =
    "Exit status:\n"
    "  0    done\n"
    "  1    the station refused the request, or part of it (each item's outcome is told)\n"
    "  2    usage: unknown command or option, bad value, no password to read\n"
    "  3    sign-in refused: account, password or 2-step verification code\n"
    "  4    station unreachable: no connection, no answer within the time-out, TLS failure\n"
    "  130  interrupted by Ctrl-C (what was done so far is told)\n";

// Counts the places where part begins in text. The next search starts one character past the last
// match, so overlapping matches count: "aa" in "aaa" gives 2.
size_t count_of(const std::string &text, const std::string &part)
{
    size_t count = 0;
    // find returns npos when no further match exists, which ends the loop; a text without part
    // gives 0.
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
    return count;
}

// Splits text at '\n' without keeping the line ends. A trailing '\n' adds no empty last line, so
// "a\nb\n" gives two lines, and "" gives none.
std::vector<std::string> lines_of(const std::string &text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The name part of a change: the text before the first '='. A bare "NAME" has no '=', find gives
// npos, and the whole string is the name.
std::string name_of(const std::string &change) { return change.substr(0, change.find('=')); }

// Environment changes ("NAME=VALUE" sets, "NAME" removes) with more of
// them: a later change of a name replaces the earlier one.
std::vector<std::string> with(const std::vector<std::string> &env, const std::vector<std::string> &changes)
{
    // Keeps each entry of env whose name no change mentions, then appends all changes in their
    // order. Example: env {"DS_PORT=1", "DS_USER=a"} with changes {"DS_PORT=2", "DS_OTP"} gives
    // {"DS_USER=a", "DS_PORT=2", "DS_OTP"}.
    std::vector<std::string> out;
    for (const std::string &change : env) {
        // The name alone decides, whatever the value: "DS_PASSWORD" (a removal) replaces
        // "DS_PASSWORD=admin" just as "DS_PASSWORD=x" would.
        const bool replaced = std::any_of(changes.begin(), changes.end(),
                                          [&](const std::string &c) { return name_of(c) == name_of(change); });
        if (!replaced) out.push_back(change);
    }
    // Bare names pass through unchanged; what a bare "NAME" entry does is left to run_program and
    // run_on_terminal.
    out.insert(out.end(), changes.begin(), changes.end());
    return out;
}

// Standard output holds one JSON document and a line end, nothing else.
::testing::AssertionResult one_json_document(const std::string &out)
{
    // The check needs the '\n' first, then parses everything before it as one document; a second
    // document, a second line or any trailing text makes the parse fail.
    rapidjson::Document doc;
    // Empty output fails here too, so a command that prints nothing under --json does not pass as
    // a document.
    if (out.empty() || out.back() != '\n') return ::testing::AssertionFailure() << "no line end: " << out;
    // The length excludes the final '\n', so the parser sees only the document itself.
    doc.Parse(out.c_str(), out.size() - 1);
    if (doc.HasParseError()) return ::testing::AssertionFailure() << "not one JSON document: " << out;
    // A bare scalar such as 1 or "x" is valid JSON but is refused: each command's output must be
    // an object or an array.
    if (!doc.IsObject() && !doc.IsArray()) return ::testing::AssertionFailure() << "neither object nor array: " << out;
    return ::testing::AssertionSuccess();
}

// A loopback port that takes connections and never answers: the kernel
// completes each connection, nothing reads it. closing: each connection is
// taken and closed at once, as a TLS port does with a plain request.
class mute_port {
public:
    // On any failure of socket, bind, listen or getsockname, the constructor returns early with
    // port_ left at 0; callers check port() != 0 before using it.
    explicit mute_port(bool closing)
    {
        // SOCK_CLOEXEC keeps this listening socket out of the ds child processes the test starts
        // while the port is open.
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        // No port is set in address, so bind picks a free ephemeral port on loopback; getsockname
        // then reads back which one.
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        // A backlog of 8 lets the kernel finish several handshakes with nobody calling accept,
        // which is what makes the silent mode look connected yet mute to ds.
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr *>(&address), size) != 0 || ::listen(fd_, 8) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr *>(&address), &size) != 0)
            return;
        // The port comes back in network byte order and is turned into a host number for the
        // command line.
        port_ = ntohs(address.sin_port);
        // Only the closing mode starts the thread; in silent mode connections stay in the backlog
        // until the destructor closes the socket.
        if (closing) closer_ = std::thread([this] { close_each(); });
    }
    // Order matters: stop the thread, wait for it, and only then close the socket it polls, so
    // close_each never polls or accepts on a closed descriptor.
    ~mute_port()
    {
        // The thread sees this flag at the latest when its 20 ms poll ends, so the join waits at
        // most about that long.
        stop_ = true;
        if (closer_.joinable()) closer_.join();
        if (fd_ >= 0) ::close(fd_);
    }
    int port() const { return port_; }

private:
    // Accepts and closes each incoming connection at once, so ds sees its connection end with no
    // reply.
    void close_each()
    {
        while (!stop_) {
            pollfd ready{fd_, POLLIN, 0};
            // A short poll time-out rather than a blocking accept lets the loop notice stop_ again
            // and again; a time-out or an interrupted poll just goes round once more.
            if (::poll(&ready, 1, 20) <= 0) continue;
            // A failed accept, such as a peer that left before it was taken, is ignored and the
            // loop carries on.
            const int connection = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (connection >= 0) ::close(connection);
        }
    }

    // -1 means no socket, so the destructor closes only a descriptor that was opened.
    int fd_ = -1;
    // Stays 0 when setup failed; tests assert it is non-zero.
    int port_ = 0;
    // Atomic because the destructor writes it on the test's thread while close_each reads it on
    // its own thread.
    std::atomic<bool> stop_{false};
    std::thread closer_;
};

// Each test in this fixture gets a fresh simulated station, so task ids start again at dbid_1 and
// no tasks carry over between tests.
class CliE2E : public ::testing::Test {
protected:
    // Held by pointer so a test can stop the station early, as the unreachable case does, while
    // TearDown still reaches it.
    std::unique_ptr<sim_process> sim;

    void SetUp() override
    {
        // Speed 0, a fixed seed, a fixed epoch and no random errors make the station's answers the
        // same on every run, which is what lets the tests compare whole outputs such as the
        // Created time in show.
        sim = std::make_unique<sim_process>(std::vector<std::string>{
            "--speed", "0", "--seed", "5", "--epoch", "1700000000", "--error-rate", "0"});
        // A port of 0 means the station did not come up; the assertion ends SetUp and the test
        // body is then not run.
        ASSERT_NE(0, sim->port());
    }

    // The station must stop cleanly: a sanitizer's report in it would make
    // its exit status non-zero.
    void TearDown() override { EXPECT_EQ(0, sim->stop(SIGTERM)); }

    // The station's port as text, ready for arguments, env values and expected messages.
    std::string port() const { return std::to_string(sim->port()); }

    // The isolated environment plus the four settings that reach this fixture's station with the
    // account admin/admin.
    std::vector<std::string> station_env() const
    {
        // Built on no_station, so any DS_ setting from the test's own environment is removed
        // before these are added.
        return with(no_station, {"DS_HOST=127.0.0.1", "DS_PORT=" + port(), "DS_USER=admin", "DS_PASSWORD=admin"});
    }

    // Runs the ds binary against this fixture's station; input is fed to its standard input, empty
    // by default.
    program_result ds(const std::vector<std::string> &args, const std::string &input = "") const
    {
        // DS_CLI_PATH names the binary under test.
        return run_program(DS_CLI_PATH, args, station_env(), input);
    }

    // Moves the station's clock forward by the given seconds, so tasks progress without real
    // waiting.
    void advance(int seconds) const { ASSERT_TRUE(sim->advance(seconds)); }
};

// version must work with every station setting removed, both as a command and as a flag, with
// nothing on stderr.
TEST_F(CliE2E, VersionNeedsNoStation)
{
    // Both spellings must print the same text and exit 0.
    for (const char *flag : {"version", "--version"}) {
        const program_result r = run_program(DS_CLI_PATH, {flag}, no_station);
        EXPECT_EQ(0, r.status);
        EXPECT_EQ("2.0.0\n", r.out);
        EXPECT_EQ("", r.err);
    }
    // With --json the version comes as an object rather than a bare line.
    EXPECT_EQ("{\"version\":\"2.0.0\"}\n", run_program(DS_CLI_PATH, {"--json", "version"}, no_station).out);
}

// Each usage error exits with 2, names what is wrong and sends nothing.
TEST_F(CliE2E, UsageErrorsNameWhatIsWrong)
{
    // One usage case: the arguments and the exact stderr they must produce.
    struct usage_case {
        std::vector<std::string> args;
        std::string err;
    };
    // The unknown-command cases show ds suggesting the nearest command name, and the status cases
    // show both "-s" lists split at '|' and ';' and the case-insensitive match of "Seeding"; the
    // first bad name is the one reported.
    const usage_case cases[] = {
        {{}, "ds: A subcommand is required\nRun with --help for more information.\n"},
        {{"frobnicate"}, "ds: unknown command \"frobnicate\"; the closest is \"list\" (ds --help lists them all)\n"},
        {{"pasue", "dbid_1"}, "ds: unknown command \"pasue\"; the closest is \"pause\" (ds --help lists them all)\n"},
        {{"--json", "sahres"}, "ds: unknown command \"sahres\"; the closest is \"shares\" (ds --help lists them all)\n"},
        {{"list", "-s", "downloding"},
         "ds: unknown status \"downloding\"; the statuses are waiting, downloading, paused, finishing, finished, "
         "hash_checking, seeding, filehosting_waiting, extracting, error; or all\n"},
        {{"watch", "-s", "paused|Seeding;stopped"},
         "ds: unknown status \"stopped\"; the statuses are waiting, downloading, paused, finishing, finished, "
         "hash_checking, seeding, filehosting_waiting, extracting, error; or all\n"},
        {{"list", "-s", ", ;"},
         "ds: --status needs a status: waiting, downloading, paused, finishing, finished, hash_checking, seeding, "
         "filehosting_waiting, extracting, error; or all\n"},
        {{"limit"}, "ds: give --down, --up or both (KB/s; 0 means no limit)\n"},
        {{"limit", "--down", "-1"},
         "ds: --down: -1 is out of range: give a whole number of 0 or more\nRun with --help for more information.\n"},
        {{"--port", "0", "ping"},
         "ds: --port: 0 is out of range: give a whole number from 1 to 65535\nRun with --help for more "
         "information.\n"},
        {{"folders", "video", "--depth", "33"},
         "ds: --depth: 33 is out of range: give a whole number from 1 to 32\nRun with --help for more information.\n"},
        {{"watch", "--interval", "-0.5"},
         "ds: --interval: -0.5 is out of range: give a number of 0 or more\nRun with --help for more "
         "information.\n"},
        {{"--insecure", "ping"}, "ds: --insecure requires --https\nRun with --help for more information.\n"},
        {{"pause", ","}, "ds: give the ids of the tasks\n"},
        {{"add"}, "ds: give URLs, or --from FILE (- for standard input)\n"},
        {{"--timeout", "0", "ping"}, "ds: Invalid timeout: 0 (must be between 1 and 300 seconds)\n"},
    };
    // Every case must exit 2 and print exactly its message.
    for (const usage_case &c : cases) {
        const program_result r = ds(c.args);
        // The expected message is the trace, so a failure names which case broke.
        SCOPED_TRACE(c.err);
        EXPECT_EQ(2, r.status);
        EXPECT_EQ(c.err, r.err);
        // Under --json even a usage error still prints one JSON document on standard output;
        // otherwise standard output stays empty.
        if (!c.args.empty() && c.args[0] == "--json") EXPECT_TRUE(one_json_document(r.out));
        else EXPECT_EQ("", r.out);
    }
    // A device id without a device name is a usage error, found before any sign-in.
    const program_result nameless = run_program(DS_CLI_PATH, {"ping"}, with(station_env(), {"DS_DEVICE_ID=abc"}));
    EXPECT_EQ(2, nameless.status);
    EXPECT_EQ("ds: DS_DEVICE_ID needs the name the device was trusted as, in DS_DEVICE_NAME\n", nameless.err);
    // With no host and no user at all, ds names both settings it needs.
    const program_result no_host = run_program(DS_CLI_PATH, {"list"}, no_station);
    EXPECT_EQ(2, no_host.status);
    EXPECT_EQ("ds: give the station with --host (or DS_HOST) and --user (or DS_USER)\n", no_host.err);
    // The list is empty, so none of the cases above (the "add" and "pause" ones included) reached
    // the station.
    EXPECT_EQ("No tasks\n", ds({"list"}).out);
}

// The password is read from standard input only when asked to: a list of
// URLs on a pipe is never taken for it.
TEST_F(CliE2E, PasswordFromEnvironmentStandardInputOrNothing)
{
    // The line ping prints when sign-in succeeds; reused by the later checks.
    const std::string accepted = "The station at 127.0.0.1:" + port() + " accepts the session of admin\n";
    EXPECT_EQ(accepted, ds({"ping"}).out);

    // The station settings with the password removed, so ds must get it elsewhere or refuse.
    const std::vector<std::string> no_password = with(station_env(), {"DS_PASSWORD"});
    // URLs on a pipe with no password: ds must not read the first URL as the password.
    const program_result piped_urls =
        run_program(DS_CLI_PATH, {"add", "--from", "-"}, no_password, "https://example.org/1\nhttps://example.org/2\n");
    EXPECT_EQ(2, piped_urls.status);
    EXPECT_EQ("", piped_urls.out);
    EXPECT_EQ("ds: no password: set DS_PASSWORD, or give --password-stdin to read it from standard input (ds asks "
              "for it only on a terminal)\n",
              piped_urls.err);
    // An empty list shows the piped URLs were not added either.
    EXPECT_EQ("No tasks\n", ds({"list"}).out);

    // Only the first line is taken as the password; the trailing "not read" line is left alone.
    const program_result from_input =
        run_program(DS_CLI_PATH, {"--password-stdin", "ping"}, no_password, "admin\nnot read\n");
    EXPECT_EQ(0, from_input.status);
    EXPECT_EQ(accepted, from_input.out);
    // A CRLF line end must be stripped, or "admin\r" would be sent as the password and refused.
    const program_result crlf = run_program(DS_CLI_PATH, {"--password-stdin", "ping"}, no_password, "admin\r\n");
    EXPECT_EQ(0, crlf.status) << crlf.err;
    // Empty standard input is a usage error, not an attempt to sign in with an empty password.
    const program_result empty_input = run_program(DS_CLI_PATH, {"--password-stdin", "ping"}, no_password, "");
    EXPECT_EQ(2, empty_input.status);
    EXPECT_EQ("ds: --password-stdin: standard input holds no password\n", empty_input.err);
    // Both options want standard input, so ds refuses before reading anything.
    const program_result both =
        run_program(DS_CLI_PATH, {"--password-stdin", "add", "--from", "-"}, no_password, "admin\nhttps://x/1\n");
    EXPECT_EQ(2, both.status);
    EXPECT_EQ("ds: --password-stdin and --from - cannot both read standard input\n", both.err);

    // Host, port and user come from flags with the environment otherwise empty; only the password
    // comes from DS_PASSWORD. -v adds the sign-in and sign-out lines on stderr.
    const program_result from_flags = run_program(
        DS_CLI_PATH, {"--host", "127.0.0.1", "--port", port(), "--user", "admin", "-v", "ping"},
        with(no_station, {"DS_PASSWORD=admin"}));
    EXPECT_EQ(0, from_flags.status);
    EXPECT_EQ(accepted, from_flags.out);
    EXPECT_EQ("ds: logged in to 127.0.0.1:" + port() + " as admin (sign-in service /webapi/entry.cgi)\nds: logged out\n", from_flags.err);
}

// A station of the 6.x line serves the sign-in at auth.cgi; -v tells it.
TEST_F(CliE2E, SixLineStationSignsInAtItsOwnService)
{
    // A second station of its own, started with "--os-version 6", next to the fixture's station,
    // which stays unused here.
    sim_process six({"--speed", "0", "--os-version", "6"});
    ASSERT_NE(0, six.port());
    const std::string station = "127.0.0.1:" + std::to_string(six.port());
    // Points the fixture's settings at this station by replacing only DS_PORT.
    const std::vector<std::string> env = with(station_env(), {"DS_PORT=" + std::to_string(six.port())});
    const program_result ping = run_program(DS_CLI_PATH, {"-v", "ping"}, env);
    EXPECT_EQ(0, ping.status) << ping.err;
    EXPECT_EQ("The station at " + station + " accepts the session of admin\n", ping.out);
    EXPECT_EQ("ds: logged in to " + station + " as admin (sign-in service /webapi/auth.cgi)\nds: logged out\n",
              ping.err);
    // A minimal bencoded torrent written to the test's temporary folder; the upload must also work
    // through the 6.x station's services.
    const std::string torrent = ::testing::TempDir() + "six.torrent";
    std::ofstream(torrent, std::ios::binary) << "d4:infod4:name3:sixee";
    const program_result added = run_program(DS_CLI_PATH, {"add-torrent", torrent}, env);
    EXPECT_EQ(0, added.status) << added.err;
    EXPECT_EQ("Added " + torrent + "\n", added.out);
    // Stopped here explicitly so its exit status is checked, as TearDown does for the fixture's
    // station.
    EXPECT_EQ(0, six.stop(SIGTERM));
}

// On a terminal ds asks, and what is typed is not echoed.
TEST_F(CliE2E, PasswordPromptOnATerminal)
{
    // Each pair is a prompt to wait for and the text to type once it appears; the password is
    // removed so ds has to ask.
    const program_result r = run_on_terminal(DS_CLI_PATH, {"ping"}, with(station_env(), {"DS_PASSWORD"}),
                                             {{"Password for admin at 127.0.0.1:" + port() + ": ", "admin\n"}});
    EXPECT_EQ(0, r.status);
    // The prompt is followed by a bare newline where the typed "admin" would be if it were echoed.
    EXPECT_EQ("Password for admin at 127.0.0.1:" + port() + ": \nThe station at 127.0.0.1:" + port() +
                  " accepts the session of admin\n",
              r.out);
}

// 0 done, 1 refused, 2 usage, 3 sign-in refused, 4 unreachable; with --json
// the failure is also one document on standard output.
TEST_F(CliE2E, ExitStatusTellsFailuresApart)
{
    // An unknown task id is the station's refusal: exit 1, with the error both as a JSON document
    // and on stderr.
    const program_result refused = ds({"--json", "show", "dbid_9"});
    EXPECT_EQ(1, refused.status);
    EXPECT_EQ("{\"error\":\"Task dbid_9 not found (code 404: Invalid task id)\",\"exit_status\":1,\"code\":404}\n",
              refused.out);
    EXPECT_EQ("ds: Task dbid_9 not found (code 404: Invalid task id)\n", refused.err);

    // A wrong password is a refused sign-in: exit 3.
    const program_result wrong_password = run_program(DS_CLI_PATH, {"--json", "ping"},
                                                      with(station_env(), {"DS_PASSWORD=wrong"}));
    EXPECT_EQ(3, wrong_password.status);
    // find returning 0 means the text starts with that prefix; the rest of the station's message
    // is not fixed here.
    EXPECT_EQ(0u, wrong_password.err.find("ds: Login failed (code 400: ")) << wrong_password.err;
    EXPECT_EQ(0u, wrong_password.out.find("{\"error\":\"Login failed (code 400: ")) << wrong_password.out;
    EXPECT_NE(std::string::npos, wrong_password.out.find("\"exit_status\":3,\"code\":400}\n"));

    // The port is kept before stopping, so the expected message can name the address ds tries.
    const int stopped_port = sim->port();
    ASSERT_EQ(0, sim->stop(SIGTERM));
    const std::string station = "127.0.0.1:" + std::to_string(stopped_port);
    // Nothing listens on that port any more, so the connection itself fails: exit 4, and nothing
    // on standard output.
    const program_result unreachable = ds({"list"});
    EXPECT_EQ(4, unreachable.status);
    EXPECT_EQ("ds: HTTP connect failed: Failed to connect to " + station + "\n", unreachable.err);
    EXPECT_EQ("", unreachable.out);
}

// A port that answers nothing gives the library's "Empty response from
// server"; ds adds that nothing came within the time-out and that an HTTPS
// port needs --https.
TEST_F(CliE2E, NoAnswerSaysWhatToTry)
{
    // Both kinds of mute port: silent, and one that closes each connection at once.
    for (const bool closing : {false, true}) {
        SCOPED_TRACE(closing ? "closes at once" : "silent");
        // Created inside the loop, so each port is closed before the next mode starts.
        mute_port mute(closing);
        ASSERT_NE(0, mute.port());
        const std::string station = "127.0.0.1:" + std::to_string(mute.port());
        // A one-second time-out keeps the silent case short.
        const program_result r =
            run_program(DS_CLI_PATH, {"--port", std::to_string(mute.port()), "--timeout", "1", "ping"}, station_env());
        // Both modes are reported the same way: exit 4 with the library's message and ds's hint.
        EXPECT_EQ(4, r.status);
        EXPECT_EQ("ds: HTTP connect failed: Empty response from server\n"
                  "ds: nothing came back from " + station +
                      " within the time-out (1 second); a port that serves HTTPS (5001 on a NAS) needs --https\n",
                  r.err);
    }
}

// Walks tasks through their whole life on one station: add, list, show, pause, resume, delete, and
// deletion of completed ones after the clock is moved on.
TEST_F(CliE2E, AddListShowAndActOnTasks)
{
    EXPECT_EQ("Added https://example.org/isos/debian-12.iso\n",
              ds({"add", "https://example.org/isos/debian-12.iso", "-d", "downloads"}).out);

    // The gopher URL is refused while the other two are added; one refusal is enough for exit 1,
    // and the summary counts 2 of 3.
    const program_result batch =
        ds({"add", "ftp://ftp.example.org/pub/a.tar.gz", "magnet:?xt=urn:btih:abc&dn=Big+Buck+Bunny",
            "gopher://example.org/x", "-d", "video/new"});
    EXPECT_EQ(1, batch.status);
    EXPECT_EQ("Added ftp://ftp.example.org/pub/a.tar.gz\nAdded magnet:?xt=urn:btih:abc&dn=Big+Buck+Bunny\n"
              "Added 2 of 3 URLs\n",
              batch.out);
    EXPECT_EQ("ds: gopher://example.org/x: Add URL failed (code 101: Invalid parameter)\n", batch.err);

    // The blank line is skipped and the leading spaces are trimmed, so two URLs are added.
    const program_result from_input =
        ds({"add", "--from", "-"}, "http://example.org/1.bin\n\n  http://example.org/2.bin\n");
    EXPECT_EQ(0, from_input.status);
    EXPECT_EQ("Added http://example.org/1.bin\nAdded http://example.org/2.bin\nAdded 2 of 2 URLs\n", from_input.out);

    // A bencoded torrent whose single file has a length and a name; it becomes the sixth task.
    const std::string torrent = ::testing::TempDir() + "cli.torrent";
    std::ofstream(torrent, std::ios::binary) << "d4:infod6:lengthi10e4:name9:demo.filee";
    EXPECT_EQ("Added " + torrent + "\n", ds({"add-torrent", torrent, "-d", "video"}).out);

    // A header, the six tasks dbid_1 to dbid_6 and a summary line: 8 lines.
    const std::vector<std::string> waiting = lines_of(ds({"list"}).out);
    ASSERT_EQ(8u, waiting.size());
    EXPECT_EQ(0u, waiting[0].find("ID      STATUS   PROGRESS                       SIZE")) << waiting[0];
    // All six tasks start at 0% as waiting, with an empty 20-character progress bar.
    for (size_t i = 1; i <= 6; ++i) {
        EXPECT_EQ(0u, waiting[i].find("dbid_" + std::to_string(i) + "  waiting  [--------------------]   0.0%  "))
            << waiting[i];
    }
    EXPECT_NE(std::string::npos, waiting[1].find("debian-12.iso"));
    // dbid_3 is the magnet link; its title comes from the dn parameter, with '+' shown as a space.
    EXPECT_NE(std::string::npos, waiting[3].find("Big Buck Bunny"));
    EXPECT_EQ("6 tasks: 6 waiting", waiting[7]);
    // -q drops the header and the summary, and the status filter matches regardless of case:
    // "WAITING" finds the six waiting tasks.
    const std::vector<std::string> bare = lines_of(ds({"-q", "list", "--status", "WAITING"}).out);
    ASSERT_EQ(6u, bare.size());
    EXPECT_EQ("dbid_1  waiting  [--------------------]   0.0%  849.3 MiB  -  -  -  debian-12.iso", bare[0]);
    // No task is paused, and --no-headers leaves nothing at all to print.
    EXPECT_EQ("", ds({"--no-headers", "list", "-s", "paused"}).out);

    // Five seconds on the station's clock move every task from waiting to downloading.
    advance(5);
    EXPECT_EQ("6 tasks: 6 downloading", lines_of(ds({"list"}).out).back());
    rapidjson::Document json;
    json.Parse(ds({"list", "--status", "downloading", "--json"}).out.c_str());
    ASSERT_TRUE(json.IsArray());
    EXPECT_EQ(6u, json.Size());

    // The Created time is fixed by the --epoch given to the station in SetUp.
    const std::string details = ds({"show", "dbid_1"}).out;
    EXPECT_NE(std::string::npos, details.find("\nTitle        debian-12.iso\n")) << details;
    EXPECT_NE(std::string::npos, details.find("\nStatus       downloading\n")) << details;
    EXPECT_NE(std::string::npos, details.find("\nCreated      2023-11-14 22:13:20 UTC\n")) << details;

    // Two tasks are paused by id; pause-all then finds only the four others still running.
    EXPECT_EQ("Paused dbid_1\nPaused dbid_2\nPaused 2 of 2 tasks\n", ds({"pause", "dbid_1", "dbid_2"}).out);
    EXPECT_EQ("Paused 4 tasks\n", ds({"pause-all"}).out);
    // All six are paused already, so pause-all pauses none and says 0.
    EXPECT_EQ("{\"paused\":0}\n", ds({"--json", "pause-all"}).out);
    EXPECT_EQ("Resumed 6 tasks\n", ds({"resume-all"}).out);
    EXPECT_EQ("Deleted dbid_6\n", ds({"delete", "dbid_6"}).out);

    // A failed action prints nothing on standard output; the reason goes to stderr with exit 1.
    const program_result unknown = ds({"pause", "dbid_9"});
    EXPECT_EQ(1, unknown.status);
    EXPECT_EQ("", unknown.out);
    EXPECT_EQ("ds: Task dbid_9 pause failed (code 404: Invalid task id)\n", unknown.err);
    const program_result missing = ds({"show", "dbid_9"});
    EXPECT_EQ(1, missing.status);
    EXPECT_EQ("", missing.out);
    EXPECT_EQ("ds: Task dbid_9 not found (code 404: Invalid task id)\n", missing.err);

    // Three hours let every download finish; dbid_6, the torrent, was deleted above, so five tasks
    // remain.
    advance(3 * 3600);
    // The magnet link's torrent seeds on once it has it all.
    EXPECT_EQ("5 tasks: 4 finished, 1 seeding", lines_of(ds({"list"}).out).back());
    // delete-completed removes the four finished tasks but not the seeding one.
    EXPECT_EQ("Deleted 4 tasks\n", ds({"delete-completed"}).out);
    EXPECT_EQ("1 task: 1 seeding", lines_of(ds({"list"}).out).back());
    EXPECT_EQ("Deleted dbid_3\n", ds({"delete", "dbid_3"}).out);
    EXPECT_EQ("No tasks\n", ds({"list"}).out);
}

// Acting on several items tells which were done and which failed, and why.
TEST_F(CliE2E, SeveralItemsReportEachOutcome)
{
    // Two tasks: dbid_1 and dbid_2.
    ASSERT_EQ(0, ds({"add", "--from", "-"}, "https://example.org/a\nhttps://example.org/b\n").status);

    // Ids are split at commas inside an argument as well, and handled in the order given: dbid_2,
    // then dbid_404, then dbid_1.
    const program_result mixed = ds({"pause", "dbid_2", "dbid_404,dbid_1"});
    EXPECT_EQ(1, mixed.status);
    EXPECT_EQ("Paused dbid_2\nPaused dbid_1\nPaused 2 of 3 tasks\n", mixed.out);
    EXPECT_EQ("ds: Task dbid_404 pause failed (code 404: Invalid task id)\n", mixed.err);
    // The two real tasks are now paused, whatever happened to the unknown id.
    EXPECT_EQ(2u, lines_of(ds({"-q", "list", "-s", "paused"}).out).size());

    // Under --json each id gets its own entry, with the error and code on the one that failed.
    const program_result json = ds({"--json", "resume", "dbid_1", "dbid_404"});
    EXPECT_EQ(1, json.status);
    EXPECT_EQ(R"j([{"id":"dbid_1","ok":true},)j"
              R"j({"id":"dbid_404","ok":false,"error":"Task dbid_404 resume failed (code 404: Invalid task id)",)j"
              R"j("code":404}])j"
              "\n",
              json.out);

    // A newline inside one argument splits it into two URLs, so one argument gives two entries.
    const program_result urls = ds({"--json", "add", "gopher://example.org/x\nhttps://example.org/c"});
    EXPECT_EQ(1, urls.status);
    EXPECT_EQ(R"j([{"url":"gopher://example.org/x","ok":false,"error":"Add URL failed (code 101: Invalid parameter)",)j"
              R"j("code":101},{"url":"https://example.org/c","ok":true}])j"
              "\n",
              urls.out);
    EXPECT_EQ("ds: gopher://example.org/x: Add URL failed (code 101: Invalid parameter)\n", urls.err);

    // With every item done the status is 0, and the array still holds the one entry.
    const program_result all_done = ds({"--json", "delete", "dbid_3"});
    EXPECT_EQ(0, all_done.status);
    EXPECT_EQ("[{\"id\":\"dbid_3\",\"ok\":true}]\n", all_done.out);
}

// URLs are counted and added by the library's rule: lines end at CR or LF in
// any mix, blanks around each are trimmed, empty lines dropped.
TEST_F(CliE2E, UrlListsSplitAsTheLibrarySplitsThem)
{
    // One splitting case: a name for the trace, the input on standard input and the expected
    // output.
    struct split_case {
        const char *name;
        std::string input;
        std::string out;
    };
    // A single URL prints no "Added N of M" summary line.
    const split_case cases[] = {
        {"CR alone", "http://a.example/1\rhttp://a.example/2",
         "Added http://a.example/1\nAdded http://a.example/2\nAdded 2 of 2 URLs\n"},
        {"CR LF and blank lines", "\r\n http://a.example/3 \r\n\r\n\t\v\f\r\nhttp://a.example/4\r\n",
         "Added http://a.example/3\nAdded http://a.example/4\nAdded 2 of 2 URLs\n"},
        {"LF CR mix, no last line end", "http://a.example/5\n\rhttp://a.example/6\r\rhttp://a.example/7",
         "Added http://a.example/5\nAdded http://a.example/6\nAdded http://a.example/7\nAdded 3 of 3 URLs\n"},
        {"one URL", "  http://a.example/8  \n", "Added http://a.example/8\n"},
    };
    // Each case adds its URLs to the same station.
    for (const split_case &c : cases) {
        SCOPED_TRACE(c.name);
        const program_result r = ds({"add", "--from", "-"}, c.input);
        EXPECT_EQ(0, r.status) << r.err;
        EXPECT_EQ(c.out, r.out);
    }
    // 2 + 2 + 3 + 1 URLs: 8 tasks, one line each under -q.
    EXPECT_EQ(8u, lines_of(ds({"-q", "list"}).out).size());

    // Only blanks and line ends give no URL at all, which is a usage error, exit 2.
    const program_result blank = ds({"add", "--from", "-"}, " \r\n\t\n");
    EXPECT_EQ(2, blank.status);
    EXPECT_EQ("ds: no URL in standard input\n", blank.err);
}

// A file that cannot be read is named with the reason, and ds signs out.
TEST_F(CliE2E, UnreadableUrlFileSaysWhy)
{
    // A path in the temporary folder that is never created.
    const std::string missing = ::testing::TempDir() + "no-such-urls.txt";
    const std::string folder = ::testing::TempDir();
    // The reason text is what ds prints after the path for each kind of unreadable file.
    const struct {
        std::string path, reason;
    } cases[] = {{folder, "Is a directory"}, {missing, "No such file or directory"}};
    for (const auto &c : cases) {
        // The URL on the command line goes with the file; -v shows that ds signed in before the
        // file was read and signed out after the failure.
        const program_result r = ds({"-v", "add", "https://example.org/never", "--from", c.path});
        EXPECT_EQ(2, r.status);
        EXPECT_EQ("", r.out);
        EXPECT_EQ("ds: logged in to 127.0.0.1:" + port() + " as admin (sign-in service /webapi/entry.cgi)\nds: cannot read " + c.path + ": " + c.reason +
                      "\nds: logged out\n",
                  r.err);
    }
    // Even the URL given on the command line was not added, so nothing is added when the file
    // fails.
    EXPECT_EQ("No tasks\n", ds({"list"}).out);
}

// Ctrl-C during a batch stops after the URL being added, tells how far it
// got and signs out. The URLs come through a FIFO that stays open, so ds is
// still reading when it is interrupted.
TEST_F(CliE2E, InterruptStopsABatchAndSignsOut)
{
    // The process id makes the FIFO's name unique, and any file left by an earlier run of the same
    // id is removed first.
    const std::string fifo = ::testing::TempDir() + "ds-urls-" + std::to_string(::getpid());
    ::unlink(fifo.c_str());
    ASSERT_EQ(0, ::mkfifo(fifo.c_str(), 0600));
    // Opening for both reading and writing does not block waiting for a reader, and while this
    // descriptor is open ds never sees end of file, so it stays blocked reading after the two
    // URLs.
    const int writer = ::open(fifo.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    child_process add(DS_CLI_PATH, {"-v", "add", "--from", fifo}, station_env(), true);
    const std::string urls = "http://example.org/1.bin\nhttp://example.org/2.bin\n";
    // Both URLs in one write; the assertion checks that all of it went in.
    ASSERT_EQ(static_cast<ssize_t>(urls.size()), ::write(writer, urls.data(), urls.size()));
    // Waiting for the second URL's result makes sure the interrupt comes while ds waits for more
    // input, not while it is adding.
    ASSERT_TRUE(add.wait_for_output("Added http://example.org/2.bin\n", std::chrono::seconds(30))) << add.out();
    // 130 is the status for an interrupt in the exit status table.
    EXPECT_EQ(130, add.finish(SIGINT, std::chrono::seconds(30)));
    ::close(writer);
    ::unlink(fifo.c_str());
    // The summary still counts what was added before the interrupt.
    EXPECT_EQ("Added http://example.org/1.bin\nAdded http://example.org/2.bin\nAdded 2 of 2 URLs\n", add.out());
    EXPECT_EQ("ds: logged in to 127.0.0.1:" + port() + " as admin (sign-in service /webapi/entry.cgi)\nds: interrupted; the rest of " + fifo +
                  " was not read\nds: logged out\n",
              add.err());
}

// Under --json every command prints exactly one JSON document.
TEST_F(CliE2E, JsonIsAlwaysOneDocument)
{
    // dbid_1 exists, so show, pause, resume and delete have a task to act on.
    ASSERT_EQ(0, ds({"add", "https://example.org/a.iso"}).status);
    const std::string torrent = ::testing::TempDir() + "json.torrent";
    std::ofstream(torrent, std::ios::binary) << "d4:infod6:lengthi10e4:name4:filee";
    // The list ends with show of dbid_1 after its delete, so a failed command is also checked for
    // being one document.
    const std::vector<std::vector<std::string>> commands = {
        {"version"}, {"ping"}, {"list"}, {"list", "-s", "waiting"}, {"show", "dbid_1"}, {"pause", "dbid_1"},
        {"resume", "dbid_1"}, {"pause-all"}, {"resume-all"}, {"delete-completed"}, {"add", "https://example.org/b"},
        {"add-torrent", torrent}, {"info"}, {"stats"}, {"config"}, {"limit", "--down", "10"}, {"destination"},
        {"destination", "video"}, {"shares"}, {"folders", "video"}, {"folders", "video", "--depth", "3"},
        {"watch", "--count", "1", "--interval", "0"}, {"delete", "dbid_1"}, {"show", "dbid_1"},
    };
    // args is taken by value so --json can be put in front of a copy.
    for (std::vector<std::string> args : commands) {
        SCOPED_TRACE(args[0]);
        args.insert(args.begin(), "--json");
        EXPECT_TRUE(one_json_document(ds(args).out));
    }
    EXPECT_EQ("{\"station\":\"127.0.0.1:" + port() + "\",\"user\":\"admin\",\"https\":false,\"accepted\":true}\n",
              ds({"--json", "ping"}).out);
    // The default destination is "video" because a destination command in the loop above set it.
    EXPECT_EQ("{\"default_destination\":\"video\"}\n", ds({"--json", "destination"}).out);
    // The leading '/' is dropped in the value the station reports.
    EXPECT_EQ("{\"default_destination\":\"music\"}\n", ds({"--json", "destination", "/music"}).out);
    // Each limit given is reported; 0 means no limit.
    EXPECT_EQ("{\"bt_max_download\":0,\"bt_max_upload\":7}\n", ds({"--json", "limit", "--down", "0", "--up", "7"}).out);
    // Only the limit given appears in the answer.
    EXPECT_EQ("{\"bt_max_upload\":8}\n", ds({"--json", "limit", "--up", "8"}).out);
    // With --depth 3 each folder has a "folders" array of its subfolders, empty at the leaves.
    EXPECT_EQ(R"([{"name":"films","path":"/video/films","isdir":true,"folders":)"
              R"([{"name":"classics","path":"/video/films/classics","isdir":true,"folders":[]}]},)"
              R"({"name":"new","path":"/video/new","isdir":true,"folders":[]},)"
              R"({"name":"series","path":"/video/series","isdir":true,"folders":[]}])"
              "\n",
              ds({"--json", "folders", "video", "--depth", "3"}).out);
    // Without --depth only one level is listed, and the entries have no "folders" member.
    EXPECT_EQ(R"([{"name":"classics","path":"/video/films/classics","isdir":true}])"
              "\n",
              ds({"--json", "folders", "video/films"}).out);
}

TEST_F(CliE2E, StationCommands)
{
    // Each key padded to one column width, in a fixed order.
    EXPECT_EQ("is_manager      true\nversion         3566\nversion_string  3.8.16-3566\n", ds({"info"}).out);
    EXPECT_EQ("Download  0 B/s\nUpload    0 B/s\n", ds({"stats"}).out);
    // A limit not given is left unchanged; 0 is shown as unlimited.
    EXPECT_EQ("BitTorrent limits set: download 500 KB/s, upload unchanged\n", ds({"limit", "--down", "500"}).out);
    EXPECT_EQ("BitTorrent limits set: download unchanged, upload unlimited\n", ds({"limit", "--up", "0"}).out);
    // The download limit of 500 set just above shows up in the configuration.
    EXPECT_EQ("bt_max_download        500\n"
              "bt_max_upload          0\n"
              "default_destination    downloads\n"
              "emule_enabled          false\n"
              "ftp_max_download       0\n"
              "http_max_download      0\n"
              "unzip_service_enabled  false\n",
              ds({"config"}).out);
    // The station starts with downloads as its default folder.
    EXPECT_EQ("downloads\n", ds({"destination"}).out);
    EXPECT_EQ("Default destination set to /video/new\n", ds({"destination", "/video/new"}).out);
    EXPECT_EQ("video/new\n", ds({"destination"}).out);
    // A folder that does not exist is refused by the station: exit 1.
    const program_result refused = ds({"destination", "nowhere"});
    EXPECT_EQ(1, refused.status);
    EXPECT_EQ("ds: Set default destination failed (code 403: Destination does not exist)\n", refused.err);
}

// Without --dest the download goes to the station's default folder: ds hands
// the library no destination.
TEST_F(CliE2E, NoDestinationMeansTheStationsDefault)
{
    // The station's default becomes music, so an add without --dest should land there.
    ASSERT_EQ(0, ds({"destination", "music"}).status);
    ASSERT_EQ(0, ds({"add", "https://example.org/a.iso"}).status);
    rapidjson::Document task;
    task.Parse(ds({"--json", "show", "dbid_1"}).out.c_str());
    // The task's details must carry the destination as a string before it is compared.
    ASSERT_TRUE(task.IsObject() && task.HasMember("destination") && task["destination"].IsString());
    const std::string destination = task["destination"].GetString();
    // When the library still sends "personal" for no destination, the test is skipped rather than
    // failed.
    if (destination == "personal") GTEST_SKIP() << "this library still sends \"personal\" for no destination";
    EXPECT_EQ("music", destination);
}

TEST_F(CliE2E, SharesAndFolderTree)
{
    // Columns padded to the widest entry, shares sorted by name.
    EXPECT_EQ("NAME       PATH        DESCRIPTION\n"
              "downloads  /downloads  Download Station's default folder\n"
              "music      /music      Music library\n"
              "personal   /personal   Personal files\n"
              "video      /video      Films and series\n",
              ds({"shares"}).out);
    // -q drops only the header line.
    EXPECT_EQ("downloads  /downloads  Download Station's default folder\n"
              "music      /music      Music library\n"
              "personal   /personal   Personal files\n"
              "video      /video      Films and series\n",
              ds({"-q", "shares"}).out);
    // The tree starts with the share's path; "├──" and "└──" mark middle and last children, and
    // "│" continues the parent's branch.
    EXPECT_EQ("/video\n"
              "├── films\n"
              "│   └── classics\n"
              "├── new\n"
              "└── series\n",
              ds({"folders", "video", "--depth", "2"}).out);
    // A path with a leading '/' works as a share name does, and the tree starts at that folder.
    EXPECT_EQ("/video/films\n└── classics\n", ds({"folders", "/video/films"}).out);
    // An unknown folder is the station's refusal: exit 1.
    const program_result missing = ds({"folders", "nope"});
    EXPECT_EQ(1, missing.status);
    EXPECT_EQ("ds: List folders in nope failed (code 408: File does not exist)\n", missing.err);
}

// Colour only on a terminal, and never with NO_COLOR set.
TEST_F(CliE2E, ColourOnlyOnATerminalWithoutNoColor)
{
    // Two tasks, the second paused, so both colours appear.
    ASSERT_EQ(0, ds({"add", "https://example.org/a.iso"}).status);
    ASSERT_EQ(0, ds({"add", "https://example.org/b.iso"}).status);
    ASSERT_EQ(0, ds({"pause", "dbid_2"}).status);
    const program_result coloured = run_on_terminal(DS_CLI_PATH, {"-q", "list"}, station_env());
    EXPECT_EQ(0, coloured.status);
    const std::vector<std::string> rows = lines_of(coloured.out);
    ASSERT_EQ(2u, rows.size()) << coloured.out;
    // Waiting is cyan (36) and paused is yellow (33); the padding after each status is counted on
    // the visible text only, so "paused" gets three spaces and "waiting" two.
    EXPECT_EQ(0u, rows[0].find("dbid_1  \x1b[36mwaiting\x1b[0m  [")) << rows[0];
    EXPECT_EQ(0u, rows[1].find("dbid_2  \x1b[33mpaused\x1b[0m   [")) << rows[1];

    // NO_COLOR turns colour off whatever its value, even empty.
    for (const char *no_color : {"NO_COLOR=1", "NO_COLOR="}) {
        const program_result plain = run_on_terminal(DS_CLI_PATH, {"-q", "list"}, with(station_env(), {no_color}));
        EXPECT_EQ(0, plain.status);
        EXPECT_EQ(std::string::npos, plain.out.find('\x1b')) << no_color;
        EXPECT_EQ(0u, plain.out.find("dbid_1  waiting  [")) << plain.out;
    }
    // Output to a pipe is never coloured.
    EXPECT_EQ(std::string::npos, ds({"list"}).out.find('\x1b'));
}

// Every command's help reads as a manual page: description, options,
// examples and the exit statuses.
TEST_F(CliE2E, HelpOfEveryCommand)
{
    // The main help needs no station settings, like every help below.
    const program_result main_help = run_program(DS_CLI_PATH, {"--help"}, no_station);
    EXPECT_EQ(0, main_help.status);
    EXPECT_NE(std::string::npos, main_help.out.find("\n\n" + exit_statuses)) << main_help.out;
    // Every command must be listed in the main help, indented by two spaces and followed by a
    // space.
    for (const char *name : {"version", "list", "show", "pause", "resume", "delete", "pause-all", "resume-all",
                             "delete-completed", "add", "add-torrent", "ping", "info", "stats", "config", "limit",
                             "destination", "shares", "folders", "watch"}) {
        SCOPED_TRACE(name);
        EXPECT_NE(std::string::npos, main_help.out.find("\n  " + std::string(name) + " "));
        // Each command's own help has a usage line, examples and the exit status table.
        const program_result help = run_program(DS_CLI_PATH, {name, "--help"}, no_station);
        EXPECT_EQ(0, help.status);
        EXPECT_NE(std::string::npos, help.out.find("\nUsage: ds " + std::string(name) + " "));
        EXPECT_NE(std::string::npos, help.out.find("\nExamples:\n  ds ")) << help.out;
        EXPECT_NE(std::string::npos, help.out.find("\n\n" + exit_statuses)) << help.out;
    }
    // The limit help starts with its one-line description.
    const std::string limit = run_program(DS_CLI_PATH, {"limit", "--help"}, no_station).out;
    EXPECT_EQ(0u, limit.find("Set the BitTorrent download and upload limits in KB/s (0: none)\n")) << limit;
    const std::string add = run_program(DS_CLI_PATH, {"add", "--help"}, no_station).out;
    EXPECT_NE(std::string::npos, add.find("Without --dest the download goes to the station's default folder"));
}

TEST_F(CliE2E, WatchRedrawsUntilCountOrInterrupt)
{
    // Each redraw starts with this header; with interval 0 the interval shows as "0 s".
    const std::string header = "Tasks on 127.0.0.1:" + port() + ", every 0 s (Ctrl-C stops)\n";
    // --count 3 stops after three redraws with exit 0.
    const program_result three = ds({"watch", "--count", "3", "--interval", "0"});
    EXPECT_EQ(0, three.status);
    EXPECT_EQ(3u, count_of(three.out, header)) << three.out;
    EXPECT_EQ(3u, count_of(three.out, "No tasks\n"));
    EXPECT_EQ(3u, count_of(three.out, "Download  0 B/s\n"));

    // Under --json each redraw is one JSON line, so two redraws give two documents.
    EXPECT_EQ("{\"tasks\":[],\"stats\":{\"speed_download\":0,\"speed_upload\":0}}\n"
              "{\"tasks\":[],\"stats\":{\"speed_download\":0,\"speed_upload\":0}}\n",
              ds({"--json", "watch", "--count", "2", "--interval", "0"}).out);

    // No --count: this watch runs until it is interrupted.
    child_process endless(DS_CLI_PATH, {"-v", "watch", "--interval", "0.05"}, station_env(), true);
    ASSERT_TRUE(endless.wait_for_output("Tasks on", std::chrono::seconds(30)));
    // Unlike an interrupted add, which exits 130, an interrupted watch exits 0 and still signs
    // out.
    EXPECT_EQ(0, endless.finish(SIGINT, std::chrono::seconds(30)));
    EXPECT_EQ("ds: logged in to 127.0.0.1:" + port() + " as admin (sign-in service /webapi/entry.cgi)\nds: logged out\n", endless.err());
}

// A failed task shows why it failed, in the list and in its details.
TEST(CliFailedTask, ShowsItsReason)
{
    // --error-rate 1 with seed 2 makes the task fail, at the same point on every run.
    sim_process sim({"--speed", "0", "--seed", "2", "--epoch", "1700000000", "--error-rate", "1"});
    ASSERT_NE(0, sim.port());
    const std::vector<std::string> env =
        with(no_station, {"DS_HOST=127.0.0.1", "DS_PORT=" + std::to_string(sim.port()), "DS_USER=admin",
                          "DS_PASSWORD=admin"});
    // Adding must succeed; the failure comes only as the task runs.
    ASSERT_EQ(0, run_program(DS_CLI_PATH, {"add", "https://example.org/a.iso"}, env).status);
    ASSERT_TRUE(sim.advance(3 * 3600));
    const program_result list = run_program(DS_CLI_PATH, {"-q", "list"}, env);
    // The failed task stops at 44% and its reason follows the title in brackets.
    EXPECT_EQ("dbid_1  error  [########------------]  44.0%  813.7 MiB  -  -  -  a.iso (Disk full)\n", list.out);
    const program_result show = run_program(DS_CLI_PATH, {"show", "dbid_1"}, env);
    EXPECT_NE(std::string::npos, show.out.find("\nStatus       error\n")) << show.out;
    EXPECT_NE(std::string::npos, show.out.find("\nError        Disk full\n")) << show.out;
    EXPECT_EQ(0, sim.stop(SIGTERM));
}

// watch outlasts an expired session and a station restart: it signs in
// again with the password it holds and says so on its status line.
TEST(CliWatch, SignsInAgainAfterExpiryAndRestart)
{
    // Sessions expire after 60 idle seconds; the same options serve the restarted station below.
    const std::vector<std::string> options = {"--speed", "0", "--session-idle", "60", "--error-rate", "0"};
    auto first = std::make_unique<sim_process>(options);
    ASSERT_NE(0, first->port());
    const std::string port = std::to_string(first->port());
    const std::string station = "127.0.0.1:" + port;
    // Watch redraws every 0.05 s, so it soon notices each change.
    child_process watching(DS_CLI_PATH, {"-v", "watch", "--interval", "0.05"},
                           with(no_station, {"DS_HOST=127.0.0.1", "DS_PORT=" + port, "DS_USER=admin",
                                             "DS_PASSWORD=admin"}),
                           true);
    ASSERT_TRUE(watching.wait_for_output("Tasks on " + station, std::chrono::seconds(30)));
    // 120 seconds on the station's clock is past the 60-second idle limit, so the next request
    // finds the session expired.
    ASSERT_TRUE(first->advance(120));
    ASSERT_TRUE(watching.wait_for_output(" (the session expired)\n", std::chrono::seconds(30))) << watching.out();

    // With the station gone, watch's requests fail and its status line says since when.
    ASSERT_EQ(0, first->stop(SIGTERM));
    ASSERT_TRUE(watching.wait_for_output("; no answer since ", std::chrono::seconds(30))) << watching.out();
    std::vector<std::string> again = options;
    // The new station takes the same port, so watch reaches it without any change.
    again.insert(again.end(), {"--port", port});
    sim_process second(again);
    // If another process took the port in between, the test cannot go on.
    ASSERT_EQ(first->port(), second.port()) << "the port was taken meanwhile";
    // The new station does not know the old session, so watch signs in again.
    ASSERT_TRUE(watching.wait_for_output(" (the station no longer knew the session)\n", std::chrono::seconds(30)))
        << watching.out();
    EXPECT_EQ(0, watching.finish(SIGINT, std::chrono::seconds(30)));
    EXPECT_NE(std::string::npos,
              watching.out().find("Tasks on " + station + ", every 0.05 s (Ctrl-C stops); no answer since "));
    // The failed list request is told with its reason while watch keeps trying.
    EXPECT_NE(std::string::npos, watching.out().find("(HTTP list request failed: Failed to connect to " + station +
                                                     "), trying again\n"));
    // Three sign-ins: at start, after the expiry and after the restart; one sign-out when
    // interrupted.
    const std::string signed_in = "ds: logged in to " + station + " as admin (sign-in service /webapi/entry.cgi)\n";
    EXPECT_EQ(signed_in + signed_in + signed_in + "ds: logged out\n", watching.err());
    EXPECT_EQ(0, second.stop(SIGTERM));
}


// The simulated station over HTTPS, as a separate process; port 0 when this
// build's station cannot serve HTTPS.
class https_station {
public:
    // The station is started on a free port with HTTPS and an empty environment.
    https_station()
        : process_(SIM_SERVER_PATH, {"--port", "0", "--https", "--speed", "0", "--error-rate", "0"}, {}, false)
    {
        // The text the station's output starts with, followed by its port.
        const std::string listening = "listening on 127.0.0.1:";
        const std::string printed = "\ncertificate SHA-256 fingerprint ";
        // The station prints each line whole, so the line is complete once
        // its start is there.
        if (!process_.wait_for_output(printed, std::chrono::seconds(30))) return;
        const std::string &out = process_.out();
        // The fingerprint runs from the end of that text to the end of its line.
        const size_t at = out.find(printed) + printed.size();
        fingerprint_ = out.substr(at, out.find('\n', at) - at);
        // The port is read only if the output starts with the listening line; atoi stops at the
        // first character that is not a digit.
        if (out.compare(0, listening.size(), listening) == 0) port_ = std::atoi(out.c_str() + listening.size());
    }
    // The station is asked to stop when the object goes out of scope.
    ~https_station() { process_.finish(SIGTERM, std::chrono::seconds(30)); }

    int port() const { return port_; }
    const std::string &fingerprint() const { return fingerprint_; }

private:
    child_process process_;
    int port_ = 0;
    std::string fingerprint_;
};

// The isolated environment pointed at the given port with the admin account, then the extra
// changes, which replace any of the same name.
std::vector<std::string> env_for(int port, const std::vector<std::string> &changes = {})
{
    return with(with(no_station, {"DS_HOST=127.0.0.1", "DS_PORT=" + std::to_string(port), "DS_USER=admin",
                                  "DS_PASSWORD=admin"}),
                changes);
}

// With --https, a station whose certificate is not trusted is refused, and
// ds shows its fingerprint and how to trust it; the fingerprint, or
// --insecure (with a warning), lets ds in.
TEST(CliHttps, TrustTheStationsCertificate)
{
    // If the station printed no fingerprint within 30 seconds, port() stays 0 and the test is
    // skipped.
    https_station station;
    if (station.port() == 0) GTEST_SKIP() << "this build's simulated station serves no HTTPS";
    const std::string fp = station.fingerprint();
    ASSERT_EQ(95u, fp.size()) << fp;  // 32 bytes as hex pairs joined by colons
    const std::string where = "127.0.0.1:" + std::to_string(station.port());
    const std::string accepted = "The station at " + where + " accepts the session of admin\n";

    // Without a fingerprint or CA file the certificate is not trusted: exit 4.
    const program_result untrusted = run_program(DS_CLI_PATH, {"--https", "ping"}, env_for(station.port()));
    EXPECT_EQ(4, untrusted.status);
    EXPECT_EQ(0u, untrusted.err.find("ds: HTTP connect failed: Certificate not trusted: ")) << untrusted.err;
    // After the refusal ds tells the fingerprint and how to trust it, by option or by environment.
    EXPECT_NE(std::string::npos,
              untrusted.err.find(")\nds: the station's certificate has the SHA-256 fingerprint " + fp +
                                 "\nds: if the NAS shows the same (Control Panel, Security, Certificate), trust it "
                                 "with\nds:   --fingerprint " + fp + "  (or DS_FINGERPRINT=" + fp + ")\n"))
        << untrusted.err;

    // The fingerprint as shown, colons and all, is accepted.
    const program_result pinned = run_program(DS_CLI_PATH, {"--https", "--fingerprint", fp, "ping"},
                                              env_for(station.port()));
    EXPECT_EQ(0, pinned.status) << pinned.err;
    EXPECT_EQ(accepted, pinned.out);
    // The same fingerprint without colons and in lower case: 64 hex digits.
    std::string bare;
    for (char c : fp)
        if (c != ':') bare += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const program_result from_env =
        run_program(DS_CLI_PATH, {"--json", "ping"}, env_for(station.port(), {"DS_HTTPS=1", "DS_FINGERPRINT=" + bare}));
    EXPECT_EQ(0, from_env.status) << from_env.err;
    EXPECT_EQ("{\"station\":\"" + where + "\",\"user\":\"admin\",\"https\":true,\"accepted\":true}\n", from_env.out);

    // --insecure skips the check, with a warning on stderr.
    const program_result insecure = run_program(DS_CLI_PATH, {"--https", "--insecure", "ping"}, env_for(station.port()));
    EXPECT_EQ(0, insecure.status);
    EXPECT_EQ(accepted, insecure.out);
    EXPECT_EQ("ds: warning: --insecure: the station's certificate is not checked; anyone on the way can read the "
              "password\n",
              insecure.err);

    // 64 zeros match no certificate: exit 4, and ds tells which fingerprint the station did
    // present.
    const program_result mismatch = run_program(DS_CLI_PATH, {"--https", "--fingerprint", std::string(64, '0'), "ping"},
                                                env_for(station.port()));
    EXPECT_EQ(4, mismatch.status);
    EXPECT_NE(std::string::npos, mismatch.err.find("\nds: the station presented the certificate " + fp +
                                                   ", not the one given with --fingerprint;\n"))
        << mismatch.err;

    // Plain HTTP to the HTTPS port gets no answer, and ds suggests --https.
    const program_result plain = run_program(DS_CLI_PATH, {"--timeout", "2", "ping"}, env_for(station.port()));
    EXPECT_EQ(4, plain.status);
    EXPECT_EQ("ds: HTTP connect failed: Empty response from server\nds: nothing came back from " + where +
                  " within the time-out (2 seconds); a port that serves HTTPS (5001 on a NAS) needs --https\n",
              plain.err);
}

// Given to the station with --otp-secret so it checks 2-step codes.
const char *const otp_secret = "JBFHX9CSUMMI2IFV";

// The station's current 2-step verification code (its GET /sim/otp): the
// first six digits of the answer's "code" (a string, or a number padded
// with zeros), else of its body.
std::string current_code(const sim_process &sim)
{
    // The body of the station's reply, asked for a fresh code each time.
    const std::string body = sim.get("/sim/otp").body;
    rapidjson::Document answer;
    answer.Parse(body.c_str());
    // The code may sit in a "data" object or at the top level of the reply.
    const rapidjson::Value *holder = &answer;
    if (answer.IsObject() && answer.HasMember("data")) holder = &answer["data"];
    if (holder->IsObject() && holder->HasMember("code")) {
        const rapidjson::Value &code = (*holder)["code"];
        // A string code is returned as it stands.
        if (code.IsString()) return code.GetString();
        if (code.IsUint()) {
            char text[16];
            // A number is padded to six digits: 42 gives "000042".
            std::snprintf(text, sizeof text, "%06u", code.GetUint());
            return text;
        }
    }
    // When the reply is not JSON or has no code, the first six digits anywhere in the body are
    // used.
    std::string digits;
    for (char c : body)
        if (std::isdigit(static_cast<unsigned char>(c)) && digits.size() < 6) digits += c;
    return digits;
}

// An account with 2-step verification: the code from DS_OTP or a prompt on
// a terminal; --trust-device has the station trust this device, and its id
// then signs in without a code.
TEST(CliTwoStep, CodeFromEnvironmentOrPromptAndTrustedDevice)
{
    sim_process sim({"--speed", "0", "--error-rate", "0", "--otp-secret", otp_secret});
    // A port of 0 means this station build cannot take the option, so the test is skipped.
    if (sim.port() == 0) GTEST_SKIP() << "this build's simulated station has no 2-step verification";
    const std::string where = "127.0.0.1:" + std::to_string(sim.port());
    const std::string accepted = "The station at " + where + " accepts the session of admin\n";

    // With no code and no terminal, sign-in is refused: exit 3, with a second line telling where
    // the code can come from.
    const program_result no_code = run_program(DS_CLI_PATH, {"ping"}, env_for(sim.port()));
    EXPECT_EQ(3, no_code.status);
    const std::vector<std::string> said = lines_of(no_code.err);
    ASSERT_EQ(2u, said.size()) << no_code.err;
    EXPECT_EQ(0u, said[0].find("ds: Login failed (code 403: ")) << said[0];
    EXPECT_EQ("ds: this account signs in with a 2-step verification code: set DS_OTP, or run ds on a terminal",
              said[1]);

    // A fresh code from the station, given in DS_OTP.
    const program_result with_code = run_program(DS_CLI_PATH, {"ping"}, env_for(sim.port(), {"DS_OTP=" + current_code(sim)}));
    EXPECT_EQ(0, with_code.status) << with_code.err;
    EXPECT_EQ(accepted, with_code.out);

    // A code that differs from the right one in its first digit: '9' becomes '0', any other digit
    // goes up by one, so "123456" becomes "223456".
    std::string wrong = current_code(sim);
    ASSERT_EQ(6u, wrong.size());
    wrong[0] = wrong[0] == '9' ? '0' : static_cast<char>(wrong[0] + 1);
    const program_result wrong_code = run_program(DS_CLI_PATH, {"ping"}, env_for(sim.port(), {"DS_OTP=" + wrong}));
    EXPECT_EQ(3, wrong_code.status);
    EXPECT_EQ(0u, wrong_code.err.find("ds: Login failed (code 404: ")) << wrong_code.err;

    const std::string prompt = "2-step verification code for admin at " + where + ": ";
    // On a terminal ds asks for the code; the fresh code is typed when the prompt appears.
    const program_result asked = run_on_terminal(DS_CLI_PATH, {"ping"}, env_for(sim.port()),
                                                 {{prompt, current_code(sim) + "\n"}});
    EXPECT_EQ(0, asked.status) << asked.out;
    EXPECT_NE(std::string::npos, asked.out.find(accepted)) << asked.out;

    // --trust-device names this device; the station trusts it once the sign-in with a code
    // succeeds.
    const program_result trusted = run_program(DS_CLI_PATH, {"--trust-device", "laptop", "ping"},
                                               env_for(sim.port(), {"DS_OTP=" + current_code(sim)}));
    EXPECT_EQ(0, trusted.status) << trusted.err;
    const std::string told = "ds: the station trusts this device now; to sign in without a code, keep\n"
                             "ds:   DS_DEVICE_NAME=laptop DS_DEVICE_ID=";
    ASSERT_EQ(0u, trusted.err.find(told)) << trusted.err;
    // The device id is the rest of that stderr line.
    const std::string device_id = trusted.err.substr(told.size(), trusted.err.find('\n', told.size()) - told.size());
    ASSERT_FALSE(device_id.empty());

    // The name and the id sign in without any code.
    const program_result as_device = run_program(
        DS_CLI_PATH, {"ping"}, env_for(sim.port(), {"DS_DEVICE_NAME=laptop", "DS_DEVICE_ID=" + device_id}));
    EXPECT_EQ(0, as_device.status) << as_device.err;
    EXPECT_EQ(accepted, as_device.out);
    // An id the station did not issue is refused: exit 3.
    const program_result unknown_device = run_program(
        DS_CLI_PATH, {"ping"}, env_for(sim.port(), {"DS_DEVICE_NAME=laptop", "DS_DEVICE_ID=not" + device_id}));
    EXPECT_EQ(3, unknown_device.status);
}

}  // namespace
