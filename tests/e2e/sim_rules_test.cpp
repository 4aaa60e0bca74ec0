// The simulated station's own rules, spoken to in raw HTTP: sessions and
// sign-in, the codes of bad requests, how answers are framed, both station
// versions' upload routes, tasks on the simulated clock, per-task results,
// settings, folders, HTTPS, determinism and a clean stop.
#include "sim_process.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <rapidjson/document.h>

#include <csignal>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <map>
#include <memory>
#include <set>

namespace {

const char boundary[] = "XyZBoundary";
const char id_letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_-";
const char station_type[] = "application/json; charset=\"UTF-8\"";
// RFC 6238's test secret, "12345678901234567890", in Base32.
const char rfc_secret[] = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ";

rapidjson::Document parsed(const std::string &text)
{
    rapidjson::Document doc;
    doc.Parse(text.c_str());
    return doc;
}

std::string failure(int code) { return R"({"error":{"code":)" + std::to_string(code) + R"(},"success":false})"; }

std::string entry(const std::string &query) { return "/webapi/entry.cgi?" + query; }

std::string task_cgi(const std::string &query) { return "/webapi/DownloadStation/task.cgi?" + query; }

std::string login_target(const std::string &fields)
{
    return entry("api=SYNO.API.Auth&method=login&account=admin&passwd=admin&session=DownloadStation&format=sid&" +
                 fields);
}

// The session id of a fresh login as admin/admin.
std::string log_in(const sim_process &sim)
{
    rapidjson::Document doc = parsed(sim.get(login_target("version=3")).body);
    if (!doc.IsObject() || !doc.HasMember("data")) return "";
    return doc["data"]["sid"].GetString();
}

std::string write_file(const std::string &name, const std::string &content)
{
    const std::string path = ::testing::TempDir() + name;
    std::ofstream(path, std::ios::binary) << content;
    return path;
}

std::string part(const std::string &name, const std::string &value)
{
    return std::string("--") + boundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" +
           value + "\r\n";
}

std::string file_part(const std::string &name, const std::string &file_name, const std::string &content)
{
    return std::string("--") + boundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"; filename=\"" +
           file_name + "\"\r\nContent-Type: application/x-bittorrent\r\n\r\n" + content + "\r\n";
}

std::string multipart_type() { return std::string("multipart/form-data; boundary=") + boundary; }

std::string closing() { return std::string("--") + boundary + "--\r\n"; }

const char named_torrent[] = "d4:infod4:name9:demo.file6:lengthi5eee";

class SimRules : public ::testing::Test {
protected:
    std::vector<std::unique_ptr<sim_process>> sims;

    // A station that must still be running at the end of the test and then
    // stop cleanly (a sanitizer's report would make its exit status non-zero).
    sim_process &start(const std::vector<std::string> &with)
    {
        sims.push_back(std::make_unique<sim_process>(with));
        return *sims.back();
    }

    void TearDown() override
    {
        for (auto &sim : sims) EXPECT_EQ(0, sim->stop(SIGTERM));
    }

    // A stopped clock at a known time, no failing tasks unless asked.
    static std::vector<std::string> options(std::vector<std::string> more = {})
    {
        std::vector<std::string> all = {"--speed", "0", "--seed", "7", "--epoch", "1700000000", "--error-rate", "0"};
        all.insert(all.end(), more.begin(), more.end());
        return all;
    }

    static std::string create_with(const sim_process &sim, const std::string &fields)
    {
        return sim.post("/webapi/DownloadStation/task.cgi", "application/x-www-form-urlencoded",
                        "api=SYNO.DownloadStation.Task&version=1&method=create&" + fields)
            .body;
    }

    static std::string create(const sim_process &sim, const std::string &sid, const std::string &uri)
    {
        return create_with(sim, "uri=" + uri + "&destination=downloads&_sid=" + sid);
    }

    static rapidjson::Document list(const sim_process &sim, const std::string &sid)
    {
        return parsed(sim.get(task_cgi("api=SYNO.DownloadStation.Task&version=1&method=list"
                                       "&additional=detail,transfer&_sid=" + sid)).body);
    }

    static std::string act(const sim_process &sim, const std::string &sid, const std::string &method,
                           const std::string &ids)
    {
        return sim.get(task_cgi("api=SYNO.DownloadStation.Task&version=1&method=" + method + "&id=" + ids +
                                "&_sid=" + sid)).body;
    }
};

// ---- sessions and sign-in ----------------------------------------------------------

TEST_F(SimRules, LoginGivesEachSessionItsOwnId)
{
    sim_process &sim = start(options({"--user", "alice", "--password", "s3cret"}));
    ASSERT_NE(0, sim.port());
    const std::string login = entry("api=SYNO.API.Auth&version=3&method=login&session=DownloadStation&format=sid");
    const http_answer first = sim.get(login + "&account=alice&passwd=s3cret");
    const http_answer second = sim.get(login + "&account=alice&passwd=s3cret");
    EXPECT_EQ(200, first.status);
    EXPECT_EQ(station_type, first.content_type);
    std::set<std::string> ids;
    for (const http_answer *a : {&first, &second}) {
        rapidjson::Document doc = parsed(a->body);
        ASSERT_TRUE(doc.IsObject()) << a->body;
        ASSERT_TRUE(doc["success"].IsTrue()) << a->body;
        // A device id comes only with a device token.
        EXPECT_EQ(1u, doc["data"].MemberCount()) << a->body;
        const std::string sid = doc["data"]["sid"].GetString();
        EXPECT_EQ(std::string::npos, sid.find_first_not_of(id_letters));
        EXPECT_FALSE(sid.empty());
        ids.insert(sid);
    }
    EXPECT_EQ(2u, ids.size());
    EXPECT_EQ(failure(400), sim.get(login + "&account=alice&passwd=wrong").body);
    EXPECT_EQ(failure(400), sim.get(login + "&account=admin&passwd=admin").body);
    EXPECT_EQ(failure(101), sim.get(login + "&passwd=s3cret").body);
}

TEST_F(SimRules, SessionComesFromSidOrCookieAndEndsAtLogout)
{
    sim_process &sim = start(options());
    ASSERT_NE(0, sim.port());
    const std::string sid = log_in(sim);
    const std::string other = log_in(sim);
    const std::string info = "/webapi/DownloadStation/info.cgi?api=SYNO.DownloadStation.Info&version=1&method=getinfo";
    const std::string ok = R"({"data":{"is_manager":true,"version":3566,"version_string":"3.8.16-3566"},"success":true})";
    const std::string invalid = failure(119);
    EXPECT_EQ(ok, sim.get(info + "&_sid=" + sid).body);
    EXPECT_EQ(ok, http_exchange(sim.port(), "GET " + info + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
                                            "Cookie: id=" + sid + "; did=whatever\r\n\r\n").body);
    EXPECT_EQ(invalid, sim.get(info + "&_sid=nosuchsession").body);
    EXPECT_EQ(invalid, sim.get(info).body);

    EXPECT_EQ(R"({"success":true})",
              sim.get(entry("api=SYNO.API.Auth&version=1&method=logout&session=DownloadStation&_sid=" + sid)).body);
    EXPECT_EQ(invalid, sim.get(info + "&_sid=" + sid).body);
    EXPECT_EQ(ok, sim.get(info + "&_sid=" + other).body);
}

// Session ids carry a tag of the run that issued them: the station tells an
// id from before its restart (105) from one it never issued (119).
TEST_F(SimRules, SessionsOfAnEarlierRunAreStale)
{
    sim_process &earlier = start(options());
    ASSERT_NE(0, earlier.port());
    const std::string old_sid = log_in(earlier);
    ASSERT_FALSE(old_sid.empty());
    EXPECT_EQ(0, earlier.stop(SIGTERM));

    sim_process &sim = start(options());
    ASSERT_NE(0, sim.port());
    const std::string info = "/webapi/DownloadStation/info.cgi?api=SYNO.DownloadStation.Info&version=1"
                             "&method=getinfo&_sid=";
    EXPECT_EQ(failure(105), sim.get(info + old_sid).body);
    std::string forged = old_sid;
    forged.back() = forged.back() == 'A' ? 'B' : 'A';
    EXPECT_EQ(failure(119), sim.get(info + forged).body);
    EXPECT_EQ(failure(119), sim.get(info + "nosuchsession").body);
    const std::string logged_out = log_in(sim);
    sim.get(entry("api=SYNO.API.Auth&version=1&method=logout&session=DownloadStation&_sid=" + logged_out));
    EXPECT_EQ(failure(119), sim.get(info + logged_out).body);
}

TEST_F(SimRules, IdleSessionExpires)
{
    sim_process &sim = start(options({"--session-idle", "60"}));
    ASSERT_NE(0, sim.port());
    const std::string sid = log_in(sim);
    const std::string stats = "/webapi/DownloadStation/statistic.cgi?api=SYNO.DownloadStation.Statistic&version=1"
                              "&method=getinfo&_sid=" + sid;
    const std::string quiet = R"({"data":{"speed_download":0,"speed_upload":0},"success":true})";
    ASSERT_TRUE(sim.advance(60));
    EXPECT_EQ(quiet, sim.get(stats).body);  // idle exactly as long as allowed
    ASSERT_TRUE(sim.advance(61));
    EXPECT_EQ(failure(106), sim.get(stats).body);
    EXPECT_EQ(failure(106), sim.get(stats).body);
    EXPECT_FALSE(log_in(sim).empty());
}

// RFC 6238's own figures: at 59 s the code is 287082 (step 1), 359152 is
// step 2's and 969429 step 3's; at 1111111109 s it is 081804.
TEST_F(SimRules, SecondFactorAsksForTheCodeOfTheClock)
{
    sim_process &sim = start(options({"--epoch", "59", "--otp-secret", rfc_secret}));
    ASSERT_NE(0, sim.port());
    EXPECT_EQ(R"({"success":true,"data":{"code":"287082"}})", sim.get("/sim/otp").body);

    const std::string asked = sim.get(login_target("version=3")).body;
    const std::string head = R"({"error":{"code":403,"errors":{"types":[{"type":"otp"}],"token":")";
    const std::string tail = R"("}},"success":false})";
    ASSERT_GT(asked.size(), head.size() + tail.size()) << asked;
    EXPECT_EQ(head, asked.substr(0, head.size()));
    EXPECT_EQ(tail, asked.substr(asked.size() - tail.size()));
    EXPECT_EQ(std::string::npos, asked.substr(head.size(), asked.size() - head.size() - tail.size())
                                     .find_first_not_of(id_letters)) << asked;

    EXPECT_EQ(failure(400), sim.get(entry("api=SYNO.API.Auth&version=3&method=login&account=admin&passwd=bad"
                                          "&otp_code=287082")).body);
    struct code_case {
        const char *code;
        bool accepted;
    };
    const code_case at_59[] = {{"287082", true}, {"359152", true}, {"969429", false}, {"000000", false},
                               {"28708", false}, {"abcdef", false}};
    for (const code_case &c : at_59) {
        SCOPED_TRACE(c.code);
        const std::string answer = sim.get(login_target("version=3&otp_code=" + std::string(c.code))).body;
        if (c.accepted) EXPECT_EQ(R"({"data":{"sid":")", answer.substr(0, 16)) << answer;
        else EXPECT_EQ(failure(404), answer);
    }
    // A minute on, step 3: step 1's code is too old, step 2's still taken.
    ASSERT_TRUE(sim.advance(60));
    EXPECT_EQ(failure(404), sim.get(login_target("version=3&otp_code=287082")).body);
    EXPECT_EQ(R"({"data":{"sid":")", sim.get(login_target("version=3&otp_code=359152")).body.substr(0, 16));
    sim_process &later = start(options({"--epoch", "1111111109", "--otp-secret", rfc_secret}));
    ASSERT_NE(0, later.port());
    EXPECT_EQ(R"({"success":true,"data":{"code":"081804"}})", later.get("/sim/otp").body);

    sim_process &plain = start(options());
    ASSERT_NE(0, plain.port());
    EXPECT_EQ(R"({"success":false,"error":{"code":101}})", plain.get("/sim/otp").body);
}

