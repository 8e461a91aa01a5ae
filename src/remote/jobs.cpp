// Detached jobs: a local script uploaded into the guest and started so that it
// outlives the ssh command that started it, then watched until it writes its
// result file.
#include "remote/jobs.hpp"

#include <charconv>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <limits>

#include <fmt/format.h>

#include "remote/manifest.hpp"
#include "remote/quote.hpp"
#include "remote/session.hpp"
#include "remote/text.hpp"
#include "util/strings.hpp"
#include "util/unicode.hpp"

namespace vorna::remote {

namespace {

constexpr std::size_t kTailLines = 30;
constexpr std::size_t kStartOutputTail = 800;

bool ascii_alnum(unsigned char c) { return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z'); }

// The process id file of a POSIX job: beside its log, "{slug}.pid".
std::string pid_path_for(std::string_view log_path) {
    std::string_view base = log_path;
    if (base.ends_with(".log")) base.remove_suffix(4);
    return std::string(base) + ".pid";
}

// Is the process recorded in the pid file still there. The job writes its own
// process id before it becomes the script, so the check never mistakes another
// process (the checking shell included) for the job.
std::string pid_alive_test(std::string_view quoted_pid_file) {
    return fmt::format("kill -0 \"$(cat {} 2>/dev/null)\" 2>/dev/null", quoted_pid_file);
}

}  // namespace

JobOutcome JobOutcome::done(std::string result_path, std::string log_path) {
    return JobOutcome{true, std::move(result_path), std::move(log_path), {}, {}};
}

std::string job_slug(std::string_view label) {
    // Byte by byte: every byte of a character beyond ASCII is "other", and a run of
    // other characters writes one "-" however many bytes it has.
    std::string slug;
    bool after_other = false;
    for (const char ch : label) {
        const auto c = static_cast<unsigned char>(ch);
        if (c < 0x80 && ascii_alnum(c)) {
            slug += ch;
            after_other = false;
        } else if (!after_other) {
            slug += '-';
            after_other = true;
        }
    }
    const std::size_t begin = slug.find_first_not_of('-');
    if (begin == std::string::npos) return "job";
    const std::size_t end = slug.find_last_not_of('-');
    return slug.substr(begin, end - begin + 1);
}

Result<std::string> interpreter_for(const std::filesystem::path& script) {
    const std::string name = local_name(script);
    const std::size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0 || dot + 1 == name.size()) return std::string();
    const std::string ext = util::ascii_lower(name.substr(dot + 1));
    if (ext == "py") return std::string("uv run");
    if (ext == "sh") return std::string("sh");
    if (ext == "ps1") return std::string("powershell -NoProfile -ExecutionPolicy Bypass -File");
    if (ext == "bat" || ext == "cmd") return std::string();
    return fail(
        Error::other(fmt::format("no runner for {}: use .ps1, .py, .sh, .bat or .cmd", util::shown_text(name))));
}

std::optional<std::string> user_from_output(std::string_view output) {
    std::size_t start = 0;
    while (start <= output.size()) {
        const std::size_t nl = output.find('\n', start);
        std::string_view line = output.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
        if (line.ends_with('\r')) line.remove_suffix(1);
        line = util::trim_unicode_space(line);
        if (line.starts_with("USER=")) return std::string(line.substr(5));
        if (nl == std::string_view::npos) break;
        start = nl + 1;
    }
    return std::nullopt;
}

std::string job_state_answer(int code, std::string_view out) {
    // The answer is the check's last line: a session that never reached the guest
    // brings none, and says nothing of the job.
    const std::string last = last_line(out);
    if (last == "DONE") return "DONE";
    constexpr std::string_view kState = "STATE=";
    if (!last.starts_with(kState) || last.size() == kState.size()) return "Unknown";
    const std::string_view state = std::string_view(last).substr(kState.size());
    if (state == "Ready" || state == "Disabled") return "Ready";
    return code == 0 ? "Running" : "Unknown";
}

namespace {

// One argument on cmd's command line. cmd expands %NAME% even between quotes, but
// not where the name would have to hold a "^"; outside quotes "^%" is a plain
// "%" once cmd has read it. So the argument is quoted piece by piece with every
// "%" between the pieces written "^%": adjacent pieces join into one argument.
std::string cmd_line_argument(std::string_view arg) {
    if (arg.find('%') == std::string_view::npos) return cmd_quote(arg);
    std::string out;
    for (;;) {
        const std::size_t percent = arg.find('%');
        std::string piece = "\"";
        for (char c : arg.substr(0, percent)) {
            if (c == '"') piece += '"';
            piece += c;
        }
        out += piece + '"';
        if (percent == std::string_view::npos) return out;
        out += "^%";
        arg.remove_prefix(percent + 1);
    }
}

}  // namespace

std::string cmd_job_argument(std::string_view runner, std::string_view script, const std::vector<std::string>& args,
                             std::string_view log_path) {
    std::string line(runner);
    if (!line.empty()) line += ' ';
    line += fmt::format("\"{}\"", script);
    for (const auto& arg : args) line += ' ' + cmd_line_argument(arg);
    // cmd /s /c takes away the first and the last quote of what follows and runs
    // the rest as it stands: the quotes around the script and the log stay.
    return fmt::format("/s /c \"{} > \"{}\" 2>&1\"", line, log_path);
}

Result<StartedJob> RemoteSession::start_job(const std::filesystem::path& script, std::string_view result_path,
                                            std::string_view slug, const std::vector<std::string>& args,
                                            std::optional<std::string_view> job_dir) {
    auto windows = is_windows();
    if (!windows) return fail(windows.error());
    const std::string folder =
        job_dir && !job_dir->empty() ? std::string(*job_dir) : std::string(*windows ? "C:\\work\\jobs" : "jobs");
    const std::string name = local_name(script);
    auto guest_script = join_path({folder, name});
    if (!guest_script) return fail(guest_script.error());
    auto log_path = join_path({folder, fmt::format("{}.log", slug)});
    if (!log_path) return fail(log_path.error());
    auto runner = interpreter_for(script);
    if (!runner) return fail(runner.error());

    if (auto made = mkdir(folder); !made) return fail(made.error());
    auto data = read_local_file(script);
    if (!data) return fail(data.error());
    if (auto sent = put(*data, *guest_script); !sent) return fail(sent.error());

    std::string command;
    if (*windows) {
        const std::string argument = cmd_job_argument(*runner, *guest_script, args, *log_path);
        const std::string task = fmt::format("Vorna-{}", slug);
        // Paths go to -LiteralPath, so a name holding "[" or "*" is that one file.
        command = fmt::format(
            "Remove-Item -LiteralPath {0}, {1} -ErrorAction SilentlyContinue; "
            "if (Test-Path -LiteralPath {0}) {{ 'RESULT-LOCKED'; exit }}; "
            "$a = New-ScheduledTaskAction -Execute 'cmd.exe' -Argument {2} -WorkingDirectory {3}; "
            "$u = (Get-CimInstance Win32_ComputerSystem).UserName; if (-not $u) {{ $u = @(Get-CimInstance "
            "Win32_Process -Filter 'Name=''explorer.exe''' | ForEach-Object {{ $o = Invoke-CimMethod -InputObject $_ "
            "-MethodName GetOwner; if ($o.User) {{ $o.Domain + '\\' + $o.User }} }})[0] }}; "
            "if (-not $u) {{ 'NO-CONSOLE'; exit }}; "
            "'USER=' + $u; "
            "$p = New-ScheduledTaskPrincipal -UserId $u -LogonType Interactive -RunLevel Highest; "
            "Register-ScheduledTask -TaskName {4} -Action $a -Principal $p -Force | Out-Null; "
            "Start-ScheduledTask {4}; "
            "Start-Sleep 4; "
            "'STATE=' + (Get-ScheduledTask {4}).State",
            ps_quote(result_path), ps_quote(*log_path), ps_quote(argument), ps_quote(folder), ps_quote(task));
    } else {
        std::string line = *runner;
        line += fmt::format(" ./{}", sh_quote(name));
        for (const auto& arg : args) line += ' ' + sh_quote(arg);
        line = std::string(util::trim_unicode_space(line));
        const std::string pid_file = pid_path_for(*log_path);
        const std::string pid_name = sh_quote(posix_basename(pid_file));
        // The job records its own process id before it becomes the script: the
        // state checks ask after that process, never after a name that the checking
        // shell's own command line holds too.
        command = fmt::format(
            "rm -f {0} {1} {6}; if [ -e {0} ]; then echo RESULT-LOCKED; exit; fi; cd {2} && chmod +x {3} && "
            "(setsid nohup sh -c 'echo $$ > \"$0\" && exec \"$@\"' {7} {4} > {5} 2>&1 < /dev/null &) ; sleep 2; "
            "{8} && echo STATE=Running || echo STATE=Ready",
            sh_path(result_path), sh_path(*log_path), sh_path(folder), sh_path(name), line,
            sh_quote(posix_basename(*log_path)), sh_path(pid_file), pid_name, pid_alive_test(pid_name));
    }

    auto ran = run(command, true, std::nullopt);
    if (!ran) return fail(ran.error());
    const std::string& out = ran->out;
    if (out.find("NO-CONSOLE") != std::string::npos) {
        return fail(Error::other(fmt::format(
            "{0}: nobody is logged on at the console, and a job runs in the console user's session (the only one "
            "with a screen) — there is none to run in. `vorna restart {0}` lets auto-logon sign the console user "
            "in; or log on in the viewer: vorna view {0}",
            route.name)));
    }
    if (auto user = user_from_output(out)) log(fmt::format("  runs as {}, the console user", *user));
    if (out.find("RESULT-LOCKED") != std::string::npos) {
        return fail(Error::other(fmt::format(
            "{0}: {1} could not be deleted — another job on this desktop has it open, and waiting would read ITS "
            "result as yours. Use a result path of your own, or wait for it: vorna exec {0} -- \"Get-ScheduledTask "
            "Vorna-* | Where-Object State -eq Running\"",
            route.name, result_path)));
    }
    if (out.find("STATE=") != std::string::npos) {
        return StartedJob{*windows ? fmt::format("Vorna-{}", slug) : name, *log_path};
    }
    std::string said = last_chars(util::trim_unicode_space(ran->out + ran->err), kStartOutputTail);
    if (said.empty()) {
        said = ran->code == 0 ? std::string("nothing came back (the session never reached the guest)")
                              : silent_exit(ran->code);
    }
    return fail(Error::other(
        fmt::format("{}: the job did not start:\n{}\n{}", route.name, said, tail(*log_path, kTailLines))));
}

Result<std::string> RemoteSession::job_state(std::string_view task, std::string_view result_path,
                                             std::string_view log_path) {
    auto windows = is_windows();
    if (!windows) return fail(windows.error());
    const std::string command =
        *windows ? fmt::format(
                       "if (Test-Path -LiteralPath {0}) {{ 'DONE' }} else {{ 'STATE=' + (Get-ScheduledTask {1}).State }}",
                       ps_quote(result_path), ps_quote(task))
                 : fmt::format("test -f {0} && echo DONE || ({1} && echo STATE=Running || echo STATE=Ready)",
                               sh_path(result_path), pid_alive_test(sh_path(pid_path_for(log_path))));
    auto ran = run(command, true, std::nullopt);
    if (!ran) return fail(ran.error());
    return job_state_answer(ran->code, ran->out);
}

Result<std::string> RemoteSession::task_exit_code(std::string_view task) {
    auto windows = is_windows();
    if (!windows) return fail(windows.error());
    if (!*windows) return std::string();
    auto ran = run(fmt::format("(Get-ScheduledTaskInfo {}).LastTaskResult", ps_quote(task)), true, std::nullopt);
    if (!ran) return fail(ran.error());
    const auto number = integer_pattern().capture(ran->out, 0);
    if (!number) return std::string();
    std::int64_t value = 0;
    const auto [end, ec] = std::from_chars(number->data(), number->data() + number->size(), value);
    if (ec != std::errc() || end != number->data() + number->size()) return std::string();
    const auto low = static_cast<std::uint32_t>(static_cast<std::uint64_t>(value));
    return fmt::format("task exit 0x{:08X}{}", low, low == 0xC000013Au ? " = STATUS_CONTROL_C_EXIT" : "");
}

Result<JobOutcome> RemoteSession::wait_job(std::string_view task, std::string_view result_path,
                                           std::string_view log_path, double timeout, double poll) {
    using Clock = std::chrono::steady_clock;
    const auto sane = [](double seconds) { return std::isnan(seconds) || seconds < 0 ? 0.0 : seconds; };
    timeout = sane(timeout);
    poll = sane(poll);
    const auto start = Clock::now();
    // Both spans must fit the clock's nanoseconds, and so must the deadline.
    const double room = static_cast<double>((Clock::time_point::max() - start).count()) / 1e9;
    if (!(timeout < room)) {
        return fail(Error::other(fmt::format("a wait of {} s is longer than this system can measure", timeout)));
    }
    if (!(poll < room)) {
        return fail(Error::other(fmt::format("a poll interval of {} s is longer than this system can measure", poll)));
    }
    const auto deadline = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(timeout));
    const auto interval = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(poll));

    auto failed = [&](std::string reason) {
        return JobOutcome{false, std::string(result_path), std::string(log_path), std::move(reason),
                          tail(log_path, kTailLines)};
    };
    for (;;) {
        sleep(interval);
        auto state = job_state(task, result_path, log_path);
        if (!state) return fail(state.error());
        if (*state == "DONE") return JobOutcome::done(std::string(result_path), std::string(log_path));
        if (*state == "Ready") {
            // The job may have written its result just before it ended.
            auto again = job_state(task, result_path, log_path);
            if (!again) return fail(again.error());
            if (*again == "DONE") return JobOutcome::done(std::string(result_path), std::string(log_path));
            auto exit_text = task_exit_code(task);
            if (!exit_text) return fail(exit_text.error());
            std::string reason = fmt::format("ended without writing {}", result_path);
            if (!exit_text->empty()) reason += fmt::format(" ({})", *exit_text);
            return failed(std::move(reason));
        }
        const auto now = Clock::now();
        if (now > deadline) {
            const auto whole = static_cast<std::int64_t>(timeout);
            if (*state == "Unknown") {
                return failed(fmt::format("has no known state after {} s: the guest did not answer", whole));
            }
            return failed(fmt::format("still running after {} s", whole));
        }
        const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(now - start).count();
        log(fmt::format("  … {} running, {} s", task, elapsed));
    }
}

}  // namespace vorna::remote
