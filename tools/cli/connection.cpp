/*
 * Signs the command-line tool in to the station through the ds_ client calls and signs it out
 * again. The station_session constructor sets the time-out and gets the password from standard
 * input, DS_PASSWORD or a hidden terminal prompt. sign_in then tries with any device trusted
 * earlier; a 403 answer makes it fetch a 2-step code from DS_OTP or the terminal and try once
 * more. Options reach ds_connect_with as a JSON object holding only the fields that are set, and
 * ds_session_info is read afterwards for the device id, the certificate fingerprint and the
 * sign-in path. Failures become exit statuses plus hints, and the password is kept for
 * sign_in_again.
 */
#include "connection.h"

#include "report.h"
#include "synology_ds.h"

#include <rapidjson/document.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <termios.h>
#include <unistd.h>

namespace {

// The station's answer when the account needs a 2-step verification code.
constexpr int code_required = 403;

// An unset variable and an empty one both give "", so callers treat them alike.
std::string environment(const char *name)
{
    const char *value = std::getenv(name);
    return value ? value : "";
}

// Strips every trailing CR and LF, so input with CRLF line endings gives the same value.
std::string without_line_end(std::string line)
{
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    return line;
}

// Echo stays off while this lives, and comes back on every path.
class echo_off {
public:
    // If tcgetattr fails, for instance when stdin is not a terminal, active_ stays false and
    // neither the constructor nor the destructor touches the terminal.
    echo_off() : active_(tcgetattr(STDIN_FILENO, &saved_) == 0)
    {
        if (!active_) return;
        termios quiet = saved_;
        // Only ECHO is cleared; canonical line mode stays, so getline still reads one whole line.
        quiet.c_lflag &= static_cast<tcflag_t>(~ECHO);
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    }
    ~echo_off()
    {
        if (active_) tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved_);
    }
    echo_off(const echo_off &) = delete;
    echo_off &operator=(const echo_off &) = delete;

private:
    // Declared before active_, so it is value-initialized before active_'s initializer fills it
    // through tcgetattr.
    termios saved_{};
    bool active_;
};

// A line typed on the terminal after prompt; false at the end of input.
bool ask(const std::string &prompt, bool hidden, std::string &answer)
{
    std::string line;
    bool got = false;
    {
        // Echo goes off before the prompt shows, so nothing typed after it is echoed.
        std::unique_ptr<echo_off> quiet = hidden ? std::make_unique<echo_off>() : nullptr;
        std::fprintf(stderr, "%s", prompt.c_str());
        std::fflush(stderr);
        // False at end of input; line may still hold the text that was read.
        got = static_cast<bool>(std::getline(std::cin, line));
    }
    // With echo off, the typed Enter is not shown, so a newline keeps the next output on its own
    // line.
    if (hidden) std::fprintf(stderr, "\n");
    answer = without_line_end(line);
    return got;
}

// Empty fields are left out of the options sent.
struct sign_in_values {
    std::string otp_code;
    std::string device_name;
    std::string device_id;
};

// ds_connect_with's options for this sign-in.
std::string options_json(const connection_options &o, const sign_in_values &values)
{
    json_text doc;
    doc.out().StartObject();
    auto add_text = [&doc](const char *name, const std::string &value) {
        // Empty values are skipped, so unset options never reach the station.
        if (value.empty()) return;
        doc.key(name);
        doc.text(value);
    };
    // Written only when set: https plus insecure gives {"https":true,"verify":false} before any
    // text fields.
    if (o.https) {
        doc.key("https");
        doc.out().Bool(true);
    }
    if (o.insecure) {
        doc.key("verify");
        doc.out().Bool(false);
    }
    add_text("ca_file", o.ca_file);
    add_text("fingerprint_sha256", o.fingerprint);
    add_text("otp_code", values.otp_code);
    add_text("device_name", values.device_name);
    add_text("device_id", values.device_id);
    doc.out().EndObject();
    return doc.str();
}

