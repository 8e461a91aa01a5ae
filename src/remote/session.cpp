#include "remote/session.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include <fmt/format.h>

#include "remote/quote.hpp"
#include "remote/text.hpp"
#include "util/env.hpp"
#include "util/json.hpp"
#include "util/unicode.hpp"
#include "vornavdi/client.hpp"

namespace vorna::remote {

namespace {

constexpr double kProbeTimeout = 90;
// The bytes the probe keeps of the start and of the end of each output stream.
constexpr std::size_t kProbeKept = 64 * 1024;

// The host-key policy and the options every batch run of ssh and scp shares: an
// unknown bastion key is recorded in the user's own known-hosts file on first
// use and checked on every later connection (a changed one is refused); ssh
// never prompts and never shares or leaves behind a master connection, whose
// process would hold our pipes open.
void common_options(Argv& argv) {
    argv.insert(argv.end(), {"-o", "StrictHostKeyChecking=accept-new", "-o", "BatchMode=yes", "-o", "LogLevel=ERROR",
                             "-o", std::string(SSH_CONNECT_TIMEOUT), "-o", "ServerAliveInterval=30", "-o",
                             "ControlMaster=no", "-o", "ControlPath=none"});
}

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

// The idle limit of guest calls: VORNA_GUEST_IDLE_SECONDS when it holds a
// positive number of seconds (read once), else GUEST_IDLE_LIMIT.
std::chrono::nanoseconds idle_limit_setting() {
    static const std::chrono::nanoseconds limit = [] {
        if (const auto setting = util::env_text("VORNA_GUEST_IDLE_SECONDS")) {
            const char* text = setting->c_str();
            char* end = nullptr;
            const double seconds = std::strtod(text, &end);
            if (end != text && *end == '\0' && seconds > 0 && seconds < 1e9) {
                return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(seconds));
            }
        }
        return std::chrono::nanoseconds(GUEST_IDLE_LIMIT);
    }();
    return limit;
}

std::string seconds_words(std::chrono::nanoseconds span) {
    const double seconds = std::chrono::duration<double>(span).count();
    return std::trunc(seconds) == seconds ? fmt::format("{}", static_cast<long long>(seconds)) : fmt::format("{:.1f}", seconds);
}

// Standard output of a listing: each line decoded by itself, so one name that is
// not UTF-8 does not turn every other line into code page 850; such a line is
// marked by a NUL first (no name holds one), since the name it shows is not the
// guest's. Its CRs stay: in a POSIX guest they belong to names.
std::string decode_by_line(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    while (!bytes.empty()) {
        const std::size_t nl = bytes.find('\n');
        const std::size_t end = nl == std::string_view::npos ? bytes.size() : nl + 1;
        const std::string_view line = bytes.substr(0, end);
        if (!util::valid_utf8(line)) out += '\0';
        out += decode_output(line);
        bytes.remove_prefix(end);
    }
    return out;
}

// Decoded standard output of a guest command, its CRs before line feeds dropped
// and the bastion's greeting gone.
std::string clean_output(const std::string& decoded) { return strip_banner(replace_all(decoded, "\r\n", "\n")); }

bool ascii_digits(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](unsigned char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

RemoteSession RemoteSession::system(Route route) {
    RemoteSession session{std::move(route), run_captured,
                          [](const Argv& argv, std::string_view marker, std::optional<double> timeout) {
                              return run_streamed(argv, marker, timeout);
                          },
                          log_line, sleep_for};
    session.idle_limit = idle_limit_setting();
    return session;
}

Argv RemoteSession::ssh_args(std::optional<std::string_view> command) const {
    Argv argv{"ssh"};
    common_options(argv);
    argv.insert(argv.end(), {"-p", std::to_string(route.port), "-i", route.key,
                             fmt::format("{}@{}", route.target_id, route.host)});
    if (command) argv.emplace_back(*command);
    return argv;
}

Argv RemoteSession::scp_args(bool legacy) const {
    Argv argv{"scp"};
    common_options(argv);
    argv.insert(argv.end(), {"-P", std::to_string(route.port), "-i", route.key});
    if (legacy) argv.emplace_back("-O");
    return argv;
}

std::string RemoteSession::scp_target(std::string_view guest_path) const {
    std::string path(guest_path);
    if (route.os == "windows") std::replace(path.begin(), path.end(), '\\', '/');
    return fmt::format("{}@{}:{}", route.target_id, route.host, path);
}

Status RemoteSession::check_route() const {
    return vornavdi::check_ssh_destination(route.target_id, route.host, route.desktop_id);
}

Result<CapturedOutput> RemoteSession::call(const Argv& argv, bool capture, std::optional<double> timeout,
                                           RunWatch watch, bool guarded) {
    if (guarded && idle_limit) watch.idle = *idle_limit;
    auto ran = runner(argv, capture, timeout, watch);
    if (!ran) return fail(Error::from_io_error(ran.error().message));
    if (ran->idle) {
        return fail(Error::timeout(fmt::format(
            "{}: the guest call moved no data for {} s and was given up ({} kept the session open but nothing "
            "came through)",
            route.name, seconds_words(*watch.idle), argv.empty() ? std::string("ssh") : argv.front())));
    }
    return std::move(*ran);
}

Result<RunOutput> RemoteSession::run_as(std::string_view command, bool capture, std::optional<double> timeout,
                                        bool guarded, bool by_line) {
    if (auto ok = check_route(); !ok) return fail(ok.error());
    auto ran = call(ssh_args(command), capture, timeout, {}, guarded);
    if (!ran) return fail(ran.error());
    RunOutput output{ran->code, {}, {}, ran->timed_out};
    if (capture) {
        output.out = by_line ? strip_banner(decode_by_line(ran->out)) : clean_output(decode_output(ran->out));
        output.err = decode_output(ran->err);
    }
    return output;
}

Result<RunOutput> RemoteSession::run(std::string_view command, bool capture, std::optional<double> timeout) {
    return run_as(command, capture, timeout, true, false);
}

Result<RunOutput> RemoteSession::run_command(std::string_view command, std::optional<double> timeout) {
    return run_as(command, true, timeout, false, false);
}

Result<RunOutput> RemoteSession::exec(std::string_view command, std::optional<double> timeout, int tries) {
    // The family check counts against the command's own time limit.
    using Clock = std::chrono::steady_clock;
    const auto asked = Clock::now();
    auto windows = is_windows(timeout);
    if (!windows) return fail(windows.error());
    if (timeout && Clock::now() - asked >= std::chrono::duration<double>(std::max(*timeout, 0.0))) {
        return RunOutput{-9, {}, {}, true};
    }
    const std::string wrapped = *windows ? fmt::format("[Console]::Error.WriteLine('{}'); {}", EXEC_MARKER, command)
                                         : fmt::format("echo {} >&2; {}", EXEC_MARKER, command);
    if (auto ok = check_route(); !ok) return fail(ok.error());
    const Argv argv = ssh_args(wrapped);
    tries = std::max(tries, 1);
    for (int attempt = 1;; ++attempt) {
        auto ran = streamer(argv, EXEC_MARKER, timeout);
        if (!ran) return fail(Error::from_io_error(ran.error().message));
        if (ran->marker_seen || ran->code != 0 || ran->timed_out) {
            return RunOutput{ran->code, {}, decode_output(ran->before_marker), ran->timed_out};
        }
        if (attempt >= tries) break;
        const std::int64_t pause = std::int64_t{1} << std::min(attempt, 62);
        log(fmt::format("  the session never reached the guest; retrying in {}s", pause));
        sleep(std::chrono::seconds(pause));
    }
    log(fmt::format("  the session never reached the guest ({} tries, exit 0, no output)", tries));
    return RunOutput{255, {}, {}, false};
}

Result<ProbeResult> RemoteSession::probe() {
    if (auto ok = check_route(); !ok) return fail(ok.error());
    // A guest may print without end before the marker: only a window of each
    // stream is kept, the head for the greeting and the marker, the end for the
    // failure's detail.
    OutputWindow out(kProbeKept, kProbeKept, std::string(PROBE_MARKER));
    OutputWindow err(0, kProbeKept);
    RunWatch watch;
    watch.out_sink = [&out](std::string_view chunk) {
        out.feed(chunk);
        return true;
    };
    watch.err_sink = [&err](std::string_view chunk) { err.feed(chunk); };
    auto ran = call(ssh_args(fmt::format("echo {}", PROBE_MARKER)), true, kProbeTimeout, std::move(watch), true);
    if (!ran) return fail(ran.error());
    if (ran->timed_out) return ProbeResult{false, "timed out after 90s"};
    const std::string out_head = clean_output(decode_output(out.whole() ? out.whole_text() : out.head()));
    if (ran->code == 0 && out_head.find(PROBE_MARKER) == std::string::npos && !out.needle_after_head()) {
        return ProbeResult{false, "the bastion answered but never reached the guest (exit 0, no output)"};
    }
    // ssh's lines may end in CR LF: a CR before a line feed is no part of the text.
    const std::string err_text = replace_all(decode_output(err.kept()), "\r\n", "\n");
    const std::string out_text = out.whole() ? out_head : replace_all(decode_output(out.tail()), "\r\n", "\n");
    const std::string_view trimmed_err = util::trim_unicode_space(err_text);
    const std::string_view detail = trimmed_err.empty() ? util::trim_unicode_space(out_text) : trimmed_err;
    // A session cut right after the login leaves no words: say what is known.
    if (detail.empty() && ran->code != 0) {
        const std::string how = ran->code < 0 ? fmt::format("signal {}", -ran->code) : fmt::format("exit {}", ran->code);
        return ProbeResult{false, fmt::format("the session ended without an answer ({})", how)};
    }
    return ProbeResult{ran->code == 0, std::string(detail)};
}

Result<bool> RemoteSession::is_windows(std::optional<double> timeout) {
    if (!route.os.empty()) return route.os == "windows";
    auto ran = run("$PSVersionTable.PSVersion.Major", true, timeout);
    if (!ran) return fail(ran.error());
    std::string last;
    for (const auto& line : split_lines(ran->out)) {
        const std::string_view trimmed = util::trim_unicode_space(line);
        if (!trimmed.empty()) last = std::string(trimmed);
    }
    const bool windows = ran->code == 0 && ascii_digits(last);
    // A POSIX shell fails on that line with "command not found" (status 127).
    // Anything else says nothing sure about the guest: exit 255 is ssh's own
    // failure, exit 0 without output a session that never reached the guest, and
    // other failures may be the bastion's. Such an answer counts as POSIX for now
    // and is not remembered, so a later call asks again.
    const bool not_found = ran->code == 127 || (ran->code > 0 && ran->code < 255 &&
                                                ran->err.find("not found") != std::string::npos);
    const bool definite = windows || not_found;
    if (!definite) return false;
    route.os = windows ? "windows" : "posix";
    if (auto stored = store_route(route); !stored) return fail(stored.error());
    return windows;
}

Result<std::string> RemoteSession::join_path(const std::vector<std::string>& parts) {
    auto windows = is_windows();
    if (!windows) return fail(windows.error());
    return *windows ? windows_join(parts) : posix_join(parts);
}

}  // namespace vorna::remote
