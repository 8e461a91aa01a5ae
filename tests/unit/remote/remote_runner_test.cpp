// The capture and streaming runners with local programs: exit codes, deadlines,
// grandchildren that keep a pipe open, and the standard-error pump.
#include <gtest/gtest.h>

#include <signal.h>

#include <string>
#include <vector>

#include "remote/runner.hpp"

namespace remote = vorna::remote;

namespace {

TEST(CaptureRunner, CollectsBothStreamsAndTheExitStatus) {
    auto r = remote::run_captured({"/bin/sh", "-c", "printf out; printf err >&2; exit 3"}, true, 10.0);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->out, "out");
    EXPECT_EQ(r->err, "err");
    EXPECT_EQ(r->code, 3);
    EXPECT_FALSE(r->timed_out);
}

TEST(CaptureRunner, StandardInputIsEmpty) {
    // cat reads until the end of its input. If it inherited a terminal or an open pipe, this call
    // would hang, as nullopt sets no deadline.
    auto r = remote::run_captured({"/bin/cat"}, true, std::nullopt);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->out, "");
    EXPECT_EQ(r->code, 0);
}

TEST(CaptureRunner, AChildPastItsDeadlineIsKilledAndKeepsItsEarlierOutput) {
    // exec puts sleep in the shell's own process, so the kill hits the process that holds the
    // pipes and leaves no child behind. The code -9 is SIGKILL negated.
    auto r = remote::run_captured({"/bin/sh", "-c", "echo before; exec sleep 30"}, true, 0.3);
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->timed_out);
    EXPECT_EQ(r->code, -9);
    EXPECT_EQ(r->out, "before\n");
}

TEST(CaptureRunner, ZeroTimeoutKillsAChildStillRunningAtTheFirstCheck) {
    // 0.0 is a deadline that has already passed, unlike nullopt, which sets none.
    auto r = remote::run_captured({"/bin/sleep", "30"}, true, 0.0);
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->timed_out);
    EXPECT_EQ(r->code, -9);
}

TEST(CaptureRunner, AChildEndedByASignalGivesTheNegatedNumber) {
    auto r = remote::run_captured({"/bin/sh", "-c", "kill -TERM $$"}, true, 10.0);
    ASSERT_TRUE(r);
    // A run killed at its deadline has a negative code as well, so timed_out is what tells the two
    // apart.
    EXPECT_EQ(r->code, -SIGTERM);
    EXPECT_FALSE(r->timed_out);
}

TEST(CaptureRunner, AGrandchildHoldingThePipesDoesNotHoldTheCall) {
    // The background sleep inherits both pipes and outlives the shell.
    for (const std::optional<double>& timeout : {std::optional<double>(), std::optional<double>(20.0)}) {
        // The runner must end with the child and not wait for the end of the pipes, which the
        // sleep keeps open for 30 seconds. The limit of 20 seconds is shorter than that, so a
        // runner that waited would report a timeout.
        auto r = remote::run_captured({"/bin/sh", "-c", "sleep 30 & echo $!; echo done >&2"}, true, timeout);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->code, 0);
        EXPECT_FALSE(r->timed_out);
        EXPECT_EQ(r->err, "done\n");
        // The shell printed the process number of its background job, and stoi stops at the line
        // feed. The check for more than 1 comes before kill, because 0 and -1 would address whole
        // groups of processes.
        const pid_t grandchild = std::stoi(r->out);
        ASSERT_GT(grandchild, 1);
        ::kill(grandchild, SIGKILL);
    }
}

