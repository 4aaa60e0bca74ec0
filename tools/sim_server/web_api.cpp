/*
 * Answers the station's Web API requests against one simulated station_state. web_api::answer
 * holds the mutex, reads the simulated time once and routes the request through find_method.
 * find_method checks the path, the api, version and method fields against api_table. Methods that
 * need a session then check the sid. The handler writes into a reply's data or errors buffer and
 * returns 0 or a code, and envelope wraps both into the JSON answer. The control calls
 * advance_clock and current_otp take the same lock, so they never interleave with a request.
 */
#include "web_api.h"

#include <rapidjson/document.h>

#include <algorithm>
#include <cctype>
#include <charconv>

namespace {

// The codes the station answers with.
constexpr int bad_parameter = 101;
constexpr int unknown_api = 102;
constexpr int unknown_method = 103;
constexpr int unsupported_version = 104;
constexpr int bad_field = 120;
// otp_needed and no_such_destination share 403. Which one a 403 means depends on the caller:
// log_in reads a 403 from the sessions as the request for a second factor, while the create
// handlers return it when a folder does not exist.
constexpr int otp_needed = 403;
constexpr int upload_failed = 400;
constexpr int no_such_destination = 403;
constexpr int no_such_task = 404;
constexpr int no_default_destination = 406;
constexpr int no_such_folder = 408;

// The longest jump of the control endpoint: ten years.
constexpr int64_t longest_advance_sec = int64_t{10} * 366 * 24 * 3600;

// Built once per request, so every handler in that request sees the same now_ms. sid and account
// stay empty unless the method needs a session and the session check filled them. It holds the
// request by reference, so it must not outlive the api_request it was built from.
struct call {
    const api_request &request;
    int64_t now_ms = 0;
    std::string sid;
    std::string account;

    // The first field of that name.
    std::optional<std::string_view> param(std::string_view name) const
    {
        // Query fields are stored before body fields, so a field named both in the query and in
        // the body is read from the query.
        for (const auto &[key, value] : request.params) {
            if (key == name) return std::string_view(value);
        }
        return std::nullopt;
    }