TEST_F(SimRules, TrustedDeviceSignsInWithoutCode)
{
    sim_process &sim = start(options({"--epoch", "59", "--otp-secret", rfc_secret}));
    ASSERT_NE(0, sim.port());
    rapidjson::Document trusted =
        parsed(sim.get(login_target("version=6&otp_code=287082&enable_device_token=yes&device_name=box")).body);
    ASSERT_TRUE(trusted.IsObject());
    ASSERT_TRUE(trusted["success"].IsTrue());
    const std::string did = trusted["data"]["did"].GetString();
    EXPECT_FALSE(did.empty());
    EXPECT_EQ(std::string::npos, did.find_first_not_of(id_letters));
    EXPECT_NE(did, trusted["data"]["sid"].GetString());

    const std::string again = sim.get(login_target("version=7&device_name=box&device_id=" + did)).body;
    EXPECT_EQ(R"({"data":{"sid":")", again.substr(0, 16)) << again;
    struct refused_case {
        const char *name;
        std::string fields;
    };
    const refused_case refused[] = {
        {"unknown device id", "version=6&device_name=box&device_id=" + did + "x"},
        {"another device's name", "version=6&device_name=laptop&device_id=" + did},
        {"device fields below version 6", "version=5&device_name=box&device_id=" + did},
        {"no device id", "version=6&device_name=box"},
    };
    for (const refused_case &c : refused) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(R"({"error":{"code":403,)", sim.get(login_target(c.fields)).body.substr(0, 21));
    }
    // Below version 6 a device token is not given, code or not.
    rapidjson::Document older =
        parsed(sim.get(login_target("version=5&otp_code=287082&enable_device_token=yes&device_name=pc")).body);
    ASSERT_TRUE(older.IsObject());
    EXPECT_FALSE(older["data"].HasMember("did"));
}

// ---- requests and answers -------------------------------------------------------------

TEST_F(SimRules, BadRequestsGetStationCodes)
{
    sim_process &sim = start(options());
    ASSERT_NE(0, sim.port());
    const std::string sid = log_in(sim);
    const std::string info = "/webapi/DownloadStation/info.cgi?api=SYNO.DownloadStation.Info&version=1";
    const std::string task = task_cgi("api=SYNO.DownloadStation.Task&version=1");
    const std::string files = entry("api=SYNO.FileStation.List&version=2");
    struct bad_case {
        const char *name;
        std::string target;
        std::string answer;
    };
    const bad_case cases[] = {
        {"unknown path", "/webapi/nowhere.cgi?api=SYNO.API.Auth&version=3&method=login&account=admin", failure(102)},
        {"no api", entry("version=1&method=getinfo&_sid=" + sid), failure(101)},
        {"no version", entry("api=SYNO.DownloadStation.Info&method=getinfo&_sid=" + sid), failure(101)},
        {"version not a number", entry("api=SYNO.DownloadStation.Info&version=x&method=getinfo&_sid=" + sid),
         failure(101)},
        {"no method", entry("api=SYNO.DownloadStation.Info&version=1&_sid=" + sid), failure(101)},
        {"unknown api", entry("api=SYNO.Nothing&version=1&method=getinfo&_sid=" + sid), failure(102)},
        {"api at another's path", "/webapi/DownloadStation/info.cgi?api=SYNO.DownloadStation.Task&version=1"
                                  "&method=list&_sid=" + sid, failure(102)},
        {"unknown method", info + "&method=explode&_sid=" + sid, failure(103)},
        {"version too new", entry("api=SYNO.DownloadStation.Info&version=9&method=getinfo&_sid=" + sid),
         failure(104)},
        {"getinfo without id", task + "&method=getinfo&_sid=" + sid, failure(101)},
        {"getinfo of an unknown id", task + "&method=getinfo&id=dbid_9&_sid=" + sid, failure(404)},
        {"pause without id", task + "&method=pause&_sid=" + sid, failure(101)},
        {"delete with a bad force", task + "&method=delete&id=dbid_1&force_complete=maybe&_sid=" + sid,
         failure(101)},
        {"list with a bad offset", task + "&method=list&offset=x&_sid=" + sid, failure(101)},
        {"create without uri", task + "&method=create&destination=downloads&_sid=" + sid, failure(101)},
        {"create for another scheme", task + "&method=create&uri=gopher%3A%2F%2Fx%2Fy&_sid=" + sid, failure(101)},
        {"create into no folder", task + "&method=create&uri=http%3A%2F%2Fx%2Fy&destination=nowhere&_sid=" + sid,
         failure(403)},
        {"setserverconfig of nothing", info + "&method=setserverconfig&_sid=" + sid, failure(101)},
        {"negative limit", info + "&method=setserverconfig&bt_max_download=-5&_sid=" + sid, failure(101)},
        {"default destination missing", info + "&method=setserverconfig&default_destination=nowhere&_sid=" + sid,
         failure(403)},
        {"list without folder", files + "&method=list&_sid=" + sid, failure(101)},
        {"list of no folder", files + "&method=list&folder_path=%2Fnope&_sid=" + sid,
         R"({"error":{"code":408,"errors":[{"code":408,"path":"/nope"}]},"success":false})"},
        {"list of a file", files + "&method=list&folder_path=%2Fdownloads%2FREADME.txt&_sid=" + sid,
         R"({"error":{"code":408,"errors":[{"code":408,"path":"/downloads/README.txt"}]},"success":false})"},
        {"list with a bad filetype", files + "&method=list&folder_path=%2Fvideo&filetype=movies&_sid=" + sid,
         failure(101)},
        {"API list without query", "/webapi/query.cgi?api=SYNO.API.Info&version=1&method=query", failure(101)},
        {"file create at the task path", task_cgi("api=SYNO.DownloadStation2.Task&version=2&method=create&_sid=" + sid),
         failure(102)},
        {"file create of version 1", entry("api=SYNO.DownloadStation2.Task&version=1&method=create&_sid=" + sid),
         failure(104)},
    };
    for (const bad_case &c : cases) {
        SCOPED_TRACE(c.name);
        const http_answer a = sim.get(c.target);
        EXPECT_EQ(c.answer, a.body);
        EXPECT_EQ(station_type, a.content_type);
    }
    const http_answer garbage = http_exchange(sim.port(), "BLAH\r\n\r\n");
    EXPECT_EQ(failure(101), garbage.body);
    // A request whose body is over 32 MiB is refused, whatever its query asks.
    const std::string login = login_target("version=3");
    EXPECT_EQ(failure(101), sim.post(login, "application/x-www-form-urlencoded",
                                     "pad=" + std::string((size_t{32} << 20) - 3, 'a')).body);
    EXPECT_EQ(failure(101), sim.post(login, multipart_type(),
                                     file_part("file", "big.torrent", std::string(size_t{32} << 20, 'a')) +
                                         closing()).body);
    // None of it changed anything, and the station still answers.
    EXPECT_EQ(R"({"data":{"offset":0,"tasks":[],"total":0},"success":true})",
              sim.get(task + "&method=list&_sid=" + sid).body);
}

