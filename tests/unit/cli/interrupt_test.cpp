// Ctrl-C and the files it must not leave behind (viewer files, a push's archive):
// the interrupt message scopes, the clean-up registry, and the handler ending the
// process after removing waiting files.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "cli/interrupt.hpp"
#include "remote/manifest.hpp"
#include "viewer/cleanup.hpp"

namespace ui = vorna::cli::ui;
namespace viewer = vorna::viewer;
namespace remote = vorna::remote;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

fs::path scratch(pid_t owner) {
    return fs::temp_directory_path() / ("vorna-interrupt-" + std::to_string(owner));
}

void touch(const fs::path& p) { std::ofstream(p) << "password=secret\n"; }

}  // namespace

TEST(InterruptMessage, ScopesNestAndRestore) {
    EXPECT_EQ(ui::interrupt_message(), "\nAborted.");
    {
        ui::InterruptMessageScope outer("outer");
        EXPECT_EQ(ui::interrupt_message(), "outer");
        {
            ui::InterruptMessageScope inner("inner");
            EXPECT_EQ(ui::interrupt_message(), "inner");
        }
        EXPECT_EQ(ui::interrupt_message(), "outer");
    }
    EXPECT_EQ(ui::interrupt_message(), "\nAborted.");
    EXPECT_FALSE(ui::set_interrupt_message("x").has_value());  // the default was in force
    ui::restore_interrupt_message(std::nullopt);
    EXPECT_EQ(ui::interrupt_message(), "\nAborted.");
}

TEST(ViewerCleanup, WaitRemovesEveryRegisteredFile) {
    viewer::wait_for_viewers();  // nothing registered: returns at once

    fs::path dir = scratch(::getpid());
    fs::create_directories(dir);
    fs::path a = dir / "a.vv", b = dir / "b.vv", gone = dir / "gone.vv";
    touch(a);
    touch(b);
    touch(gone);
    viewer::register_viewer_file(a, 50ms);
    viewer::register_viewer_file(b, 10ms);
    viewer::register_viewer_file(gone, 50ms);
    fs::remove(gone);  // removed by someone else first: no error for its thread
    EXPECT_TRUE(fs::exists(a));
    viewer::wait_for_viewers();
    EXPECT_FALSE(fs::exists(a));
    EXPECT_FALSE(fs::exists(b));
    fs::remove_all(dir);
}

TEST(InterruptHandler, CtrlCRemovesWaitingViewerFilesAndExits130) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process: the watcher thread must exist in it
    fs::path dir = scratch(::getpid());
    fs::create_directories(dir);
    // The child re-runs this test in a new process; its parent's folder is the shared one.
    auto child = [] {
        fs::path d = scratch(::getppid());
        ui::install_interrupt_handler();
        ui::install_interrupt_handler();  // a second install is ignored
        ui::set_interrupt_message("\nStopped here; the desktop is left as it is.");
        touch(d / "viewer.vv");
        viewer::register_viewer_file(d / "viewer.vv", 60s);
        touch(d / "registered");
        ::raise(SIGINT);
        std::this_thread::sleep_for(30s);  // the watcher ends the process meanwhile
    };
    EXPECT_EXIT(child(), ::testing::ExitedWithCode(130), "\nStopped here; the desktop is left as it is.\n");
    EXPECT_TRUE(fs::exists(dir / "registered"));
    EXPECT_FALSE(fs::exists(dir / "viewer.vv"));
    fs::remove_all(dir);
}

TEST(InterruptHandler, CtrlCRemovesAPushArchiveOnItsWay) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    fs::path dir = scratch(::getpid());
    fs::create_directories(dir);
    auto child = [] {
        fs::path d = scratch(::getppid());
        fs::create_directories(d / "proj");
        touch(d / "proj" / "a.txt");
        ui::install_interrupt_handler();
        ::setenv("TMPDIR", d.c_str(), 1);
        auto archive = remote::pack_tar_gz(d / "proj", {"a.txt"});
        if (!archive || !fs::exists(archive->path())) ::_exit(1);
        ::raise(SIGINT);
        std::this_thread::sleep_for(30s);
    };
    EXPECT_EXIT(child(), ::testing::ExitedWithCode(130), "Aborted");
    std::vector<fs::path> left;
    for (const auto& e : fs::directory_iterator(dir)) left.push_back(e.path().filename());
    EXPECT_EQ(left, std::vector<fs::path>{"proj"});
    fs::remove_all(dir);
}

namespace {
extern "C" void host_handler(int) {}
}

TEST(TerminalSettings, EndingSignalsAtTheirDefaultAreTakenOverForTheScopeOnly) {
    auto action = [](int sig) {
        struct sigaction sa{};
        ::sigaction(sig, nullptr, &sa);
        return sa.sa_handler;
    };
    auto set = [](int sig, void (*handler)(int)) {
        struct sigaction sa{};
        sa.sa_handler = handler;
        sigemptyset(&sa.sa_mask);
        ::sigaction(sig, &sa, nullptr);
    };
    // An ignored SIGHUP (as under nohup) stays ignored; a host program's own
    // SIGQUIT handler stays its own; SIGTERM at its default is taken over.
    set(SIGHUP, SIG_IGN);
    set(SIGQUIT, host_handler);
    set(SIGTERM, SIG_DFL);
    termios settings{};
    {
        ui::TerminalSettingsScope scope(STDIN_FILENO, settings);
        EXPECT_EQ(action(SIGHUP), SIG_IGN);
        EXPECT_EQ(action(SIGQUIT), &host_handler);
        EXPECT_NE(action(SIGTERM), SIG_DFL);
    }
    EXPECT_EQ(action(SIGTERM), SIG_DFL);
    EXPECT_EQ(action(SIGHUP), SIG_IGN);
    EXPECT_EQ(action(SIGQUIT), &host_handler);
    set(SIGHUP, SIG_DFL);
    set(SIGQUIT, SIG_DFL);
}
