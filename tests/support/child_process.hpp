// Runs a reference program from an argument vector (no shell) and collects its
// standard output; the input, if any, is written to its standard input first.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

extern char** environ;

namespace vorna::testing {

struct ChildOutput {
    // Stays -1 when the program was not started or was ended by a signal.
    int code = -1;
    std::string out;
};

inline ChildOutput run_program(const std::vector<std::string>& argv, const std::string& input = {}) {
    int in_pipe[2], out_pipe[2];
    if (pipe2(in_pipe, O_CLOEXEC) != 0 || pipe2(out_pipe, O_CLOEXEC) != 0) return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The copies on 0 and 1 stay open in the program, while the original pipe ends close at exec
    // because of O_CLOEXEC.
    posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The program has its own copies by now. If this process kept the write end of the output
    // pipe, the read loop below would never see the end of the output.
    close(in_pipe[0]);
    close(out_pipe[1]);
    ChildOutput result;
    if (rc == 0) {
        for (std::size_t off = 0; off < input.size();) {
            const ssize_t n = write(in_pipe[1], input.data() + off, input.size() - off);
            if (n <= 0) break;
            off += static_cast<std::size_t>(n);
        }
    }
    // Ends the program's input; one that reads until the end would otherwise keep waiting.
    close(in_pipe[1]);
    char buf[65536];
    for (ssize_t n; (n = read(out_pipe[0], buf, sizeof buf)) > 0;) result.out.append(buf, static_cast<std::size_t>(n));
    close(out_pipe[0]);
    if (rc != 0) return result;
    int status = 0;
    // Reaps the program, which would otherwise remain as a zombie, and fetches its exit status.
    waitpid(pid, &status, 0);
    result.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

}  // namespace vorna::testing