// As the station's web server sends them: in chunks, labelled as UTF-8 JSON,
// data before success. The control endpoints keep their plain answers.
TEST_F(SimRules, AnswersAreFramedAsTheStationFramesThem)
{
    sim_process &sim = start(options());
    ASSERT_NE(0, sim.port());
    const std::string sid = log_in(sim);
    const std::string stats = "GET /webapi/DownloadStation/statistic.cgi?api=SYNO.DownloadStation.Statistic"
                              "&version=1&method=getinfo&_sid=" + sid + " HTTP/1.1\r\nHost: x\r\n\r\n";
    const std::string body = R"({"data":{"speed_download":0,"speed_upload":0},"success":true})";
    const http_answer a = http_exchange(sim.port(), stats);
    EXPECT_EQ(0u, a.raw.find("HTTP/1.1 200 OK\r\n")) << a.raw;
    const size_t head_end = a.raw.find("\r\n\r\n");
    const std::string head = a.raw.substr(0, head_end + 2);
    EXPECT_NE(std::string::npos, head.find("\r\nContent-Type: application/json; charset=\"UTF-8\"\r\n")) << head;
    EXPECT_NE(std::string::npos, head.find("\r\nTransfer-Encoding: chunked\r\n")) << head;
    EXPECT_EQ(std::string::npos, head.find("Content-Length")) << head;
    EXPECT_EQ("3d\r\n" + body + "\r\n0\r\n\r\n", a.raw.substr(head_end + 4));
    EXPECT_EQ(body, a.body);

    const http_answer refused = sim.get(entry("api=SYNO.Nothing&version=1&method=x"));
    EXPECT_EQ(R"({"error":{"code":102},"success":false})", refused.body);
    EXPECT_NE(std::string::npos, refused.raw.find("\r\nTransfer-Encoding: chunked\r\n"));

    const http_answer control = sim.get("/sim/advance?seconds=5");
    EXPECT_EQ(R"({"success":true,"data":{"now":1700000005}})", control.body);
    EXPECT_NE(std::string::npos, control.raw.find("\r\nContent-Length: 42\r\n")) << control.raw;
    EXPECT_EQ(R"({"success":false,"error":{"code":101}})", sim.get("/sim/advance?seconds=x").body);
}

// ---- both station versions ------------------------------------------------------------------

TEST_F(SimRules, ApiInfoListsWhatEachVersionServes)
{
    const std::string auth =
        R"("SYNO.API.Auth":{"maxVersion":7,"minVersion":1,"path":"entry.cgi","requestFormat":"JSON"})";
    const std::string file_create =
        R"("SYNO.DownloadStation2.Task":{"maxVersion":2,"minVersion":2,"path":"entry.cgi","requestFormat":"JSON"})";
    const std::string common_head =
        R"({"data":{)" + auth + ","
        R"("SYNO.API.Info":{"maxVersion":1,"minVersion":1,"path":"query.cgi"},)"
        R"("SYNO.DownloadStation.Info":{"maxVersion":2,"minVersion":1,"path":"DownloadStation/info.cgi"},)"
        R"("SYNO.DownloadStation.Statistic":{"maxVersion":1,"minVersion":1,"path":"DownloadStation/statistic.cgi"},)"
        R"("SYNO.DownloadStation.Task":{"maxVersion":3,"minVersion":1,"path":"DownloadStation/task.cgi"},)";
    const std::string common_tail =
        R"("SYNO.FileStation.List":{"maxVersion":2,"minVersion":1,"path":"entry.cgi","requestFormat":"JSON"}},)"
        R"("success":true})";
    struct version_case {
        const char *version;
        std::string all;
        std::string named;
    };
    const version_case cases[] = {
        {"current", common_head + file_create + "," + common_tail,
         R"({"data":{)" + auth + "," + file_create + R"(},"success":true})"},
        {"legacy", common_head + common_tail, R"({"data":{)" + auth + R"(},"success":true})"},
    };
    const std::string query = "/webapi/query.cgi?api=SYNO.API.Info&version=1&method=query&query=";
    for (const version_case &c : cases) {
        SCOPED_TRACE(c.version);
        sim_process &sim = start(options({"--station-version", c.version}));
        ASSERT_NE(0, sim.port());
        EXPECT_EQ(c.all, sim.get(query + "ALL").body);
        EXPECT_EQ(c.all, sim.get(entry("api=SYNO.API.Info&version=1&method=query&query=all")).body);
        EXPECT_EQ(c.named, sim.get(query + "SYNO.API.Auth,SYNO.DownloadStation2.Task,SYNO.Nothing").body);
    }
    sim_process &sim = start(options());
    ASSERT_NE(0, sim.port());
    EXPECT_EQ(R"({"data":{"SYNO.DownloadStation.Info":{"maxVersion":2,"minVersion":1,"path":"DownloadStation/info.cgi"},)"
              R"("SYNO.DownloadStation.Statistic":{"maxVersion":1,"minVersion":1,"path":"DownloadStation/statistic.cgi"},)"
              R"("SYNO.DownloadStation.Task":{"maxVersion":3,"minVersion":1,"path":"DownloadStation/task.cgi"}},)"
              R"("success":true})",
              sim.get(query + "SYNO.DownloadStation.").body);
}

// Stations since 3.8.16 take a torrent file only through
// SYNO.DownloadStation2.Task; earlier ones only through the task API.
TEST_F(SimRules, EachVersionTakesTorrentsByItsOwnRoute)
{
    const std::string file_create_path = entry("api=SYNO.DownloadStation2.Task&version=2&method=create&_sid=");
    auto file_create_body = [] {
        return part("api", "SYNO.DownloadStation2.Task") + part("version", "2") + part("method", "create") +
               part("type", "\"file\"") + part("file", "[\"torrent\"]") + part("destination", "\"video/new\"") +
               part("create_list", "false") + file_part("torrent", "a.torrent", named_torrent) + closing();
    };
    auto task_create_body = [](const std::string &sid) {
        return part("api", "SYNO.DownloadStation.Task") + part("version", "1") + part("method", "create") +
               part("destination", "video/new") + part("_sid", sid) + file_part("file", "a.torrent", named_torrent) +
               closing();
    };
    struct version_case {
        const char *version;
        std::string by_file_create;
        std::string by_task_create;
    };
    const version_case cases[] = {
        {"current", R"({"data":{"list_id":[],"task_id":["dbid_1"]},"success":true})", failure(101)},
        {"legacy", failure(102), R"({"data":{"task_id":["dbid_1"]},"success":true})"},
    };
    for (const version_case &c : cases) {
        SCOPED_TRACE(c.version);
        sim_process &sim = start(options({"--station-version", c.version}));
        ASSERT_NE(0, sim.port());
        const std::string sid = log_in(sim);
        EXPECT_EQ(c.by_file_create, sim.post(file_create_path + sid, multipart_type(), file_create_body()).body);
        EXPECT_EQ(c.by_task_create,
                  sim.post("/webapi/DownloadStation/task.cgi", multipart_type(), task_create_body(sid)).body);
        rapidjson::Document tasks = list(sim, sid);
        ASSERT_EQ(1u, tasks["data"]["tasks"].Size());
        const auto &t = tasks["data"]["tasks"][0];
        EXPECT_STREQ("demo.file", t["title"].GetString());
        EXPECT_STREQ("bt", t["type"].GetString());
        EXPECT_STREQ("a.torrent", t["additional"]["detail"]["uri"].GetString());
        EXPECT_STREQ("video/new", t["additional"]["detail"]["destination"].GetString());
    }
}

