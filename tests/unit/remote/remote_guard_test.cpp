// What keeps a guest's files inside their folder and a stuck guest call from
// waiting for ever: the cmd.exe line of a Windows job read by a small model of
// cmd's own rules, names a Windows guest would read as other paths, local names
// that are not UTF-8, and the idle limit of the runners and the session.
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "env_override.hpp"
#include "fake_guest.hpp"
#include "remote/jobs.hpp"
#include "remote/runner.hpp"
#include "remote/session.hpp"
#include "standin.hpp"

namespace remote = vorna::remote;
namespace fs = std::filesystem;
using remote::CapturedOutput;
using vorna::test::a_route;
using vorna::test::FakeGuest;

namespace {

// ---- a small model of cmd.exe ------------------------------------------------------

// How cmd reads "%NAME%" on a command line (not in a batch file): a defined name
// is replaced; an undefined one is left as it stands. Whether the scan then goes
// on at the second "%" or after it is modelled both ways.
std::string expand_percent(std::string_view line, const std::map<std::string, std::string>& env, bool reuse_second) {
    std::string out;
    for (std::size_t i = 0; i < line.size();) {
        if (line[i] != '%') {
            out += line[i++];
            continue;
        }
        const std::size_t close = line.find('%', i + 1);
        if (close == std::string_view::npos) {
            out.append(line.substr(i));
            break;
        }
        std::string name(line.substr(i + 1, close - i - 1));
        for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        if (auto found = env.find(name); found != env.end() && !name.empty()) {
            out += found->second;
            i = close + 1;
        } else if (reuse_second) {
            out += '%';
            out.append(line.substr(i + 1, close - i - 1));
            i = close;
        } else {
            out.append(line.substr(i, close - i + 1));
            i = close + 1;
        }
    }
    return out;
}

struct CmdRun {
    std::string program;
    std::vector<std::string> args;  // as a C runtime reads its command line
    std::string raw_args;           // as a batch file's %* sees them
    std::string log;                // standard output's redirection target
    bool err_to_out = false;
};

// The C runtime's reading of a command line into arguments.
std::vector<std::string> c_runtime_args(std::string_view s) {
    std::vector<std::string> out;
    std::size_t i = 0;
    for (;;) {
        while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
        if (i >= s.size()) return out;
        std::string arg;
        bool quoted = false;
        while (i < s.size() && (quoted || (s[i] != ' ' && s[i] != '\t'))) {
            if (s[i] == '\\') {
                std::size_t n = 0;
                while (i < s.size() && s[i] == '\\') ++n, ++i;
                if (i < s.size() && s[i] == '"') {
                    arg.append(n / 2, '\\');
                    if (n % 2 == 1) {
                        arg += '"';
                        ++i;
                    }
                } else {
                    arg.append(n, '\\');
                }
            } else if (s[i] == '"') {
                if (quoted && i + 1 < s.size() && s[i + 1] == '"') {
                    arg += '"';
                    i += 2;
                } else {
                    quoted = !quoted;
                    ++i;
                }
            } else {
                arg += s[i++];
            }
        }
        out.push_back(std::move(arg));
    }
}

// cmd.exe started with `argument` (what follows "cmd.exe" on its command line).
CmdRun run_cmd(std::string_view argument, const std::map<std::string, std::string>& env, bool reuse_second) {
    CmdRun run;
    EXPECT_TRUE(argument.starts_with("/s /c ")) << argument;
    std::string line(argument.substr(6));
    // /s: the first quote and the last one go, the rest stays as it is.
    if (!line.empty() && line.front() == '"') {
        line.erase(0, 1);
        const std::size_t last = line.rfind('"');
        if (last != std::string::npos) line.erase(last, 1);
    }
    line = expand_percent(line, env, reuse_second);
    // Carets and redirections count outside quotes only; quotes stay in the text.
    std::string command, rest;
    bool quoted = false, redirected = false;
    for (std::size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        std::string& to = redirected ? rest : command;
        if (c == '"') {
            quoted = !quoted;
            to += c;
        } else if (!quoted && c == '^' && i + 1 < line.size()) {
            to += line[++i];
        } else if (!quoted && !redirected && c == '>') {
            redirected = true;
        } else if (!quoted && (c == '&' || c == '|' || c == '<') && !(redirected && c == '&')) {
            ADD_FAILURE() << "an operator outside quotes: " << line;
            to += c;
        } else {
            to += c;
        }
    }
    while (!command.empty() && command.back() == ' ') command.pop_back();
    // The target: one token, its quotes taken away; then "2>&1".
    std::string_view r = rest;
    while (!r.empty() && r.front() == ' ') r.remove_prefix(1);
    std::size_t end = 0;
    bool in_quotes = false;
    for (; end < r.size() && (in_quotes || r[end] != ' '); ++end) {
        if (r[end] == '"') in_quotes = !in_quotes;
        else run.log += r[end];
    }
    run.err_to_out = r.substr(end) == " 2>&1";
    // The program: the first token; the rest is its command line.
    std::size_t p = 0;
    if (!command.empty() && command[0] == '"') {
        p = command.find('"', 1);
        run.program = command.substr(1, p - 1);
        ++p;
    } else {
        p = command.find(' ');
        run.program = command.substr(0, p);
    }
    run.raw_args = p < command.size() ? command.substr(p + 1) : std::string();
    run.args = c_runtime_args(run.raw_args);
    return run;
}

TEST(RemoteWindowsJobs, CmdKeepsTheProgramTheLogAndEveryArgumentAsTheyAre) {
    const std::map<std::string, std::string> env = {{"PATH", "C:\\Windows"}, {"VAR", "expanded"}, {"X", "1"}};
    const std::vector<std::string> args = {
        "--name", "a b", "", "50% of %PATH%", "%VAR%", "100%", "%X%%X%", "say \"hi\" & exit", "^caret|pipe<>", "%",
    };
    struct Case {
        std::string runner, script, program;
        std::vector<std::string> before;
    };
    const std::vector<Case> cases = {
        {"", "C:\\work\\jobs\\run.bat", "C:\\work\\jobs\\run.bat", {}},
        {"", "C:\\work\\jobs\\my job.cmd", "C:\\work\\jobs\\my job.cmd", {}},
        {"", "C:\\work\\jobs\\tool", "C:\\work\\jobs\\tool", {}},
        {"uv run", "C:\\work\\jobs\\train.py", "uv", {"run", "C:\\work\\jobs\\train.py"}},
        {"powershell -NoProfile -ExecutionPolicy Bypass -File", "C:\\work\\jobs\\a.ps1", "powershell",
         {"-NoProfile", "-ExecutionPolicy", "Bypass", "-File", "C:\\work\\jobs\\a.ps1"}},
    };
    for (const auto& c : cases) {
        for (bool reuse : {false, true}) {
            SCOPED_TRACE(c.script + (reuse ? " (scan from the second %)" : ""));
            const std::string argument = remote::cmd_job_argument(c.runner, c.script, args, "C:\\work\\jobs\\n.log");
            const CmdRun run = run_cmd(argument, env, reuse);
            EXPECT_EQ(run.program, c.program);
            std::vector<std::string> expected = c.before;
            expected.insert(expected.end(), args.begin(), args.end());
            EXPECT_EQ(run.args, expected) << argument;
            EXPECT_EQ(run.log, "C:\\work\\jobs\\n.log");
            EXPECT_TRUE(run.err_to_out);
        }
    }
    // Arguments without "%" are quoted as before, so a batch file sees them as usual.
    const CmdRun plain = run_cmd(remote::cmd_job_argument("", "C:\\j\\run.bat", {"a b", "c"}, "C:\\j\\l.log"), env, false);
    EXPECT_EQ(plain.raw_args, "\"a b\" c");
}

// ---- Windows names ------------------------------------------------------------------

TEST(RemoteWindowsNames, OnlyPlainSegmentsPass) {
    for (const char* ok : {"a.txt", "a b", ".profile", "x..y", "\xc3\xa9t\xc3\xa9", "..a"}) {
        EXPECT_TRUE(remote::plain_windows_segment(ok)) << ok;
    }
    for (const char* bad : {"..", ".", "...", ". .", ".. ", "", "a\\b", "C:", "a:b", "..\\..\\Windows"}) {
        EXPECT_FALSE(remote::plain_windows_segment(bad)) << bad;
    }
}

class RemoteGuarded : public ::testing::Test {
protected:
    vorna::test::TempDir dir;
    vorna::test::EnvOverride xdg{"XDG_CONFIG_HOME", dir.path().c_str()};
    vorna::test::TempDir tmp;
    FakeGuest guest;
    fs::path make(const std::string& rel, std::string_view data = "x\n") {
        const fs::path path = fs::path(tmp.path()) / rel;
        fs::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << data;
        return path;
    }
};

TEST_F(RemoteGuarded, AWindowsPushRefusesNamesThatWouldLeaveTheDestination) {
    auto s = guest.session(a_route("windows"));
    const std::vector<std::string> bad = {"proj/..\\..\\Windows/x.txt", "proj/C:/x.txt", "proj/a:b.txt",
                                          "proj/sub/... /x.txt", "proj/.. /x.txt"};
    for (const auto& rel : bad) {
        SCOPED_TRACE(rel);
        fs::remove_all(fs::path(tmp.path()) / "proj");
        make("proj/fine.txt");
        make(rel);
        guest.calls.clear();
        auto pushed = s.push((fs::path(tmp.path()) / "proj").native(), std::nullopt, true, true, {});
        ASSERT_FALSE(pushed);
        EXPECT_NE(pushed.error().fmt().find("cannot send " + tmp.path() + "/proj/"), std::string::npos)
            << pushed.error().fmt();
        EXPECT_NE(pushed.error().fmt().find(" to a Windows guest"), std::string::npos);
        EXPECT_TRUE(guest.calls.empty());  // refused before any guest command
    }
    // A single file, and a folder, named so.
    auto file = s.push(make("x:y.txt").native(), std::nullopt, false, false, {});
    ASSERT_FALSE(file);
    EXPECT_EQ(file.error().fmt().rfind("cannot send " + tmp.path() + "/x:y.txt to a Windows guest", 0), 0u);
    make("C:/inside.txt");
    ASSERT_FALSE(s.push((fs::path(tmp.path()) / "C:").native(), std::nullopt, false, false, {}));
    EXPECT_TRUE(guest.calls.empty());

    // The same names are plain names to a POSIX guest.
    auto p = guest.session(a_route("posix"));
    fs::remove_all(fs::path(tmp.path()) / "proj");
    make("proj/a:b\\c.txt");
    guest.respond = [](const remote::Argv& argv) -> std::optional<CapturedOutput> {
        if (argv.front() == "scp") return CapturedOutput{};
        return std::nullopt;
    };
    guest.captured = {CapturedOutput{"NONE\nvorna-listed\n", "", 0, false}};
    auto posix = p.push((fs::path(tmp.path()) / "proj").native(), "d", false, false, {});
    // It gets past the names to the guest (the fake guest's sizes end it later).
    if (!posix) EXPECT_EQ(posix.error().fmt().find("cannot send"), std::string::npos) << posix.error().fmt();
    EXPECT_GE(guest.calls.size(), 2u);
}

TEST_F(RemoteGuarded, AWindowsMirrorDeletesOnlyPlainNamesItListed) {
    make("proj/a.txt");
    auto s = guest.session(a_route("windows"));
    const std::string h(64, 'f');
    guest.captured = {CapturedOutput{h + " a.txt\r\n" + h + " ok/gone.txt\r\n" + h + " x/... /y.txt\r\n" + h +
                                         " x/a:b\r\nvorna-listed\r\n",
                                     "", 0, false},
                      CapturedOutput{"0\r\nvorna-removed\r\n", "", 0, false}};
    (void)s.push((fs::path(tmp.path()) / "proj").native(), "C:\\work", true, false, {});
    // The archive's upload ends it here; the deletions came first.
    ASSERT_GE(guest.calls.size(), 3u);
    EXPECT_TRUE(guest.command(1).starts_with("$s = ''; $r = 'C:\\work\\proj'; "));
    EXPECT_NE(guest.command(1).find("foreach ($k in @('ok/gone.txt')) {"), std::string::npos) << guest.command(1);
}

TEST_F(RemoteGuarded, LocalNamesThatAreNotUtf8AreRefusedByName) {
    auto s = guest.session(a_route("posix"));
    make("proj/ok.txt");
    make("proj/sub/bad\xff name.txt");
    auto pushed = s.push((fs::path(tmp.path()) / "proj").native(), "d", false, false, {});
    ASSERT_FALSE(pushed);
    EXPECT_EQ(pushed.error().fmt(),
              "cannot send " + tmp.path() + "/proj/sub/bad\\xFF name.txt: its name is not valid UTF-8; rename it");
    auto single = s.push(make("caf\xe9.txt").native(), "d", false, false, {});
    ASSERT_FALSE(single);
    EXPECT_EQ(single.error().fmt(), "cannot send " + tmp.path() + "/caf\\xE9.txt: its name is not valid UTF-8; rename it");
    EXPECT_TRUE(guest.calls.empty());
    // An excluded one is never looked at.
    auto excluded = s.push((fs::path(tmp.path()) / "proj").native(), "d", false, false, {"sub"});
    EXPECT_FALSE(guest.calls.empty());
    (void)excluded;
}

TEST_F(RemoteGuarded, ListingsAreDecodedLineByLine) {
    make("proj/d\xc3\xa9j\xc3\xa0.txt", "same");
    auto s = guest.session(a_route("posix"));
    const std::string digest(64, 'a');
    // One name in Latin-1 beside one in UTF-8: the UTF-8 one is still itself.
    guest.captured = {CapturedOutput{digest + "  ./d\xc3\xa9j\xc3\xa0.txt\n" + digest + "  ./caf\xe9.txt\nvorna-listed\n",
                                     "", 0, false}};
    std::size_t unreadable = 0;
    auto listed = s.remote_manifest("proj", &unreadable);
    ASSERT_TRUE(listed);
    ASSERT_TRUE(listed->has_value());
    EXPECT_TRUE((*listed)->contains("d\xc3\xa9j\xc3\xa0.txt"));
    // The other is not the guest's name once decoded: counted, never compared.
    EXPECT_EQ((*listed)->size(), 1u);
    EXPECT_EQ(unreadable, 1u);
}

// ---- idle limits --------------------------------------------------------------------

TEST(RemoteIdleLimit, TheRunnerEndsAChildThatMovesNothing) {
    using namespace std::chrono_literals;
    remote::RunWatch watch;
    watch.idle = 300ms;
    const auto start = std::chrono::steady_clock::now();
    auto quiet = remote::run_captured({"/bin/sh", "-c", "echo hi; exec sleep 30"}, true, std::nullopt, watch);
    ASSERT_TRUE(quiet);
    EXPECT_TRUE(quiet->idle);
    EXPECT_EQ(quiet->code, -9);
    EXPECT_EQ(quiet->out, "hi\n");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);