    // An absent field and an empty one both read as "", so the checks that test text(...).empty()
    // refuse both alike with 101.
    std::string_view text(std::string_view name) const { return param(name).value_or(""); }
};

// What a method writes: its data, or the "errors" that go with a refusal.
struct reply {
    // The writers are built on the buffers declared above them, so these four fields must stay in
    // this order. envelope uses data_text only on success and errors_text only on failure.
    rapidjson::StringBuffer data_text;
    json_writer data{data_text};
    rapidjson::StringBuffer errors_text;
    json_writer errors{errors_text};
};

using handler = int (*)(station_state &, const call &, reply &);

struct method_entry {
    const char *name;
    // True makes answer check the session and fill call::sid and call::account before run is
    // called.
    bool needs_session;
    handler run;
};

// One name may appear in more than one entry, as SYNO.API.Auth does with a different only_on in
// each. find_method uses the first entry this station has.
struct api_entry {
    const char *name;
    // Below /webapi/, as SYNO.API.Info names it. An API is served there and,
    // unless at_entry is false, at entry.cgi too; some at an older path as well.
    const char *path;
    const char *older_path = nullptr;
    bool at_entry = true;
    // min_version and max_version bound an inclusive range. A version outside it is refused with
    // 104.
    int min_version = 1;
    int max_version = 1;
    // A version in range that knows none of the methods: 103 (0: none).
    int version_without_methods = 0;
    bool current_only = false;          // Download Station 3.8.16 and later
    bool of_download_station = false;   // the package's own: gone while it is stopped
    // has_api compares this with station_state::os.
    std::optional<os_version> only_on = std::nullopt;  // the one system line that has it; nothing: both
    std::vector<method_entry> methods;
};

// A decimal number of at most 15 digits, nothing else; nothing for anything else.
std::optional<int64_t> decimal(std::string_view text)
{
    int64_t value = 0;
    // Fifteen decimal digits stay far below the int64_t limit, so from_chars cannot overflow here.
    if (text.empty() || text.size() > 15) return std::nullopt;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars takes a leading '-', so "-5" parses and is refused by the sign test. Trailing
    // text is refused too: "12a" stops at 'a', so end falls short of the text's end.
    if (error != std::errc() || end != text.data() + text.size() || value < 0) return std::nullopt;
    return value;
}

// Splits on every comma and keeps empty items. "" gives one empty item, and "a,,b" gives "a", "",
// "b". The views point into text, so it must outlive the result.
std::vector<std::string_view> split_list(std::string_view text)
{
    std::vector<std::string_view> items;
    for (;;) {
        const size_t comma = text.find(',');
        items.push_back(text.substr(0, comma));
        if (comma == std::string_view::npos) return items;
        text.remove_prefix(comma + 1);
    }
}

std::string_view without_trailing_slashes(std::string_view path)
{
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    return path;
}

bool same_ignoring_case(std::string_view a, std::string_view b)
{
    // tolower gets unsigned char values, so bytes above 127 do not reach it as negative numbers.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// offset and limit of a listing; limit absent, or at or below 0, means all.
bool read_page(const call &c, size_t &offset, size_t &limit)
{
    offset = 0;
    // Without a limit field the page runs to the end of the list.
    limit = SIZE_MAX;
    if (auto text = c.param("offset")) {
        auto value = decimal(*text);
        if (!value) return false;
        offset = static_cast<size_t>(*value);
    }
    if (auto text = c.param("limit")) {
        // The exact text "-1" means all. Any other negative text fails decimal and refuses the
        // call with 101.
        if (*text == "-1") return true;
        auto value = decimal(*text);
        if (!value) return false;
        // A limit of 0 leaves SIZE_MAX, so it also lists everything.
        if (*value > 0) limit = static_cast<size_t>(*value);
    }
    return true;
}

template <typename T>
std::vector<T> page_of(const std::vector<T> &items, size_t offset, size_t limit)
{
    // An offset at or past the end gives an empty page, not an error.
    if (offset >= items.size()) return {};
    // Taking the minimum with the remaining count keeps offset + count inside the list even when
    // limit is SIZE_MAX. With 10 items, offset 8 and limit 5, count is min(5, 2) = 2.
    const size_t count = std::min(limit, items.size() - offset);
    return std::vector<T>(items.begin() + static_cast<ptrdiff_t>(offset),
                          items.begin() + static_cast<ptrdiff_t>(offset + count));
}

// A task's destination as the create call names it ("video/new"); empty
// stands for the default destination. 0, 406 when that is wanted and none is
// set, or 403 when no such folder exists.
int resolve_destination(const station_state &s, std::string_view given, std::string &folder)
{
    // "video/new/" becomes "video/new", which is checked as the folder "/video/new".
    given = without_trailing_slashes(given);
    folder = given.empty() ? s.settings.default_destination() : std::string(given);
    // Returns 406 only when the request named no folder and the settings hold no default
    // destination.
    if (folder.empty()) return no_default_destination;
    return s.settings.is_folder("/" + folder) ? 0 : no_such_destination;
}

void write_string_array(json_writer &out, const char *key, const std::vector<std::string> &items)
{
    out.Key(key);
    out.StartArray();
    for (const std::string &item : items) write_string(out, item);
    out.EndArray();
}

// ---- SYNO.API.Info and SYNO.API.Auth -----------------------------------------

const std::vector<api_entry> &api_table();

// Whether this station has the API at all: by its Download Station version,
// its system line, and whether the package runs.
bool has_api(const station_state &s, const api_entry &api)
{
    // Three separate gates: a current_only API is gone on a legacy station, an only_on API is gone
    // on the other system line, and a package API is gone while the package is stopped.
    if (api.current_only && s.version != station_version::current) return false;
    if (api.only_on && *api.only_on != s.os) return false;
    return s.download_station_running || !api.of_download_station;
}

// The query names APIs by their names, by a prefix ending in "." (as in
// "SYNO.DownloadStation."), or all of them with "ALL".
bool queried(std::string_view query, std::string_view name)
{
    // Only "all" is matched without regard to case. Names and prefixes must match exactly.
    if (same_ignoring_case(query, "all")) return true;
    for (std::string_view asked : split_list(query)) {
        if (asked == name) return true;
        // The prefix keeps its dot, so "SYNO.DownloadStation." matches "SYNO.DownloadStation.Task"
        // but not "SYNO.DownloadStation2.Task".
        if (!asked.empty() && asked.back() == '.' && name.substr(0, asked.size()) == asked) return true;
    }
    return false;
}

int api_info(station_state &s, const call &c, reply &r)
{
    if (c.text("query").empty()) return bad_parameter;
    r.data.StartObject();
    // Keys come out in table order. The two SYNO.API.Auth entries carry different only_on values,
    // so a station lists at most one of them.
    for (const api_entry &api : api_table()) {
        if (!has_api(s, api) || !queried(c.text("query"), api.name)) continue;
        r.data.Key(api.name);
        r.data.StartObject();
        write_int(r.data, "maxVersion", api.max_version);
        write_int(r.data, "minVersion", api.min_version);
        write_text(r.data, "path", api.path);
        // 7.x marks the APIs of entry.cgi as taking JSON-encoded fields.
        if (s.os == os_version::dsm7 && std::string_view(api.path) == "entry.cgi")
            write_text(r.data, "requestFormat", "JSON");
        r.data.EndObject();
    }
    r.data.EndObject();
    return 0;
}

// The station asks for the second factor with the kinds it takes and a token.
void write_otp_request(reply &r, const std::string &token)
{
    r.errors.StartObject();
    r.errors.Key("types");
    r.errors.StartArray();
    r.errors.StartObject();
    write_text(r.errors, "type", "otp");
    r.errors.EndObject();
    r.errors.EndArray();
    write_text(r.errors, "token", token);
    r.errors.EndObject();
}

int log_in(station_state &s, const call &c, reply &r)
{
    if (c.text("account").empty()) return bad_parameter;
    login_request request;
    request.account = c.text("account");
    request.password = c.text("passwd");
    // A missing or malformed version becomes 0. The session store then decides what version 0
    // means.
    request.version = decimal(c.text("version")).value_or(0);
    request.otp_code = c.text("otp_code");
    request.enable_device_token = c.text("enable_device_token") == "yes";
    request.device_name = c.text("device_name");
    request.device_id = c.text("device_id");
    login_result result;
    const int code = s.sessions.log_in(request, c.now_ms, s.session_random, result);
    // The token goes into errors before the early return, so envelope sends it with the refusal.
    if (code == otp_needed) write_otp_request(r, result.otp_token);
    if (code != 0) return code;
    r.data.StartObject();
    if (!result.did.empty()) write_text(r.data, "did", result.did);
    write_text(r.data, "sid", result.sid);
    r.data.EndObject();
    return 0;
}

int log_out(station_state &s, const call &c, reply &)
{
    // logout needs a session, so answer has already checked this sid before it is ended here.
    s.sessions.log_out(c.sid);
    return 0;
}

// ---- SYNO.DownloadStation.Info and .Statistic -----------------------------------

int info(station_state &s, const call &, reply &r)
{
    s.settings.write_info(r.data);
    return 0;
}

int config(station_state &s, const call &, reply &r)
{
    s.settings.write_config(r.data);
    return 0;
}

// Reads a limit in KB/s when the request names it; false for a bad value.
bool read_limit(const call &c, const char *name, int64_t &limit, bool &named)
{
    auto text = c.param(name);
    // An absent field leaves limit and named untouched, so only the fields the request names count
    // as changes.
    if (!text) return true;
    auto value = decimal(*text);
    // 0 is accepted. Anything above 1000000 KB/s, or any text that is not a plain number, refuses
    // the whole call.
    if (!value || *value > 1000000) return false;
    limit = *value;
    named = true;
    return true;
}

// All settings named in the request change, or none does.
int change_config(station_state &s, const call &c, reply &)
{
    task_limits limits = s.settings.limits();
    bool named = false;
    // Every field is checked before anything is stored, so a bad value in any field leaves all
    // settings as they were.
    if (!read_limit(c, "bt_max_download", limits.download_kib, named) ||
        !read_limit(c, "bt_max_upload", limits.upload_kib, named))
        return bad_parameter;
    std::string folder = s.settings.default_destination();
    if (auto destination = c.param("default_destination")) {
        // An empty value is refused here because resolve_destination would read empty as "use the
        // default" and accept it.
        if (without_trailing_slashes(*destination).empty()) return bad_parameter;
        if (const int code = resolve_destination(s, *destination, folder)) return code;
        named = true;
    }
    // A request that names none of the three settings is refused with 101.
    if (!named) return bad_parameter;
    s.settings.set_limits(limits);
    s.settings.set_default_destination(folder);
    // The tasks get the new limits at the current time, so their progress up to now is counted at
    // the old speeds.
    s.tasks.set_limits(limits, c.now_ms);
    return 0;
}

int statistics(station_state &s, const call &c, reply &r)
{
    // Progress is brought up to the request's time before the totals are read.
    s.tasks.catch_up(c.now_ms);
    r.data.StartObject();
    write_int(r.data, "speed_download", s.tasks.total_download_speed());
    write_int(r.data, "speed_upload", s.tasks.total_upload_speed());
    r.data.EndObject();
    return 0;
}

// ---- SYNO.DownloadStation.Task ----------------------------------------------------

struct additional_parts {
    bool detail = false;
    bool transfer = false;
};

// Other words ("file", "tracker", "peer") are accepted and give nothing.
additional_parts read_additional(const call &c)
{
    additional_parts parts;
    // Words are matched exactly and case matters, so "Detail" adds nothing.
    for (std::string_view word : split_list(c.text("additional"))) {
        if (word == "detail") parts.detail = true;
        if (word == "transfer") parts.transfer = true;
    }
    return parts;
}

void write_tasks(const station_state &s, const call &c, json_writer &data,
                 const std::vector<const task *> &tasks)
{
    const additional_parts parts = read_additional(c);
    data.Key("tasks");
    data.StartArray();
    // The flags come from this request's additional field, so the list and getinfo calls write the
    // same task shape.
    for (const task *t : tasks) s.tasks.write(data, *t, c.now_ms, parts.detail, parts.transfer);
    data.EndArray();
}

int list_tasks(station_state &s, const call &c, reply &r)
{
    size_t offset = 0;
    size_t limit = 0;
    if (!read_page(c, offset, limit)) return bad_parameter;
    // Catching up after the page is read means a refused page leaves the clock-driven state
    // untouched.
    s.tasks.catch_up(c.now_ms);
    std::vector<const task *> all;
    for (const task &t : s.tasks.tasks()) all.push_back(&t);
    r.data.StartObject();
    write_int(r.data, "offset", static_cast<int64_t>(offset));
    write_tasks(s, c, r.data, page_of(all, offset, limit));
    // total counts every task, not the page. With 7 tasks and offset 5, two are written and total
    // is 7.
    write_int(r.data, "total", static_cast<int64_t>(all.size()));
    r.data.EndObject();
    return 0;
}

int task_info(station_state &s, const call &c, reply &r)
{
    if (c.text("id").empty()) return bad_parameter;
    s.tasks.catch_up(c.now_ms);
    std::vector<const task *> found;
    for (std::string_view id : split_list(c.text("id"))) {
        const task *t = s.tasks.find(id);
        // A single unknown id refuses the whole call with 404. The data object starts only after
        // the loop, so nothing partial is written.
        if (!t) return no_such_task;
        found.push_back(t);
    }
    r.data.StartObject();
    write_tasks(s, c, r.data, found);
    r.data.EndObject();
    return 0;
}

const form_part *file_part(const api_request &request, std::string_view name)
{
    for (const form_part &part : request.parts) {
        // Only parts that carry a file name count, so a plain field with the same name is skipped.
        if (part.name == name && !part.file_name.empty()) return &part;
    }
    return nullptr;
}

// A multipart create carries a torrent in its "file" part, which stations
// since 3.8.16 no longer take; a form or query create carries URLs in "uri",
// separated by commas, each of which must be good.
int describe_new_tasks(const station_state &s, const call &c, std::vector<task_source> &sources)
{
    if (c.request.multipart) {
        // A current station refuses any multipart create here with 101, even one that carries a
        // valid file.
        if (s.version == station_version::current) return bad_parameter;
        const form_part *file = file_part(c.request, "file");
        if (!file) return bad_parameter;
        // An empty upload is told apart from a missing part: 400 instead of 101.
        if (file->content.empty()) return upload_failed;
        sources.push_back(describe_torrent(file->file_name, file->content));
        return 0;
    }
    if (c.text("uri").empty()) return bad_parameter;
    // Every URL is described before any task is added, so one bad URL in "a,b" adds neither.
    for (std::string_view uri : split_list(c.text("uri"))) {
        auto described = describe_url(uri);
        if (!described) return bad_parameter;
        sources.push_back(std::move(*described));
    }
    return 0;
}

// Adds the tasks, all with one destination; their ids in order.
std::vector<std::string> add_tasks(station_state &s, const call &c, std::vector<task_source> sources,
                                   const std::string &destination)
{
    std::vector<std::string> ids;
    for (task_source &source : sources) {
        source.destination = destination;
        source.username = c.account;
        // Tasks draw their sizes, speeds and failures from task_random, so the same seed and the
        // same calls give the same tasks.
        ids.push_back(s.tasks.add(std::move(source), c.now_ms, s.task_random));
    }
    return ids;
}

int create_task(station_state &s, const call &c, reply &r)
{
    std::vector<task_source> sources;
    // The sources are checked before the destination and nothing is added until both pass, so a
    // refused create leaves no tasks.
    if (const int code = describe_new_tasks(s, c, sources)) return code;
    std::string destination;
    if (const int code = resolve_destination(s, c.text("destination"), destination)) return code;
    const std::vector<std::string> ids = add_tasks(s, c, std::move(sources), destination);
    r.data.StartObject();
    write_string_array(r.data, "task_id", ids);
    r.data.EndObject();
    return 0;
}

// One result per id named, in order: {"error":0 or its code,"id":...}.
int act_on_tasks(station_state &s, const call &c, reply &r, int (task_store::*action)(std::string_view, int64_t))
{
    if (c.text("id").empty()) return bad_parameter;
    r.data.StartArray();
    // Each id gets its own result, so unknown ids, and empty ones from "a,,b", show up as per-item
    // errors while the call as a whole succeeds.
    for (std::string_view id : split_list(c.text("id"))) {
        r.data.StartObject();
        // The member pointer picks pause, resume or remove, so the three calls share this loop and
        // output shape.
        write_int(r.data, "error", (s.tasks.*action)(id, c.now_ms));
        write_text(r.data, "id", id);
        r.data.EndObject();
    }
    r.data.EndArray();
    return 0;
}

int pause_tasks(station_state &s, const call &c, reply &r) { return act_on_tasks(s, c, r, &task_store::pause); }

int resume_tasks(station_state &s, const call &c, reply &r) { return act_on_tasks(s, c, r, &task_store::resume); }

int delete_tasks(station_state &s, const call &c, reply &r)
{
    auto force = c.param("force_complete");
    // Only an absent field, "true" or "false" passes. Any other value refuses the call with 101
    // before any task is touched.
    if (force && *force != "true" && *force != "false") return bad_parameter;
    return act_on_tasks(s, c, r, &task_store::remove);
}

// ---- SYNO.DownloadStation2.Task -----------------------------------------------------

// The form's plain fields are read up to its first file part, as the station
// reads the body while it comes: a field after the file is not seen.
std::optional<std::string_view> form_field(const api_request &request, std::string_view name)
{
    for (const form_part &part : request.parts) {
        // Parts arrive in body order, so a field placed after the first file part reads as absent.
        if (!part.file_name.empty()) break;
        if (part.name == name) return std::string_view(part.content);
    }
    return std::nullopt;
}

int refuse_field(reply &r, const char *name, const char *reason)
{
    // The refusal names the field and the reason, and the call answers 120.
    r.errors.StartObject();
    write_text(r.errors, "name", name);
    write_text(r.errors, "reason", reason);
    r.errors.EndObject();
    return bad_field;
}

// A field's value is a JSON text; nothing when it is not one.
std::optional<rapidjson::Document> json_field(std::string_view text)
{
    rapidjson::Document doc;
    // The field must be JSON itself: type must be sent as "\"file\"", since a bare file is not
    // valid JSON and reads as nothing.
    doc.Parse(text.data(), text.size());
    if (doc.HasParseError()) return std::nullopt;
    return doc;
}

// The fields of a create from files: type "file", the names of the parts
// that carry the files, the destination folder and create_list.
struct file_create {
    std::vector<std::string> part_names;
    std::string destination;
};

int read_file_create(const call &c, reply &r, file_create &create)
{
    // Fields are checked in the order type, file, destination, create_list, and only the first
    // failure is reported.
    auto field = [&](const char *name) { return form_field(c.request, name); };
    const auto type = field("type");
    if (!type) return refuse_field(r, "type", "required");
    const auto type_value = json_field(*type);
    if (!type_value || !type_value->IsString() || std::string_view(type_value->GetString()) != "file")
        return refuse_field(r, "type", "invalid");

    const auto file = field("file");
    if (!file) return refuse_field(r, "file", "required");
    const auto names = json_field(*file);
    // An empty array is as invalid as a non-array, because a create from files must name at least
    // one part.
    if (!names || !names->IsArray() || names->Empty()) return refuse_field(r, "file", "invalid");
    for (const auto &name : names->GetArray()) {
        if (!name.IsString()) return refuse_field(r, "file", "invalid");
        create.part_names.emplace_back(name.GetString(), name.GetStringLength());
    }

    const auto destination = field("destination");
    if (!destination) return refuse_field(r, "destination", "required");
    const auto folder = json_field(*destination);
    if (!folder || !folder->IsString()) return refuse_field(r, "destination", "invalid");
    create.destination.assign(folder->GetString(), folder->GetStringLength());
    // An empty destination is refused as required here, not sent on to resolve_destination, which
    // would read it as the default.
    if (create.destination.empty()) return refuse_field(r, "destination", "required");

    const auto create_list = field("create_list");
    if (!create_list) return refuse_field(r, "create_list", "required");
    const auto list_value = json_field(*create_list);
    // create_list must be a JSON boolean. Its value is only checked, never stored.
    if (!list_value || !list_value->IsBool()) return refuse_field(r, "create_list", "invalid");
    return 0;
}

int create_from_files(station_state &s, const call &c, reply &r)
{
    file_create create;
    if (const int code = read_file_create(c, r, create)) return code;
    std::vector<const form_part *> files;
    for (const std::string &name : create.part_names) {
        // Each name listed in the file field must match a part that carries a file. Any missing
        // one refuses the whole call.
        const form_part *part = file_part(c.request, name);
        if (!part) return refuse_field(r, "file", "required");
        files.push_back(part);
    }
    std::string destination;
    if (const int code = resolve_destination(s, create.destination, destination)) return code;
    std::vector<task_source> sources;
    for (const form_part *part : files) {
        // The checks run before add_tasks, so one empty file among several adds none of them.
        if (part->content.empty()) return upload_failed;
        sources.push_back(describe_torrent(part->file_name, part->content));
    }
    const std::vector<std::string> ids = add_tasks(s, c, std::move(sources), destination);
    r.data.StartObject();
    // list_id is always written, and always empty.
    write_string_array(r.data, "list_id", {});
    write_string_array(r.data, "task_id", ids);
    r.data.EndObject();
    return 0;
}

// ---- SYNO.FileStation.List ------------------------------------------------------------

void write_entries(json_writer &data, const char *key, const std::vector<const folder_entry *> &entries,
                   bool with_desc)
{
    data.Key(key);
    data.StartArray();
    for (const folder_entry *e : entries) {
        data.StartObject();
        // The name is the text after the last '/': "/video/new" gives "new". A path with no '/'
        // gives npos + 1, which wraps to 0, so the whole path becomes the name.
        write_text(data, "name", e->path.substr(e->path.rfind('/') + 1));
        write_text(data, "path", e->path);
        if (with_desc) write_text(data, "desc", e->desc);
        write_bool(data, "isdir", e->isdir);
        data.EndObject();
    }
    data.EndArray();
}

int list_shares(station_state &s, const call &c, reply &r)
{
    size_t offset = 0;
    size_t limit = 0;
    if (!read_page(c, offset, limit)) return bad_parameter;
    // total counts all shares, while the page alone is written.
    const auto shares = s.settings.shares();
    r.data.StartObject();
    write_int(r.data, "offset", static_cast<int64_t>(offset));
    write_entries(r.data, "shares", page_of(shares, offset, limit), true);
    write_int(r.data, "total", static_cast<int64_t>(shares.size()));
    r.data.EndObject();
    return 0;
}

bool read_filter(std::string_view text, file_filter &filter)
{
    // An absent filetype lists everything, like "all".
    if (text.empty() || text == "all") filter = file_filter::all;
    else if (text == "file") filter = file_filter::files;
    else if (text == "dir") filter = file_filter::dirs;
    else return false;
    return true;
}

// File Station names the path it could not list, with the code again.
int refuse_path(reply &r, int code, std::string_view path)
{
    // errors is an array of objects here, unlike the single object of the other refusals.
    r.errors.StartArray();
    r.errors.StartObject();
    write_int(r.errors, "code", code);
    write_text(r.errors, "path", path);
    r.errors.EndObject();
    r.errors.EndArray();
    return code;
}

int list_folder(station_state &s, const call &c, reply &r)
{
    size_t offset = 0;
    size_t limit = 0;
    file_filter filter = file_filter::all;
    if (c.text("folder_path").empty() || !read_filter(c.text("filetype"), filter) ||
        !read_page(c, offset, limit))
        return bad_parameter;
    // A trailing slash is dropped for the lookup, but a refusal echoes the path as it was sent.
    const std::string_view path = without_trailing_slashes(c.text("folder_path"));
    if (!s.settings.is_folder(path)) return refuse_path(r, no_such_folder, c.text("folder_path"));
    const auto entries = s.settings.children(path, filter);
    r.data.StartObject();
    write_entries(r.data, "files", page_of(entries, offset, limit), false);
    write_int(r.data, "offset", static_cast<int64_t>(offset));
    write_int(r.data, "total", static_cast<int64_t>(entries.size()));
    r.data.EndObject();
    return 0;
}

// ---- routing -------------------------------------------------------------------------------

// By name, as SYNO.API.Info lists them. The sign-in differs by system line:
// 6.x serves it only at auth.cgi (entry.cgi answers 102), up to version 6;
// 7.x at entry.cgi and auth.cgi, up to version 7, and refuses version 2.
const std::vector<api_entry> &api_table()
{
    // The table is built once on first use and shared by every call after it.
    static const std::vector<method_entry> auth_methods = {{"login", false, log_in}, {"logout", true, log_out}};
    static const std::vector<api_entry> table = {
        {.name = "SYNO.API.Auth", .path = "auth.cgi", .at_entry = false, .max_version = 6,
         .only_on = os_version::dsm6, .methods = auth_methods},
        {.name = "SYNO.API.Auth", .path = "entry.cgi", .older_path = "auth.cgi", .max_version = 7,
         .version_without_methods = 2, .only_on = os_version::dsm7, .methods = auth_methods},
        {.name = "SYNO.API.Info", .path = "query.cgi", .methods = {{"query", false, api_info}}},
        {.name = "SYNO.DownloadStation.Info", .path = "DownloadStation/info.cgi", .max_version = 2,
         .of_download_station = true,
         .methods = {{"getinfo", true, info}, {"getconfig", true, config}, {"setserverconfig", true, change_config}}},
        {.name = "SYNO.DownloadStation.Statistic", .path = "DownloadStation/statistic.cgi",
         .of_download_station = true, .methods = {{"getinfo", true, statistics}}},
        {.name = "SYNO.DownloadStation.Task", .path = "DownloadStation/task.cgi", .max_version = 3,
         .of_download_station = true,
         .methods = {{"list", true, list_tasks},
                     {"getinfo", true, task_info},
                     {"create", true, create_task},
                     {"pause", true, pause_tasks},
                     {"resume", true, resume_tasks},
                     {"delete", true, delete_tasks}}},
        {.name = "SYNO.DownloadStation2.Task", .path = "entry.cgi", .min_version = 2, .max_version = 2,
         .current_only = true, .of_download_station = true, .methods = {{"create", true, create_from_files}}},
        {.name = "SYNO.FileStation.List", .path = "entry.cgi", .max_version = 2,
         .methods = {{"list_share", true, list_shares}, {"list", true, list_folder}}},
    };
    return table;
}

bool served_at(const api_entry &api, std::string_view path)
{
    constexpr std::string_view root = "/webapi/";
    // Only paths below /webapi/ can be served. Anything else is 102.
    if (path.substr(0, root.size()) != root) return false;
    path.remove_prefix(root.size());
    // Because at_entry defaults to true, each API is also found at entry.cgi, including the Task
    // API of DownloadStation/task.cgi.
    return path == api.path || (api.older_path && path == api.older_path) || (api.at_entry && path == "entry.cgi");
}

bool is_station_path(const station_state &s, std::string_view path)
{
    // A path that no API of this station serves answers 102 before any field is looked at.
    return std::any_of(api_table().begin(), api_table().end(),
                       [&](const api_entry &api) { return has_api(s, api) && served_at(api, path); });
}

// 0 with the method to run, or the code that refuses the request.
int find_method(const station_state &s, const call &c, const method_entry *&method)
{
    if (!is_station_path(s, c.request.path)) return unknown_api;
    // All three fields must be present before the API is looked up, so a request that lacks one
    // gets 101 even if its api name is unknown.
    if (c.text("api").empty() || c.text("version").empty() || c.text("method").empty()) return bad_parameter;
    const auto &table = api_table();
    auto api = std::find_if(table.begin(), table.end(), [&](const api_entry &a) {
        return c.text("api") == a.name && has_api(s, a);
    });
    // On a 6.x station a sign-in sent to entry.cgi finds the 6.x Auth entry, which is not served
    // there, so the answer is 102.
    if (api == table.end() || !served_at(*api, c.request.path)) return unknown_api;
    auto version = decimal(c.text("version"));
    if (!version) return bad_parameter;
    if (*version < api->min_version || *version > api->max_version) return unsupported_version;
    // The default of 0 never matches, because versions below min_version were already refused. A
    // 7.x sign-in with version 2 gets 103.
    if (*version == api->version_without_methods) return unknown_method;
    auto found = std::find_if(api->methods.begin(), api->methods.end(),
                              [&](const method_entry &m) { return c.text("method") == m.name; });
    if (found == api->methods.end()) return unknown_method;
    // The pointer aims into the static table, so it stays valid after this call returns.
    method = &*found;
    return 0;
}

std::string envelope(int code, const reply &r)
{
    if (code != 0) {
        std::string text = R"({"error":{"code":)" + std::to_string(code);
        // Extra errors appear only when a handler wrote them: a plain 404 gives
        // {"error":{"code":404},"success":false}.
        if (r.errors_text.GetSize() != 0) text += std::string(R"(,"errors":)") + r.errors_text.GetString();
        return text + R"(},"success":false})";
    }
    // A handler that wrote no data, such as logout, answers {"success":true} with no data key.
    if (r.data_text.GetSize() == 0) return R"({"success":true})";
    return std::string(R"({"data":)") + r.data_text.GetString() + R"(,"success":true})";
}

// The control endpoints answer in the shape they always had.
std::string control_failure() { return R"({"success":false,"error":{"code":101}})"; }

}  // namespace

// The session and task generators start from the same seed mixed differently, so drawing session
// values does not shift the task sequence.
station_state::station_state(const station_options &options)
    : version(options.version),
      os(options.os),
      download_station_running(options.download_station_running),
      clock(options.epoch_ms, options.speed),
      session_random(options.seed ^ 0x5E5510A5ull),
      task_random(options.seed),
      sessions(options.account, options.password, options.session_idle_ms, new_run_tag(),
               options.otp_key ? std::optional<totp>(totp(*options.otp_key)) : std::nullopt),
      tasks(options.error_rate, options.numbers_as_text),
      settings(options.default_destination)
{
}

std::string web_api::answer(const api_request &request)
{
    // One lock covers every request and the control calls, so the clock, the sessions and the
    // tasks change one call at a time.
    std::lock_guard<std::mutex> lock(mutex_);
    call c{request, state_.clock.now_ms(), {}, {}};
    reply r;
    const method_entry *method = nullptr;
    int code = find_method(state_, c, method);
    if (code == 0 && method->needs_session) {
        // A _sid field is used before the cookie. When neither is sent, the sid is empty and the
        // session check decides the answer.
        c.sid = std::string(c.param("_sid").value_or(request.cookie_sid));
        // On success this fills c.account, which add_tasks writes onto each new task as its user.
        code = state_.sessions.use(c.sid, c.now_ms, c.account);
    }
    // method is set only when find_method returned 0, so it is never dereferenced after a refusal.
    if (code == 0) code = method->run(state_, c, r);
    return envelope(code, r);
}

std::string web_api::advance_clock(std::string_view seconds)
{
    std::lock_guard<std::mutex> lock(mutex_);
    auto value = decimal(seconds);
    // Refused above ten years, so the milliseconds below cannot overflow. seconds=60 moves the
    // clock 60000 ms, and the answer gives the new time in whole seconds.
    if (!value || *value > longest_advance_sec) return control_failure();
    state_.clock.advance(*value * 1000);
    return R"({"success":true,"data":{"now":)" + std::to_string(state_.clock.now_ms() / 1000) + "}}";
}

std::string web_api::current_otp()
{
    std::lock_guard<std::mutex> lock(mutex_);
    const auto code = state_.sessions.code_at(state_.clock.now_ms());
    // Without a code from the session store, the endpoint answers with the same 101 failure it
    // gives for a bad advance.
    if (!code) return control_failure();
    return R"({"success":true,"data":{"code":")" + *code + R"("}})";
}