// Each field of a create from files is a JSON text, checked in the order the
// form gives them; the station reads fields only up to the file part.
TEST_F(SimRules, FileCreateChecksEachField)
{
    sim_process &sim = start(options());
    ASSERT_NE(0, sim.port());
    const std::string sid = log_in(sim);
    struct field {
        std::string name, value;
    };
    const std::vector<field> good = {
        {"api", "SYNO.DownloadStation2.Task"}, {"version", "2"}, {"method", "create"}, {"type", "\"file\""},
        {"file", "[\"torrent\"]"}, {"destination", "\"video/new\""}, {"create_list", "false"}};
    auto fields_with = [&](const std::string &name, const char *value) {
        std::string text;
        for (const field &f : good) {
            if (f.name != name) text += part(f.name, f.value);
            else if (value) text += part(f.name, value);
        }
        return text;
    };
    const std::string torrent = file_part("torrent", "a.torrent", named_torrent);
    auto refused = [](const char *name, const char *reason) {
        return std::string(R"({"error":{"code":120,"errors":{"name":")") + name + R"(","reason":")" + reason +
               R"("}},"success":false})";
    };
    struct field_case {
        const char *name;
        std::string body;
        std::string answer;
    };
    const field_case cases[] = {
        {"no type", fields_with("type", nullptr) + torrent, refused("type", "required")},
        {"type not JSON", fields_with("type", "file") + torrent, refused("type", "invalid")},
        {"type of URLs", fields_with("type", "\"url\"") + torrent, refused("type", "invalid")},
        {"no file", fields_with("file", nullptr) + torrent, refused("file", "required")},
        {"file not an array", fields_with("file", "\"torrent\"") + torrent, refused("file", "invalid")},
        {"file naming a number", fields_with("file", "[1]") + torrent, refused("file", "invalid")},
        {"file naming nothing", fields_with("file", "[]") + torrent, refused("file", "invalid")},
        {"file naming an absent part", fields_with("file", "[\"other\"]") + torrent, refused("file", "required")},
        {"no destination", fields_with("destination", nullptr) + torrent, refused("destination", "required")},
        {"destination not JSON", fields_with("destination", "video/new") + torrent, refused("destination", "invalid")},
        {"empty destination", fields_with("destination", "\"\"") + torrent, refused("destination", "required")},
        {"destination of no folder", fields_with("destination", "\"nowhere\"") + torrent, failure(403)},
        {"no create_list", fields_with("create_list", nullptr) + torrent, refused("create_list", "required")},
        {"create_list as text", fields_with("create_list", "\"false\"") + torrent, refused("create_list", "invalid")},
        {"a field after the file", fields_with("destination", nullptr) + torrent + part("destination", "\"video\""),
         refused("destination", "required")},
        {"no file part at all", fields_with("", nullptr), refused("file", "required")},
        {"the part without a file name", fields_with("", nullptr) + part("torrent", named_torrent),
         refused("file", "required")},
        {"an empty file", fields_with("", nullptr) + file_part("torrent", "a.torrent", ""), failure(400)},
    };
    const std::string target = entry("api=SYNO.DownloadStation2.Task&version=2&method=create&_sid=" + sid);
    for (const field_case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.answer, sim.post(target, multipart_type(), c.body + closing()).body);
    }
    EXPECT_EQ(failure(119), sim.post(entry("api=SYNO.DownloadStation2.Task&version=2&method=create"), multipart_type(),
                                     fields_with("", nullptr) + torrent + closing()).body);
    EXPECT_EQ(R"({"data":{"offset":0,"tasks":[],"total":0},"success":true})",
              sim.get(task_cgi("api=SYNO.DownloadStation.Task&version=1&method=list&_sid=" + sid)).body);

    // The destination is JSON: escapes count. The session may come as a cookie.
    const std::string two = fields_with("file", "[\"one\",\"two\"]") + file_part("one", "first.torrent", named_torrent) +
                            file_part("two", "Second.torrent", "not bencode") + closing();
    EXPECT_EQ(R"({"data":{"list_id":[],"task_id":["dbid_1","dbid_2"]},"success":true})",
              sim.post(entry("api=SYNO.DownloadStation2.Task&version=2&method=create"), multipart_type(), two,
                       "Cookie: id=" + sid + "\r\n").body);
    const std::string escaped = fields_with("destination", "\"video\\/films\\/\"") + torrent + closing();
    EXPECT_EQ(R"({"data":{"list_id":[],"task_id":["dbid_3"]},"success":true})",
              sim.post(target, multipart_type(), escaped).body);
    rapidjson::Document tasks = list(sim, sid);
    ASSERT_EQ(3u, tasks["data"]["tasks"].Size());
    const char *expected[][3] = {{"demo.file", "first.torrent", "video/new"},
                                 {"Second", "Second.torrent", "video/new"},
                                 {"demo.file", "a.torrent", "video/films"}};
    for (rapidjson::SizeType i = 0; i < 3; ++i) {
        const auto &t = tasks["data"]["tasks"][i];
        EXPECT_STREQ(expected[i][0], t["title"].GetString());
        EXPECT_STREQ(expected[i][1], t["additional"]["detail"]["uri"].GetString());
        EXPECT_STREQ(expected[i][2], t["additional"]["detail"]["destination"].GetString());
    }
}

TEST_F(SimRules, MultipartTaskCreateIsChecked)
{
    sim_process &sim = start(options({"--station-version", "legacy"}));
    ASSERT_NE(0, sim.port());
    const std::string sid = log_in(sim);
    const std::string fields = part("api", "SYNO.DownloadStation.Task") + part("version", "1") +
                               part("method", "create") + part("destination", "video/new") + part("_sid", sid);
    auto post = [&](const std::string &body) {
        return sim.post("/webapi/DownloadStation/task.cgi", multipart_type(), body).body;
    };
    EXPECT_EQ(failure(101), post(fields + closing()));
    EXPECT_EQ(failure(101), post(fields + part("file", named_torrent) + closing()));
    EXPECT_EQ(failure(400), post(fields + file_part("file", "a.torrent", "") + closing()));
    EXPECT_EQ(failure(119), post(part("api", "SYNO.DownloadStation.Task") + part("version", "1") +
                                 part("method", "create") + file_part("file", "a.torrent", "d4:name1:xe") + closing()));
    EXPECT_EQ(R"({"data":{"task_id":["dbid_1"]},"success":true})",
              post(fields + file_part("file", "named.torrent", named_torrent) + closing()));
    EXPECT_EQ(R"({"data":{"task_id":["dbid_2"]},"success":true})",
              post(fields + file_part("file", "Plain Name.torrent", "not bencode") + closing()));

    rapidjson::Document tasks = list(sim, sid);
    ASSERT_TRUE(tasks.IsObject());
    const auto &found = tasks["data"]["tasks"];
    ASSERT_EQ(2u, found.Size());
    EXPECT_STREQ("demo.file", found[0]["title"].GetString());
    EXPECT_STREQ("bt", found[0]["type"].GetString());
    EXPECT_STREQ("named.torrent", found[0]["additional"]["detail"]["uri"].GetString());
    EXPECT_STREQ("video/new", found[0]["additional"]["detail"]["destination"].GetString());
    EXPECT_STREQ("Plain Name", found[1]["title"].GetString());
}

// ---- both system lines, and a stopped package ----------------------------------------------------

// The one fixed location: a client finds the sign-in and the download APIs
// there on 6.x and 7.x alike.
TEST_F(SimRules, ApiInfoTellsWhereEachSystemLineServes)
{
    const std::string query = "/webapi/query.cgi?api=SYNO.API.Info&version=1&method=query&query="
                              "SYNO.API.Auth,SYNO.DownloadStation.Task,SYNO.DownloadStation2.Task,SYNO.FileStation.List";
    const std::string task = R"("SYNO.DownloadStation.Task":{"maxVersion":3,"minVersion":1,"path":"DownloadStation/task.cgi"},)";
    const std::string auth_6 = R"({"data":{"SYNO.API.Auth":{"maxVersion":6,"minVersion":1,"path":"auth.cgi"},)";
    const std::string files_6 = R"("SYNO.FileStation.List":{"maxVersion":2,"minVersion":1,"path":"entry.cgi"}},)"
                                R"("success":true})";
    const std::string auth_7 =
        R"({"data":{"SYNO.API.Auth":{"maxVersion":7,"minVersion":1,"path":"entry.cgi","requestFormat":"JSON"},)";
    const std::string files_7 =
        R"("SYNO.FileStation.List":{"maxVersion":2,"minVersion":1,"path":"entry.cgi","requestFormat":"JSON"}},)"
        R"("success":true})";
    struct line_case {
        const char *name;
        std::vector<std::string> options;
        std::string answer;
        std::string content_type;
    };
    const line_case cases[] = {
        {"6.x", {"--os-version", "6"},
         auth_6 + task + R"("SYNO.DownloadStation2.Task":{"maxVersion":2,"minVersion":2,"path":"entry.cgi"},)" + files_6,
         "text/plain"},
        {"6.x, package stopped", {"--os-version", "6", "--no-download-station"}, auth_6 + files_6, "text/plain"},
        {"7.x by default", {},
         auth_7 + task +
             R"("SYNO.DownloadStation2.Task":{"maxVersion":2,"minVersion":2,"path":"entry.cgi","requestFormat":"JSON"},)" +
             files_7,
         station_type},
        {"7.x, package stopped", {"--os-version", "7", "--no-download-station"}, auth_7 + files_7, station_type},
    };
    for (const line_case &c : cases) {
        SCOPED_TRACE(c.name);
        sim_process &sim = start(options(c.options));
        ASSERT_NE(0, sim.port());
        const http_answer a = sim.get(query);
        EXPECT_EQ(c.answer, a.body);
        EXPECT_EQ(c.content_type, a.content_type);
    }
}