    // Output now and then keeps it going, past the idle span in all.
    remote::RunWatch patient;
    patient.idle = 1500ms;
    auto talking = remote::run_captured(
        {"/bin/sh", "-c", "for i in 1 2 3 4 5 6 7 8; do echo $i; sleep 0.3; done"}, true, std::nullopt, patient);
    ASSERT_TRUE(talking);
    EXPECT_FALSE(talking->idle);
    EXPECT_EQ(talking->code, 0);

    // A program that moves its own data (scp) counts by its own reads and writes.
    patient.own_io = true;
    auto copying = remote::run_captured({"/bin/dd", "if=/dev/zero", "of=/dev/null", "bs=1", "count=1000000"}, true,
                                        std::nullopt, patient);
    ASSERT_TRUE(copying);
    EXPECT_FALSE(copying->idle);
    EXPECT_EQ(copying->code, 0);
    watch.own_io = true;
    auto stuck = remote::run_captured({"/bin/sleep", "30"}, true, std::nullopt, watch);
    ASSERT_TRUE(stuck);
    EXPECT_TRUE(stuck->idle);

    // A sink that has had enough ends the child.
    remote::RunWatch sink;
    std::string seen;
    sink.out_sink = [&](std::string_view chunk) {
        seen.append(chunk);
        return seen.size() < 5;
    };
    auto stopped = remote::run_captured({"/bin/sh", "-c", "while :; do echo 1234567; sleep 0.05; done"}, true, 20.0, sink);
    ASSERT_TRUE(stopped);
    EXPECT_TRUE(stopped->stopped);
    EXPECT_FALSE(stopped->timed_out);
    EXPECT_EQ(stopped->out, "");
}