int connect_with(const connection_options &o, const std::string &password, const sign_in_values &values)
{
    return ds_connect_with(o.host.c_str(), o.port, o.user.c_str(), password.c_str(), options_json(o, values).c_str());
}

// A member of ds_session_info, "" when absent.
std::string session_value(const char *name)
{
    rapidjson::Document info;
    info.Parse(ds_session_info());
    // Unparsable info, a missing member or a non-string member all give "".
    if (!info.IsObject()) return "";
    auto found = info.FindMember(name);
    if (found == info.MemberEnd() || !found->value.IsString()) return "";
    return found->value.GetString();
}

// The device trusted earlier, from DS_DEVICE_ID and its name.
sign_in_values trusted_device(const connection_options &o)
{
    sign_in_values values;
    values.device_id = environment("DS_DEVICE_ID");
    // Without DS_DEVICE_ID, no device name is sent either.
    if (values.device_id.empty()) return values;
    // The --trust-device name takes precedence over DS_DEVICE_NAME.
    values.device_name = o.trust_device.empty() ? environment("DS_DEVICE_NAME") : o.trust_device;
    return values;
}

// The 2-step verification code: DS_OTP, else asked for on a terminal.
bool read_code(const connection_options &o, std::string &code)
{
    code = environment("DS_OTP");
    if (!code.empty()) return true;
    // Without DS_OTP, only a terminal can be asked; end of input or an empty typed code counts as
    // no code.
    if (!isatty(STDIN_FILENO)) return false;
    return ask("2-step verification code for " + o.user + " at " + o.station() + ": ", false, code) && !code.empty();
}

void tell_trusted_device(const std::string &name)
{
    // Read from the session after a sign-in that sent a device name.
    const std::string id = session_value("device_id");
    if (id.empty()) {
        say("the station issued no device id for " + name);
        return;
    }
    say("the station trusts this device now; to sign in without a code, keep");
    say("  DS_DEVICE_NAME=" + name + " DS_DEVICE_ID=" + id);
}

void tell_certificate(const connection_options &o)
{
    const std::string fingerprint = session_value("fingerprint_sha256");
    if (fingerprint.empty()) return;
    // A fingerprint was given but the station presented a different one.
    if (!o.fingerprint.empty()) {
        say("the station presented the certificate " + fingerprint + ", not the one given with --fingerprint;");
        say("if its certificate was renewed, compare the new one with what the NAS shows before trusting it");
        return;
    }
    say("the station's certificate has the SHA-256 fingerprint " + fingerprint);
    say("if the NAS shows the same (Control Panel, Security, Certificate), trust it with");
    say("  --fingerprint " + fingerprint + "  (or DS_FINGERPRINT=" + fingerprint + ")");
}

void tell_no_answer(const connection_options &o)
{
    // 1 gives "1 second" and 10 gives "10 seconds".
    const std::string seconds = std::to_string(o.timeout_sec) + (o.timeout_sec == 1 ? " second" : " seconds");
    say("nothing came back from " + o.station() + " within the time-out (" + seconds + ")" +
        (o.https ? "" : "; a port that serves HTTPS (5001 on a NAS) needs --https"));
}

// Reports a sign-in that failed; the exit status.
int sign_in_failure(const connection_options &o, bool code_missing)
{
    const std::string message = ds_last_error();
    // The default status is exit_sign_in; transport failures become exit_unreachable and "Invalid
    // options: " messages become exit_usage.
    int status = exit_sign_in;
    if (is_transport_failure(message)) status = exit_unreachable;
    else if (message.rfind("Invalid options: ", 0) == 0) status = exit_usage;
    fail(status, message.empty() ? "the sign-in failed" : message);
    if (code_missing) say("this account signs in with a 2-step verification code: set DS_OTP, or run ds on a terminal");
    if (message.find("Certificate not trusted") != std::string::npos ||
        message.find("Certificate fingerprint mismatch") != std::string::npos)
        tell_certificate(o);
    if (message.find("Empty response from server") != std::string::npos) tell_no_answer(o);
    return status;
}