// 6.x signs in only at auth.cgi, up to version 6; 7.x at entry.cgi and
// auth.cgi, up to version 7, but not with version 2.
TEST_F(SimRules, SignInAnswersWhereEachSystemLineServesIt)
{
    const std::string signed_in = R"({"data":{"sid":")";
    struct sign_in_case {
        const char *os;
        const char *cgi;
        const char *version;
        std::string answer;  // its start when signed in
    };
    const sign_in_case cases[] = {
        {"6", "auth.cgi", "1", signed_in}, {"6", "auth.cgi", "2", signed_in}, {"6", "auth.cgi", "3", signed_in},
        {"6", "auth.cgi", "4", signed_in}, {"6", "auth.cgi", "5", signed_in}, {"6", "auth.cgi", "6", signed_in},
        {"6", "auth.cgi", "7", failure(104)}, {"6", "entry.cgi", "3", failure(102)},
        {"6", "entry.cgi", "6", failure(102)},
        {"7", "entry.cgi", "1", signed_in}, {"7", "entry.cgi", "2", failure(103)}, {"7", "entry.cgi", "3", signed_in},
        {"7", "entry.cgi", "6", signed_in}, {"7", "entry.cgi", "7", signed_in}, {"7", "entry.cgi", "8", failure(104)},
        {"7", "auth.cgi", "2", failure(103)}, {"7", "auth.cgi", "3", signed_in}, {"7", "auth.cgi", "7", signed_in},
    };
    std::map<std::string, sim_process *> by_line;
    for (const char *os : {"6", "7"}) {
        by_line[os] = &start(options({"--os-version", os}));
        ASSERT_NE(0, by_line[os]->port());
    }
    auto auth = [](const std::string &cgi, const std::string &fields) {
        return "/webapi/" + cgi + "?api=SYNO.API.Auth&" + fields + "&session=DownloadStation";
    };
    auto sign_in = [&](const sim_process &sim, const std::string &cgi, const std::string &version) {
        return sim.get(auth(cgi, "version=" + version + "&method=login&account=admin&passwd=admin&format=sid")).body;
    };
    for (const sign_in_case &c : cases) {
        SCOPED_TRACE(std::string(c.os) + " " + c.cgi + " version " + c.version);
        EXPECT_EQ(c.answer, sign_in(*by_line[c.os], c.cgi, c.version).substr(0, c.answer.size()));
    }

    // Signing out follows the same rules, and a refused one leaves the session.
    const sim_process &six = *by_line["6"];
    const sim_process &seven = *by_line["7"];
    const std::string stats = "/webapi/DownloadStation/statistic.cgi?api=SYNO.DownloadStation.Statistic"
                              "&version=1&method=getinfo&_sid=";
    const std::string quiet = R"({"data":{"speed_download":0,"speed_upload":0},"success":true})";
    rapidjson::Document doc = parsed(sign_in(six, "auth.cgi", "3"));
    ASSERT_TRUE(doc.IsObject() && doc.HasMember("data"));
    std::string sid = doc["data"]["sid"].GetString();
    EXPECT_EQ(failure(102), six.get(auth("entry.cgi", "version=1&method=logout&_sid=" + sid)).body);
    EXPECT_EQ(quiet, six.get(stats + sid).body);
    EXPECT_EQ(R"({"success":true})", six.get(auth("auth.cgi", "version=1&method=logout&_sid=" + sid)).body);
    EXPECT_EQ(failure(119), six.get(stats + sid).body);

    sid = log_in(seven);
    EXPECT_EQ(failure(103), seven.get(auth("entry.cgi", "version=2&method=logout&_sid=" + sid)).body);
    EXPECT_EQ(quiet, seven.get(stats + sid).body);
    EXPECT_EQ(R"({"success":true})", seven.get(auth("entry.cgi", "version=1&method=logout&_sid=" + sid)).body);
    EXPECT_EQ(failure(119), seven.get(stats + sid).body);
}

// A stopped Download Station package answers nothing of its own: every
// route to it is an unknown API, while sign-in and File Station still work.
TEST_F(SimRules, StoppedPackageLeavesSignInAndFiles)
{
    sim_process &sim = start(options({"--no-download-station"}));
    ASSERT_NE(0, sim.port());
    const std::string sid = log_in(sim);
    ASSERT_FALSE(sid.empty());
    const std::string stopped[] = {
        "/webapi/DownloadStation/info.cgi?api=SYNO.DownloadStation.Info&version=1&method=getinfo",
        "/webapi/DownloadStation/statistic.cgi?api=SYNO.DownloadStation.Statistic&version=1&method=getinfo",
        task_cgi("api=SYNO.DownloadStation.Task&version=1&method=list"),
        entry("api=SYNO.DownloadStation.Task&version=1&method=list"),
        entry("api=SYNO.DownloadStation2.Task&version=2&method=create"),
    };
    for (const std::string &target : stopped) {
        SCOPED_TRACE(target);
        EXPECT_EQ(failure(102), sim.get(target + "&_sid=" + sid).body);
    }
    const std::string shares = R"({"data":{"offset":0,"shares":[{"name":"downloads",)";
    EXPECT_EQ(shares, sim.get(entry("api=SYNO.FileStation.List&version=2&method=list_share&_sid=" + sid))
                          .body.substr(0, shares.size()));
    EXPECT_EQ(R"({"success":true})",
              sim.get(entry("api=SYNO.API.Auth&version=1&method=logout&session=DownloadStation&_sid=" + sid)).body);
}

// ---- creating by URL -----------------------------------------------------------------------

TEST_F(SimRules, TasksWithoutDestinationGoToTheDefaultOne)
{
    struct default_case {
        const char *name;
        std::vector<std::string> more;
        std::string config_folder;
        std::string without_field;  // the answer to a create without destination
        std::string empty_field;    // and to one with an empty destination
        const char *destination;
    };
    const default_case cases[] = {
        {"as shipped", {}, "downloads", R"({"data":{"task_id":["dbid_1"]},"success":true})",
         R"({"data":{"task_id":["dbid_2"]},"success":true})", "downloads"},
        {"set at start", {"--default-destination", "/video/new/"}, "video/new",
         R"({"data":{"task_id":["dbid_1"]},"success":true})", R"({"data":{"task_id":["dbid_2"]},"success":true})",
         "video/new"},
        {"none set", {"--default-destination", ""}, "", failure(406), failure(406), nullptr},
    };
    for (const default_case &c : cases) {
        SCOPED_TRACE(c.name);
        sim_process &sim = start(options(c.more));
        ASSERT_NE(0, sim.port());
        const std::string sid = log_in(sim);
        rapidjson::Document config = parsed(sim.get("/webapi/DownloadStation/info.cgi?api=SYNO.DownloadStation.Info"
                                                     "&version=1&method=getconfig&_sid=" + sid).body);
        EXPECT_EQ(c.config_folder, config["data"]["default_destination"].GetString());
        const std::string url = "uri=http%3A%2F%2Fexample.org%2Fa.bin&_sid=" + sid;
        EXPECT_EQ(c.without_field, create_with(sim, url));
        EXPECT_EQ(c.empty_field, create_with(sim, url + "&destination="));
        // A task that names its folder needs no default.
        EXPECT_EQ(std::string::npos, create(sim, sid, "http%3A%2F%2Fexample.org%2Fb.bin").find("error"));
        rapidjson::Document tasks = list(sim, sid);
        const auto &all = tasks["data"]["tasks"];
        if (c.destination) {
            ASSERT_EQ(3u, all.Size());
            EXPECT_STREQ(c.destination, all[0]["additional"]["detail"]["destination"].GetString());
            EXPECT_STREQ(c.destination, all[1]["additional"]["detail"]["destination"].GetString());
        } else {
            ASSERT_EQ(1u, all.Size());
        }
        EXPECT_STREQ("downloads", all[all.Size() - 1]["additional"]["detail"]["destination"].GetString());
    }
    const program_result bad = run_program(SIM_SERVER_PATH, {"--port", "0", "--default-destination", "nowhere"}, {});
    EXPECT_NE(0, bad.status);
    EXPECT_EQ("", bad.out);
    EXPECT_NE(std::string::npos, bad.err.find("no such folder: /nowhere")) << bad.err;
}

TEST_F(SimRules, CommaSeparatedUrisMakeOneTaskEach)
{
    sim_process &sim = start(options());
    ASSERT_NE(0, sim.port());
    const std::string sid = log_in(sim);
    EXPECT_EQ(R"({"data":{"task_id":["dbid_1","dbid_2","dbid_3"]},"success":true})",
              create(sim, sid, "http%3A%2F%2Fexample.org%2Fa.bin,ftp%3A%2F%2Fexample.org%2Fb.iso,"
                               "magnet%3A%3Fxt%3Durn%3Abtih%3Aabc%26dn%3DC"));
    // All or nothing: one bad URL refuses the whole request.
    for (const char *uris : {"http%3A%2F%2Fexample.org%2Fd.bin,gopher%3A%2F%2Fx%2Fy",
                             "http%3A%2F%2Fexample.org%2Fd.bin,", ",http%3A%2F%2Fexample.org%2Fd.bin"}) {
        SCOPED_TRACE(uris);
        EXPECT_EQ(failure(101), create(sim, sid, uris));
    }
    rapidjson::Document tasks = list(sim, sid);
    const auto &all = tasks["data"]["tasks"];
    ASSERT_EQ(3u, all.Size());
    const char *expected[][2] = {{"a.bin", "http"}, {"b.iso", "ftp"}, {"C", "bt"}};
    for (rapidjson::SizeType i = 0; i < 3; ++i) {
        EXPECT_STREQ(expected[i][0], all[i]["title"].GetString());
        EXPECT_STREQ(expected[i][1], all[i]["type"].GetString());
        EXPECT_STREQ("downloads", all[i]["additional"]["detail"]["destination"].GetString());
    }
}

// ---- tasks ----------------------------------------------------------------------------------------