TEST_F(RemoteGuarded, TheSessionHoldsItsOwnCallsToTheIdleLimitButNotTheUsers) {
    auto s = guest.session(a_route("posix"));
    s.idle_limit = std::chrono::seconds(7);
    CapturedOutput idle{"", "", -9, false};
    idle.idle = true;
    guest.captured = {idle};
    auto size = s.size("f");
    ASSERT_FALSE(size);
    EXPECT_EQ(size.error().fmt(),
              "timeout: Lab: the guest call moved no data for 7 s and was given up (ssh kept the session open but "
              "nothing came through)");
    EXPECT_EQ(guest.calls.back().idle, std::chrono::nanoseconds(std::chrono::seconds(7)));
    ASSERT_TRUE(s.run_command("sleep 300", std::nullopt));
    EXPECT_FALSE(guest.calls.back().idle.has_value());
    EXPECT_EQ(remote::RemoteSession::system(a_route()).idle_limit, std::chrono::nanoseconds(remote::GUEST_IDLE_LIMIT));
}

TEST_F(RemoteGuarded, TheFirstFamilyCheckKeepsToTheCommandsTimeLimit) {
    auto s = guest.session(a_route(""));
    guest.captured = {CapturedOutput{"", "", -9, true}};
    auto ran = s.exec("true", 3.0, 4);
    ASSERT_TRUE(ran);
    EXPECT_EQ(guest.calls.front().timeout, 3.0);
}

}  // namespace