int sign_in(const connection_options &o, const std::string &password)
{
    const sign_in_values device = trusted_device(o);
    // The first attempt sends no code, only the trusted device if there is one.
    int result = connect_with(o, password, device);
    bool code_missing = false;
    if (result == code_required) {
        sign_in_values with_code;
        code_missing = !read_code(o, with_code.otp_code);
        // The retry sends the --trust-device name without a device id, so the station can issue a
        // new id.
        with_code.device_name = o.trust_device;
        // Without a code, result stays 403 and is reported as a failure with the code hint.
        if (!code_missing) result = connect_with(o, password, with_code);
        if (result == 0 && !o.trust_device.empty()) tell_trusted_device(o.trust_device);
    } else if (result == 0 && !o.trust_device.empty() && device.device_id.empty()) {
        say("the station asked for no 2-step verification code, so there is no device to trust");
    }
    if (result != 0) return sign_in_failure(o, code_missing);
    // A 0 result with no session still counts as a failed sign-in.
    if (!ds_is_connected()) return fail(exit_sign_in, "the station gave no session id");
    if (o.verbose) {
        say("logged in to " + o.station() + " as " + o.user + (o.https ? " over HTTPS" : "") +
            " (sign-in service /webapi/" + session_value("auth_path") + ")");
    }
    return 0;
}

}  // namespace

std::string connection_options::station() const
{
    // A port of 0 or below means the default: host nas with https gives "nas:5001", and without
    // https "nas:5000".
    return host + ":" + std::to_string(port > 0 ? port : https ? 5001 : 5000);
}

int check_connection_options(const connection_options &o)
{
    if (o.host.empty() || o.user.empty())
        return fail(exit_usage, "give the station with --host (or DS_HOST) and --user (or DS_USER)");
    // trusted_device sends the id together with a name, so one must come from --trust-device or
    // DS_DEVICE_NAME.
    if (!environment("DS_DEVICE_ID").empty() && o.trust_device.empty() && environment("DS_DEVICE_NAME").empty())
        return fail(exit_usage, "DS_DEVICE_ID needs the name the device was trusted as, in DS_DEVICE_NAME");
    return 0;
}

int read_password(const connection_options &options, std::string &password)
{
    if (options.password_stdin) {
        std::string line;
        // Fails only when nothing was read; a last line without a newline still counts.
        if (!std::getline(std::cin, line) && line.empty())
            return fail(exit_usage, "--password-stdin: standard input holds no password");
        password = without_line_end(line);
        return 0;
    }
    // Used whenever it is set, even when it is empty.
    if (const char *from_environment = std::getenv("DS_PASSWORD")) {
        password = from_environment;
        return 0;
    }
    if (!isatty(STDIN_FILENO)) {
        return fail(exit_usage, "no password: set DS_PASSWORD, or give --password-stdin to read it from standard "
                                "input (ds asks for it only on a terminal)");
    }
    ask("Password for " + options.user + " at " + options.station() + ": ", true, password);
    return 0;
}

station_session::station_session(const connection_options &options) : options_(options)
{
    // The time-out is set only when given, and before the first request.
    if (options.timeout_given && ds_set_timeout(options.timeout_sec) != 0) {
        status_ = fail_call();
        return;
    }
    status_ = read_password(options, password_);
    if (status_ != 0) return;
    if (options.insecure)
        say("warning: --insecure: the station's certificate is not checked; anyone on the way can read the "
            "password");
    status_ = sign_in(options, password_);
}

station_session::~station_session()
{
    // Skipped when no session is open, as after a failed sign-in.
    if (!ds_is_connected()) return;
    ds_disconnect();
    if (options_.verbose) say("logged out");
}

// Reuses the stored options and password, so nothing is asked again.
int station_session::sign_in_again() { return sign_in(options_, password_); }