TEST_F(SimRules, TasksLiveOnTheSimulatedClock)
{
    sim_process &sim = start(options());
    ASSERT_NE(0, sim.port());
    const std::string sid = log_in(sim);
    EXPECT_EQ(R"({"data":{"task_id":["dbid_1"]},"success":true})",
              create(sim, sid, "https%3A%2F%2Fexample.org%2Ffiles%2Fbig%2520file.iso%3Fmirror%3D2"));

    const std::string plain = sim.get(task_cgi("api=SYNO.DownloadStation.Task&version=1&method=list&_sid=" + sid)).body;
    EXPECT_EQ(std::string::npos, plain.find("additional")) << plain;

    rapidjson::Document waiting = list(sim, sid);
    ASSERT_TRUE(waiting.IsObject());
    const auto &t0 = waiting["data"]["tasks"][0];
    EXPECT_STREQ("dbid_1", t0["id"].GetString());
    EXPECT_STREQ("big file.iso", t0["title"].GetString());
    EXPECT_STREQ("http", t0["type"].GetString());
    EXPECT_STREQ("admin", t0["username"].GetString());
    EXPECT_STREQ("waiting", t0["status"].GetString());
    EXPECT_STREQ("downloads", t0["additional"]["detail"]["destination"].GetString());
    EXPECT_STREQ("https://example.org/files/big%20file.iso?mirror=2", t0["additional"]["detail"]["uri"].GetString());
    EXPECT_EQ(1700000000, t0["additional"]["detail"]["create_time"].GetInt64());
    EXPECT_EQ(0, t0["additional"]["detail"]["started_time"].GetInt64());
    EXPECT_EQ(0, t0["additional"]["transfer"]["size_downloaded"].GetInt64());
    EXPECT_EQ(0, t0["additional"]["transfer"]["speed_download"].GetInt64());
    const int64_t size = t0["size"].GetInt64();
    EXPECT_GE(size, int64_t{64} << 20);
    EXPECT_LE(size, int64_t{1} << 30);

    // A task waits at most 5 s and downloads for at least 8.
    ASSERT_TRUE(sim.advance(5));
    rapidjson::Document early = list(sim, sid);
    ASSERT_TRUE(sim.advance(2));
    rapidjson::Document later = list(sim, sid);
    const auto &t5 = early["data"]["tasks"][0];
    const auto &t7 = later["data"]["tasks"][0];
    EXPECT_STREQ("downloading", t5["status"].GetString());
    EXPECT_STREQ("downloading", t7["status"].GetString());
    const int64_t started = t5["additional"]["detail"]["started_time"].GetInt64();
    EXPECT_GE(started, 1700000001);
    EXPECT_LE(started, 1700000005);
    const int64_t speed = t5["additional"]["transfer"]["speed_download"].GetInt64();
    EXPECT_GE(speed, 512 * 1024);
    EXPECT_LE(speed, 8 * 1024 * 1024);
    EXPECT_EQ(2 * speed, t7["additional"]["transfer"]["size_downloaded"].GetInt64() -
                             t5["additional"]["transfer"]["size_downloaded"].GetInt64());
    EXPECT_EQ(R"({"data":{"speed_download":)" + std::to_string(speed) + R"(,"speed_upload":0},"success":true})",
              sim.get("/webapi/DownloadStation/statistic.cgi?api=SYNO.DownloadStation.Statistic&version=1"
                      "&method=getinfo&_sid=" + sid).body);

    ASSERT_TRUE(sim.advance(3 * 3600));
    rapidjson::Document done = list(sim, sid);
    const auto &t = done["data"]["tasks"][0];
    EXPECT_STREQ("finished", t["status"].GetString());
    EXPECT_EQ(size, t["additional"]["transfer"]["size_downloaded"].GetInt64());
    EXPECT_EQ(0, t["additional"]["transfer"]["speed_download"].GetInt64());
    const int64_t completed = t["additional"]["detail"]["completed_time"].GetInt64();
    EXPECT_GE(completed, started + 8);
    EXPECT_LE(completed, 1700000000 + 3 * 3600);
    EXPECT_TRUE(t["status_extra"].IsNull());
}

// Every record carries status_extra (null, or the word for a failure) and
// its priority; a failed task stops part way and carries no error code.
TEST_F(SimRules, RecordsCarryStatusExtraAndPriority)
{
    sim_process &sim = start(options({"--error-rate", "1"}));
    ASSERT_NE(0, sim.port());
    const std::string sid = log_in(sim);
    // Enough tasks of each kind that the words show which list they come from.
    std::string uris;
    for (int i = 0; i < 20; ++i) {
        uris += "http%3A%2F%2Fexample.org%2F" + std::to_string(i) + ".bin,magnet%3A%3Fxt%3Durn%3Abtih%3A" +
                std::to_string(i) + (i < 19 ? "," : "");
    }
    create(sim, sid, uris);
    rapidjson::Document waiting = list(sim, sid);
    ASSERT_EQ(40u, waiting["data"]["tasks"].Size());
    for (const auto &t : waiting["data"]["tasks"].GetArray()) {
        ASSERT_TRUE(t.HasMember("status_extra"));
        EXPECT_TRUE(t["status_extra"].IsNull());
        EXPECT_STREQ("auto", t["additional"]["detail"]["priority"].GetString());
    }
    ASSERT_TRUE(sim.advance(3 * 3600));
    rapidjson::Document failed = list(sim, sid);
    const std::set<std::string> url_words = {"broken_link", "destination_not_exist", "destination_denied",
                                             "disk_full", "quota_reached", "timeout", "file_not_exist", "unknown"};
    const std::set<std::string> torrent_words = {"destination_not_exist", "destination_denied", "disk_full",
                                                 "quota_reached", "timeout", "torrent_duplicate", "unknown"};
    for (const auto &t : failed["data"]["tasks"].GetArray()) {
        SCOPED_TRACE(t["id"].GetString());
        EXPECT_STREQ("error", t["status"].GetString());
        ASSERT_TRUE(t["status_extra"].IsObject());
        EXPECT_EQ(1u, t["status_extra"].MemberCount());
        const std::string word = t["status_extra"]["error_detail"].GetString();
        const auto &words = std::string(t["type"].GetString()) == "bt" ? torrent_words : url_words;
        EXPECT_EQ(1u, words.count(word)) << word;
        EXPECT_FALSE(t["additional"]["detail"].HasMember("error_code"));
        const int64_t size = t["size"].GetInt64();
        const int64_t downloaded = t["additional"]["transfer"]["size_downloaded"].GetInt64();
        EXPECT_GE(downloaded, size / 100 * 10);
        EXPECT_LE(downloaded, size / 100 * 90);
        EXPECT_EQ(0, t["additional"]["detail"]["completed_time"].GetInt64());
    }
}

TEST_F(SimRules, NumbersAsTextAsTheGuideShowsThem)
{
    struct format_case {
        const char *name;
        std::vector<std::string> more;
        bool as_text;
    };
    const format_case cases[] = {{"numbers", {}, false}, {"text", {"--numbers-as-text"}, true}};
    for (const format_case &c : cases) {
        SCOPED_TRACE(c.name);
        sim_process &sim = start(options(c.more));
        ASSERT_NE(0, sim.port());
        const std::string sid = log_in(sim);
        create(sim, sid, "magnet%3A%3Fxt%3Durn%3Abtih%3Afff");
        ASSERT_TRUE(sim.advance(10));
        rapidjson::Document tasks = list(sim, sid);
        const auto &t = tasks["data"]["tasks"][0];
        const auto &detail = t["additional"]["detail"];
        const auto &transfer = t["additional"]["transfer"];
        const rapidjson::Value *texts[] = {&t["size"], &detail["create_time"], &transfer["size_downloaded"],
                                           &transfer["size_uploaded"], &transfer["speed_download"],
                                           &transfer["speed_upload"]};
        for (const rapidjson::Value *value : texts) {
            EXPECT_EQ(c.as_text, value->IsString());
            EXPECT_EQ(!c.as_text, value->IsInt64());
            if (c.as_text) {
                const std::string digits = value->GetString();
                EXPECT_FALSE(digits.empty());
                EXPECT_EQ(std::string::npos, digits.find_first_not_of("0123456789")) << digits;
            }
        }
        if (c.as_text) {
            EXPECT_STREQ("1700000000", detail["create_time"].GetString());
        }
        for (const char *number : {"started_time", "completed_time", "connected_peers", "total_peers"})
            EXPECT_TRUE(detail[number].IsInt64()) << number;
    }
}

// A torrent seeds on once it has it all, until paused or removed; paused, it
// resumes to seeding.
TEST_F(SimRules, TorrentsSeedAfterFinishing)
{
    sim_process &sim = start(options());
    ASSERT_NE(0, sim.port());
    const std::string sid = log_in(sim);
    create(sim, sid, "magnet%3A%3Fxt%3Durn%3Abtih%3Aaaa,http%3A%2F%2Fexample.org%2Fa.bin");
    ASSERT_TRUE(sim.advance(3 * 3600));
    rapidjson::Document seeding = list(sim, sid);
    const auto &t = seeding["data"]["tasks"][0];
    EXPECT_STREQ("seeding", t["status"].GetString());
    EXPECT_STREQ("finished", seeding["data"]["tasks"][1]["status"].GetString());
    EXPECT_EQ(t["size"].GetInt64(), t["additional"]["transfer"]["size_downloaded"].GetInt64());
    EXPECT_EQ(0, t["additional"]["transfer"]["speed_download"].GetInt64());
    EXPECT_GT(t["additional"]["detail"]["completed_time"].GetInt64(), 0);
    const int64_t upload = t["additional"]["transfer"]["speed_upload"].GetInt64();
    const int64_t uploaded = t["additional"]["transfer"]["size_uploaded"].GetInt64();
    EXPECT_GT(upload, 0);
    ASSERT_TRUE(sim.advance(10));
    EXPECT_EQ(uploaded + 10 * upload,
              list(sim, sid)["data"]["tasks"][0]["additional"]["transfer"]["size_uploaded"].GetInt64());
    EXPECT_EQ(R"({"data":{"speed_download":0,"speed_upload":)" + std::to_string(upload) + R"(},"success":true})",
              sim.get("/webapi/DownloadStation/statistic.cgi?api=SYNO.DownloadStation.Statistic&version=1"
                      "&method=getinfo&_sid=" + sid).body);

    EXPECT_EQ(R"({"data":[{"error":0,"id":"dbid_1"},{"error":405,"id":"dbid_2"}],"success":true})",
              act(sim, sid, "pause", "dbid_1,dbid_2"));
    rapidjson::Document paused = list(sim, sid);
    EXPECT_STREQ("paused", paused["data"]["tasks"][0]["status"].GetString());
    EXPECT_EQ(0, paused["data"]["tasks"][0]["additional"]["transfer"]["speed_upload"].GetInt64());
    ASSERT_TRUE(sim.advance(10));
    EXPECT_EQ(R"({"data":[{"error":0,"id":"dbid_1"},{"error":405,"id":"dbid_2"}],"success":true})",
              act(sim, sid, "resume", "dbid_1,dbid_2"));
    rapidjson::Document resumed = list(sim, sid);
    const auto &again = resumed["data"]["tasks"][0];
    EXPECT_STREQ("seeding", again["status"].GetString());
    EXPECT_EQ(upload, again["additional"]["transfer"]["speed_upload"].GetInt64());
    EXPECT_EQ(uploaded + 10 * upload, again["additional"]["transfer"]["size_uploaded"].GetInt64());
    EXPECT_EQ(R"({"data":[{"error":405,"id":"dbid_1"}],"success":true})", act(sim, sid, "resume", "dbid_1"));
}