TEST(CaptureRunner, AStopEndsTheRunWithACancelledError) {
    int asked = 0;
    // Answers true from the fourth question on. The counter is not reset, so the streamed run
    // below is stopped at its first question.
    const auto stop_soon = [&] { return ++asked > 3; };
    remote::RunWatch watch;
    watch.stop = stop_soon;
    auto r = remote::run_captured({"/bin/sleep", "30"}, true, 60.0, watch);
    // A stop gives an error and no result, unlike a deadline, which gives a result with timed_out
    // set.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, std::errc::operation_canceled);
    EXPECT_EQ(r.error().message, "could not run /bin/sleep: Operation canceled");
    auto s = remote::run_streamed({"/bin/sleep", "30"}, "marker", std::nullopt, stop_soon);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().code, std::errc::operation_canceled);
}

TEST(CaptureRunner, AProgramThatCannotStartIsAnErrorNamingIt) {
    auto r = remote::run_captured({"vorna-no-such-program"}, true, std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, std::errc::no_such_file_or_directory);
    EXPECT_EQ(r.error().message, "could not run vorna-no-such-program: No such file or directory");
}

TEST(CaptureRunner, LargeOutputOnBothStreamsIsDrainedWhileTheChildRuns) {
    // Both amounts are far more than a pipe holds, and the second head starts after the first has
    // written everything. A runner that waited for the exit before reading, or read one stream to
    // its end before the other, could leave the child blocked in a write.
    auto r = remote::run_captured(
        {"/bin/sh", "-c", "head -c 3000000 /dev/zero; head -c 2000000 /dev/zero >&2"}, true, 60.0);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->out.size(), 3000000u);
    EXPECT_EQ(r->err.size(), 2000000u);
}

// ---- the standard-error pump ----------------------------------------------------------

struct Pumped {
    std::vector<std::string> lines;
    bool seen;
    std::string before;
};

// finish() has to come after the last chunk and before the results are read: only then is it
// certain that a last line without a line feed is complete, as in the case "no final line feed".
Pumped pump(const std::vector<std::string>& chunks) {
    Pumped p;
    remote::StderrPump pump("vorna-exec-started", [&](std::string_view l) { p.lines.emplace_back(l); });
    for (const auto& c : chunks) pump.feed(c);
    pump.finish();
    p.seen = pump.marker_seen();
    p.before = pump.before_marker();
    return p;
}

// A line counts as the marker when nothing else is left once blanks, tabs and the line end are
// taken off. Chunks need not end where lines do: "vorna-ex", "ec-started" and "\nlast" give the
// marker and the line "last". Without a marker, all the text counts as coming before it.
TEST(StderrPump, HidesTheFirstMarkerLineAndPassesEverythingElseUnchanged) {
    struct Case {
        const char* what;
        std::vector<std::string> chunks;
        std::vector<std::string> shown;
        bool seen;
        std::string before;  // what came before the marker, as kept
    } cases[] = {
        {"plain marker", {"vorna-exec-started\n", "out\n"}, {"out\n"}, true, ""},
        {"with CR", {"vorna-exec-started\r\n"}, {}, true, ""},
        {"padded", {"  vorna-exec-started \t\n"}, {}, true, ""},
        {"inside a longer line", {"x vorna-exec-started\n"}, {"x vorna-exec-started\n"}, false,
         "x vorna-exec-started\n"},
        {"twice", {"vorna-exec-started\nvorna-exec-started\n"}, {"vorna-exec-started\n"}, true, ""},
        {"warnings before it", {"Warning: x\r\n", "vorna-exec-started\n", "e\n"}, {"Warning: x\r\n", "e\n"}, true,
         "Warning: x\r\n"},
        {"split over chunks", {"vorna-ex", "ec-started", "\nlast"}, {"last"}, true, ""},
        {"invalid UTF-8 kept byte for byte", {"\xff\xfe\n", "vorna-exec-started\xff\n"},
         {"\xff\xfe\n", "vorna-exec-started\xff\n"}, false, "\xff\xfe\nvorna-exec-started\xff\n"},
        {"no final line feed", {"vorna-exec-started"}, {}, true, ""},
        {"ssh failing, no marker", {"Host key verification failed.\r\n"}, {"Host key verification failed.\r\n"},
         false, "Host key verification failed.\r\n"},
    };
    for (const auto& c : cases) {
        auto p = pump(c.chunks);
        EXPECT_EQ(p.lines, c.shown) << c.what;
        EXPECT_EQ(p.seen, c.seen) << c.what;
        EXPECT_EQ(p.before, c.before) << c.what;
    }
}