// A failed task resumes: it waits again, then downloads on from where it
// stopped, this time to the end.
TEST_F(SimRules, FailedTasksResumeAndRetry)
{
    sim_process &sim = start(options({"--error-rate", "1"}));
    ASSERT_NE(0, sim.port());
    const std::string sid = log_in(sim);
    create(sim, sid, "http%3A%2F%2Fexample.org%2Fa.bin");
    ASSERT_TRUE(sim.advance(3 * 3600));
    rapidjson::Document failed = list(sim, sid);
    ASSERT_STREQ("error", failed["data"]["tasks"][0]["status"].GetString());
    const int64_t stopped_at = failed["data"]["tasks"][0]["additional"]["transfer"]["size_downloaded"].GetInt64();

    EXPECT_EQ(R"({"data":[{"error":405,"id":"dbid_1"}],"success":true})", act(sim, sid, "pause", "dbid_1"));
    EXPECT_EQ(R"({"data":[{"error":0,"id":"dbid_1"}],"success":true})", act(sim, sid, "resume", "dbid_1"));
    rapidjson::Document retrying = list(sim, sid);
    const auto &t = retrying["data"]["tasks"][0];
    EXPECT_STREQ("waiting", t["status"].GetString());
    EXPECT_TRUE(t["status_extra"].IsNull());
    EXPECT_EQ(stopped_at, t["additional"]["transfer"]["size_downloaded"].GetInt64());
    ASSERT_TRUE(sim.advance(2));
    rapidjson::Document downloading = list(sim, sid);
    EXPECT_STREQ("downloading", downloading["data"]["tasks"][0]["status"].GetString());
    ASSERT_TRUE(sim.advance(3 * 3600));
    rapidjson::Document done = list(sim, sid);
    EXPECT_STREQ("finished", done["data"]["tasks"][0]["status"].GetString());
    EXPECT_EQ(done["data"]["tasks"][0]["size"].GetInt64(),
              done["data"]["tasks"][0]["additional"]["transfer"]["size_downloaded"].GetInt64());
}

TEST_F(SimRules, ActionsAnswerPerTask)
{
    sim_process &sim = start(options());
    ASSERT_NE(0, sim.port());
    const std::string sid = log_in(sim);
    create(sim, sid, "http%3A%2F%2Fexample.org%2Fa.bin");
    ASSERT_TRUE(sim.advance(3 * 3600));  // dbid_1 is finished
    create(sim, sid, "http%3A%2F%2Fexample.org%2Fb.bin");
    const std::string ids = "dbid_2%2Cdbid_1%2Cdbid_9";
    EXPECT_EQ(R"({"data":[{"error":0,"id":"dbid_2"},{"error":405,"id":"dbid_1"},{"error":404,"id":"dbid_9"}],"success":true})",
              act(sim, sid, "pause", ids));
    EXPECT_EQ(R"({"data":[{"error":405,"id":"dbid_2"}],"success":true})", act(sim, sid, "pause", "dbid_2"));
    EXPECT_EQ(R"({"data":[{"error":0,"id":"dbid_2"},{"error":405,"id":"dbid_1"},{"error":404,"id":"dbid_9"}],"success":true})",
              act(sim, sid, "resume", ids));
    EXPECT_EQ(R"({"data":[{"error":405,"id":"dbid_2"}],"success":true})", act(sim, sid, "resume", "dbid_2"));
    EXPECT_EQ(R"({"data":[{"error":0,"id":"dbid_1"},{"error":404,"id":"dbid_9"}],"success":true})",
              act(sim, sid, "delete", "dbid_1%2Cdbid_9&force_complete=false"));
    rapidjson::Document left = list(sim, sid);
    ASSERT_EQ(1u, left["data"]["tasks"].Size());
    EXPECT_STREQ("dbid_2", left["data"]["tasks"][0]["id"].GetString());
    EXPECT_STREQ("waiting", left["data"]["tasks"][0]["status"].GetString());
}

TEST_F(SimRules, TorrentLimitsAreSharedAndPersist)
{
    sim_process &sim = start(options());
    ASSERT_NE(0, sim.port());
    const std::string sid = log_in(sim);
    const std::string info = "/webapi/DownloadStation/info.cgi?api=SYNO.DownloadStation.Info&version=1";
    EXPECT_EQ(R"({"success":true})",
              sim.get(info + "&method=setserverconfig&bt_max_download=100&default_destination=video%2Fnew&_sid=" + sid).body);
    EXPECT_EQ(R"({"data":{"bt_max_download":100,"bt_max_upload":0,"default_destination":"video/new",)"
              R"("emule_enabled":false,"ftp_max_download":0,"http_max_download":0,"unzip_service_enabled":false},)"
              R"("success":true})",
              sim.get(info + "&method=getconfig&_sid=" + sid).body);

    create(sim, sid, "magnet%3A%3Fxt%3Durn%3Abtih%3Aaaa%26dn%3DFirst");
    create(sim, sid, "magnet%3A%3Fxt%3Durn%3Abtih%3Abbb");
    ASSERT_TRUE(sim.advance(5));
    rapidjson::Document tasks = list(sim, sid);
    int64_t sum = 0;
    for (const auto &t : tasks["data"]["tasks"].GetArray()) {
        EXPECT_STREQ("downloading", t["status"].GetString());
        const int64_t speed = t["additional"]["transfer"]["speed_download"].GetInt64();
        EXPECT_GT(speed, 0);
        EXPECT_LE(speed, 50 * 1024);
        sum += speed;
    }
    EXPECT_STREQ("First", tasks["data"]["tasks"][0]["title"].GetString());
    EXPECT_STREQ("magnet bbb", tasks["data"]["tasks"][1]["title"].GetString());
    rapidjson::Document stats = parsed(sim.get("/webapi/DownloadStation/statistic.cgi?api=SYNO.DownloadStation.Statistic"
                                               "&version=1&method=getinfo&_sid=" + sid).body);
    EXPECT_EQ(sum, stats["data"]["speed_download"].GetInt64());
    // Created without a destination, a task goes to the default one.
    create_with(sim, "uri=ftp%3A%2F%2Fh%2Fc.iso&_sid=" + sid);
    EXPECT_STREQ("video/new", list(sim, sid)["data"]["tasks"][2]["additional"]["detail"]["destination"].GetString());
}

TEST_F(SimRules, FoldersAndShares)
{
    sim_process &sim = start(options());
    ASSERT_NE(0, sim.port());
    const std::string sid = log_in(sim);
    const std::string files = entry("api=SYNO.FileStation.List&version=2");
    EXPECT_EQ(R"({"data":{"offset":0,"shares":[)"
              R"({"name":"downloads","path":"/downloads","desc":"Download Station's default folder","isdir":true},)"
              R"({"name":"music","path":"/music","desc":"Music library","isdir":true},)"
              R"({"name":"personal","path":"/personal","desc":"Personal files","isdir":true},)"
              R"({"name":"video","path":"/video","desc":"Films and series","isdir":true}],"total":4},"success":true})",
              sim.get(files + "&method=list_share&_sid=" + sid).body);
    const std::string video = R"({"data":{"files":[{"name":"films","path":"/video/films","isdir":true},)"
                              R"({"name":"new","path":"/video/new","isdir":true},)"
                              R"({"name":"series","path":"/video/series","isdir":true}],"offset":0,"total":3},)"
                              R"("success":true})";
    EXPECT_EQ(video, sim.get(files + "&method=list&folder_path=%2Fvideo&filetype=dir&_sid=" + sid).body);
    EXPECT_EQ(video, sim.get(files + "&method=list&folder_path=%2Fvideo%2F&filetype=dir&_sid=" + sid).body);
    EXPECT_EQ(R"({"data":{"files":[{"name":"classics","path":"/video/films/classics","isdir":true},)"
              R"({"name":"trailer.mp4","path":"/video/films/trailer.mp4","isdir":false}],"offset":0,"total":2},)"
              R"("success":true})",
              sim.get(files + "&method=list&folder_path=%2Fvideo%2Ffilms&_sid=" + sid).body);
    EXPECT_EQ(R"({"data":{"files":[{"name":"trailer.mp4","path":"/video/films/trailer.mp4","isdir":false}],)"
              R"("offset":0,"total":1},"success":true})",
              sim.get(files + "&method=list&folder_path=%2Fvideo%2Ffilms&filetype=file&_sid=" + sid).body);
}