TEST(StderrPump, KeepsTheEndOfWhatCameBeforeTheMarkerInBoundedMemory) {
    remote::StderrPump pump("vorna-exec-started", [](std::string_view) {});
    const std::string line(1000, 'x');
    for (int i = 0; i < 1000; ++i) pump.feed(line + "\n");
    pump.feed("the last words\n");
    const std::string kept = pump.before_marker();
    // The 1000 lines of 1001 bytes make about 1 MB without a marker. The bounds let the pump cut
    // now and then instead of at each line: it may hold up to twice the amount, but not less than
    // it.
    EXPECT_GE(kept.size(), remote::BEFORE_MARKER_KEPT);
    EXPECT_LE(kept.size(), 2 * remote::BEFORE_MARKER_KEPT);
    EXPECT_TRUE(kept.ends_with("x\nthe last words\n"));
}

TEST(ProgressLine, WhatAGuestSaidCannotDriveTheTerminalOrForgeALine) {
    // The progress sink of every system session (the command line's and Python's):
    // "runs as {user}" and "scp unavailable ({scp's complaint})" carry guest text.
    const std::string R = "\xEF\xBF\xBD";  // U+FFFD
    testing::internal::CaptureStderr();
    // Each control character and invalid byte in these texts becomes one U+FFFD, while the
    // printable rest of a sequence stays. CR LF gives two of them, so "error: fake" cannot start a
    // line. The literal is split after \x07 because D and E are hex digits and would be read as
    // part of the escape.
    remote::log_line("  runs as \x1b]52;c;ZXZpbA==\x07" "DESK\\student\x1b[2J, the console user");
    remote::log_line("scp unavailable (scp: x\r\nerror: fake \x9b\xff); falling back to base64 (slow)");
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "  runs as " + R + "]52;c;ZXZpbA==" + R + "DESK\\student" + R + "[2J, the console user\n" +
                  "scp unavailable (scp: x" + R + R + "error: fake " + R + R + "); falling back to base64 (slow)\n");
}

TEST(StreamRunner, HidesTheMarkerFromStandardErrorAndPassesStandardOutputStraight) {
    // The child writes to the descriptors of the test process, so the capture has to start before
    // the run. Both texts are fetched before the first ASSERT, which could otherwise return with
    // the streams still redirected.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    auto r = remote::run_streamed(
        {"/bin/sh", "-c", "echo warn >&2; echo vorna-exec-started >&2; echo out; echo err >&2; exit 4"},
        "vorna-exec-started", 10.0);
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->marker_seen);
    EXPECT_EQ(r->code, 4);
    EXPECT_EQ(out, "out\n");
    EXPECT_EQ(err, "warn\nerr\n");
    EXPECT_EQ(r->before_marker, "warn\n");
}

TEST(StreamRunner, TheMarkerOnStandardOutputIsNotSeenAndIsShown) {
    testing::internal::CaptureStdout();
    // The marker is looked for on standard error alone, so a command may print the same words on
    // standard output.
    auto r = remote::run_streamed({"/bin/sh", "-c", "echo vorna-exec-started"}, "vorna-exec-started", 10.0);
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->marker_seen);
    EXPECT_EQ(out, "vorna-exec-started\n");
}

TEST(StreamRunner, KilledAtTheDeadline) {
    auto r = remote::run_streamed({"/bin/sh", "-c", "echo vorna-exec-started >&2; exec sleep 30"},
                                  "vorna-exec-started", 0.3);
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->timed_out);
    EXPECT_TRUE(r->marker_seen);
    EXPECT_EQ(r->code, -9);
}

}  // namespace