// Tasks depend on the seed alone; session ids differ at every start.
TEST_F(SimRules, SameSeedSameStation)
{
    auto run = [&](const char *seed) {
        sim_process &sim = start(options({"--seed", seed}));
        const std::string sid = log_in(sim);
        create(sim, sid, "http%3A%2F%2Fexample.org%2Fa.bin");
        create(sim, sid, "magnet%3A%3Fxt%3Durn%3Abtih%3Accc");
        sim.advance(600);
        return sim.get(task_cgi("api=SYNO.DownloadStation.Task&version=1&method=list"
                                "&additional=detail,transfer&_sid=" + sid)).body;
    };
    const std::string first = run("42");
    EXPECT_NE(std::string::npos, first.find(R"("status":)"));
    EXPECT_EQ(first, run("42"));
    EXPECT_NE(first, run("43"));
}

// ---- the process: ports, HTTPS, signals ---------------------------------------------------------------

TEST_F(SimRules, TakenPortIsRefused)
{
    sim_process &sim = start(options());
    ASSERT_NE(0, sim.port());
    const std::string port = std::to_string(sim.port());
    const program_result second = run_program(SIM_SERVER_PATH, {"--port", port}, {});
    EXPECT_EQ(1, second.status);
    EXPECT_EQ("", second.out);
    EXPECT_EQ("cannot listen on 127.0.0.1:" + port + ": address already in use\n", second.err);
    EXPECT_FALSE(log_in(sim).empty());
}

TEST_F(SimRules, HttpsServesACertificateMadeAtStart)
{
    const std::string cert_file = ::testing::TempDir() + "sim-made.pem";
    std::remove(cert_file.c_str());
    sim_process &sim = start(options({"--https", "--write-cert", cert_file}));
    ASSERT_NE(0, sim.port());
    const std::string &fingerprint = sim.fingerprint();
    ASSERT_EQ(95u, fingerprint.size()) << sim.output();
    for (size_t i = 0; i < fingerprint.size(); ++i) {
        if (i % 3 == 2) EXPECT_EQ(':', fingerprint[i]);
        else EXPECT_NE(std::string::npos, std::string("0123456789ABCDEF").find(fingerprint[i]));
    }
    EXPECT_EQ("listening on 127.0.0.1:" + std::to_string(sim.port()) + "\ncertificate SHA-256 fingerprint " +
                  fingerprint + "\n",
              sim.output());

    const std::string request = "GET /webapi/query.cgi?api=SYNO.API.Info&version=1&method=query&query=SYNO.API.Info"
                                " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
    const std::string answer = R"({"data":{"SYNO.API.Info":{"maxVersion":1,"minVersion":1,"path":"query.cgi"}},)"
                               R"("success":true})";
    struct client_case {
        const char *name;
        tls_client_options client;
        bool accepted;
    };
    const client_case cases[] = {
        {"by name", {cert_file, "localhost", "", 0}, true},
        {"by address", {cert_file, "", "127.0.0.1", 0}, true},
        {"TLS 1.2 at most", {cert_file, "localhost", "", TLS1_2_VERSION}, true},
        {"another name", {cert_file, "example.org", "", 0}, false},
        {"another address", {cert_file, "", "127.0.0.2", 0}, false},
        {"TLS 1.1 at most", {"", "", "", TLS1_1_VERSION}, false},
    };
    for (const client_case &c : cases) {
        SCOPED_TRACE(c.name);
        const tls_exchange_result result = tls_exchange(sim.port(), request, c.client);
        EXPECT_EQ(c.accepted, result.handshake);
        if (!c.accepted) continue;
        EXPECT_EQ(fingerprint, result.fingerprint);
        EXPECT_EQ(answer, result.answer.body);
    }
    EXPECT_EQ("TLSv1.2", tls_exchange(sim.port(), request, {"", "", "", TLS1_2_VERSION}).protocol);
    // Spoken to in plain HTTP, the port closes the connection.
    EXPECT_EQ("", http_exchange(sim.port(), request).raw);
    EXPECT_FALSE(log_in(sim).empty());  // sim_process speaks TLS to it

    // The certificate names localhost, and is valid from now for a year.
    FILE *in = std::fopen(cert_file.c_str(), "rb");
    ASSERT_NE(nullptr, in);
    X509 *cert = PEM_read_X509(in, nullptr, nullptr, nullptr);
    std::fclose(in);
    ASSERT_NE(nullptr, cert);
    char common_name[64] = "";
    X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, common_name, sizeof common_name);
    EXPECT_STREQ("localhost", common_name);
    int days = -1;
    int seconds = -1;
    ASSERT_EQ(1, ASN1_TIME_diff(&days, &seconds, X509_get0_notBefore(cert), X509_get0_notAfter(cert)));
    EXPECT_EQ(365, days);
    EXPECT_EQ(0, seconds);
    time_t now = std::time(nullptr);
    EXPECT_LE(X509_cmp_time(X509_get0_notBefore(cert), &now), 0);
    time_t minute_ago = now - 60;
    EXPECT_GT(X509_cmp_time(X509_get0_notBefore(cert), &minute_ago), 0);
    X509_free(cert);
}

TEST_F(SimRules, HttpsServesAGivenCertificate)
{
    // A test fixture: a P-256 key and its self-signed certificate for
    // fixture.test, valid until 2126.
    const std::string cert_file = write_file("fixture.pem",
        "-----BEGIN CERTIFICATE-----\n"
        "MIIBnzCCAUSgAwIBAgIUFiekGk2p46pLjYxLHBjiAnVLIIswCgYIKoZIzj0EAwIw\n"
        "FzEVMBMGA1UEAwwMZml4dHVyZS50ZXN0MCAXDTI2MTIxMDExNDk1OFoYDzIxMjYx\n"
        "MTE2MTE0OTU4WjAXMRUwEwYDVQQDDAxmaXh0dXJlLnRlc3QwWTATBgcqhkjOPQIB\n"
        "BggqhkjOPQMBBwNCAAQAf0htFloqozWvcDw2dZMr3g0Oe1UynTfKd4H82ZnZ/Isk\n"
        "PZdEdJ7q0O/sKghWkiE0MBsOG0W+AlpkTLZFSqlpo2wwajAdBgNVHQ4EFgQURZLq\n"
        "AmeMUWNL3x57M/Cqz2hI3bQwHwYDVR0jBBgwFoAURZLqAmeMUWNL3x57M/Cqz2hI\n"
        "3bQwDwYDVR0TAQH/BAUwAwEB/zAXBgNVHREEEDAOggxmaXh0dXJlLnRlc3QwCgYI\n"
        "KoZIzj0EAwIDSQAwRgIhAMTwyMRiuZh2m2RErxdKbVWGWgaGtaN2gP/LCdFqifhl\n"
        "AiEAgqu59kBwaetcZYGYur59NKZWkPMVQRhEacoMJccQ2hM=\n"
        "-----END CERTIFICATE-----\n");
    const std::string key_file = write_file("fixture.key",
        "-----BEGIN PRIVATE KEY-----\n"
        "MIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQgfUSgj/GpNUjKEtq6\n"
        "CbWm5s75D3ungEbU9z2cKmkKDk2hRANCAAQAf0htFloqozWvcDw2dZMr3g0Oe1Uy\n"
        "nTfKd4H82ZnZ/IskPZdEdJ7q0O/sKghWkiE0MBsOG0W+AlpkTLZFSqlp\n"
        "-----END PRIVATE KEY-----\n");
    const std::string other_key_file = write_file("other.key",
        "-----BEGIN PRIVATE KEY-----\n"
        "MIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQg+QNCi/LZBxKceiqX\n"
        "mWSFR/5BY8kAEqeFa7arCXLYEU6hRANCAAQbnWJQHPJVykwAuXeG19KvwnLgLv5h\n"
        "DNn/Jcoj6K/iPThZ4TWYhjMJI/PiHfW86q2e+cFuf1FTHmq1GJYEk+1G\n"
        "-----END PRIVATE KEY-----\n");
    const std::string fingerprint = "08:5A:24:07:A4:BA:66:B6:8E:05:27:8A:68:6C:2C:57:"
                                    "DB:8E:0B:98:C4:85:87:39:F7:31:70:A3:71:45:60:6C";
    sim_process &sim = start(options({"--https", "--cert", cert_file, "--key", key_file}));
    ASSERT_NE(0, sim.port());
    EXPECT_EQ(fingerprint, sim.fingerprint());
    const tls_exchange_result result =
        tls_exchange(sim.port(), "GET /sim/advance?seconds=1 HTTP/1.1\r\nHost: fixture.test\r\n\r\n",
                     {cert_file, "fixture.test", "", 0});
    EXPECT_TRUE(result.handshake);
    EXPECT_EQ(fingerprint, result.fingerprint);
    EXPECT_EQ(R"({"success":true,"data":{"now":1700000001}})", result.answer.body);

    const program_result mismatched =
        run_program(SIM_SERVER_PATH, {"--port", "0", "--https", "--cert", cert_file, "--key", other_key_file}, {});
    EXPECT_EQ(1, mismatched.status);
    EXPECT_EQ("", mismatched.out);
    EXPECT_EQ("the key in " + other_key_file + " does not belong to the certificate in " + cert_file + "\n",
              mismatched.err);
}

TEST_F(SimRules, StopsCleanlyOnSignals)
{
    for (int signal : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(signal);
        sim_process &busy = start(options());
        ASSERT_NE(0, busy.port());
        log_in(busy);
        EXPECT_EQ(0, busy.stop(signal));
        // Stopped before it has served anything.
        sim_process &idle = start(options());
        ASSERT_NE(0, idle.port());
        EXPECT_EQ(0, idle.stop(signal));
    }
}

}  // namespace
