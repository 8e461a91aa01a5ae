#include "standin.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include <curl/curl.h>
#include <gtest/gtest.h>

#include "util/settings.hpp"

extern char** environ;

namespace vorna::test {

TempDir::TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vorna-test-XXXXXX").string();
    // mkdtemp writes the final name over the X's, so it needs a writable string. When it fails,
    // the throw leaves no object and the destructor does not run.
    if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

TempDir::~TempDir() {
    std::error_code ec;
    // The error_code overload reports a failed removal without throwing out of the destructor.
    std::filesystem::remove_all(path_, ec);
}

const std::string& shared_ca_dir() {
    static TempDir dir;  // one CA per test process; removed at exit
    return dir.path();
}

// Only names the file; nothing here checks that ca.pem exists. Standin::start passes the same
// folder as --ca-dir.
void trust_shared_ca() {
    setenv("VORNA_CA_BUNDLE", (shared_ca_dir() + "/ca.pem").c_str(), 1);
    settings::reload();
}

namespace {

// libcurl may deliver one answer in several pieces, so each is appended. Returning anything but
// the full byte count would abort the transfer.
size_t collect(char* data, size_t size, size_t n, void* user) {
    static_cast<std::string*>(user)->append(data, size * n);
    return size * n;
}

// Reads byte by byte, so nothing after the line break is consumed. The timeout applies to each
// wait for a byte, not to the whole line.
std::string read_line(int fd, int timeout_ms) {
    std::string line;
    char c;
    while (true) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, timeout_ms) <= 0) throw std::runtime_error("stand-in did not become ready");
        ssize_t n = read(fd, &c, 1);
        if (n <= 0) throw std::runtime_error("stand-in ended before it was ready: " + line);
        if (c == '\n') return line;
        line.push_back(c);
    }
}

// Starts `python3 -m module args...` from the source tree with a pipe on its
// standard input (it ends when that closes) and returns its ready line.
std::string start_module(const std::vector<std::string>& module_args, pid_t& pid, int& stdin_fd) {
    std::vector<std::string> args{VORNA_PYTHON, "-m"};
    args.insert(args.end(), module_args.begin(), module_args.end());
    std::vector<std::string> env_text;
    for (char** e = environ; *e != nullptr; ++e) {
        // The inherited value is dropped so that the environment holds a single PYTHONPATH, the
        // one added below.
        if (std::string_view(*e).starts_with("PYTHONPATH=")) continue;
        env_text.emplace_back(*e);
    }
    env_text.push_back(std::string("PYTHONPATH=") + VORNA_SOURCE_DIR);
    // These arrays point into the strings of `args` and `env_text`, which must not change or grow
    // until the spawn is done.
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);

    int out[2], in[2];
    // O_CLOEXEC keeps the parent's ends out of spawned programs. A child holding a copy of in[1]
    // would never see its input end; the dup2 copies below lose the flag and stay open.
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&fa, in[0], STDIN_FILENO);
    int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    // While the parent held out[1], read_line would not see end of file if the child died early.
    close(out[1]);
    close(in[0]);
    // Handed over before the checks below, so when this function throws, the caller's destructor
    // can still close the pipe and reap the child.
    stdin_fd = in[1];
    if (rc != 0) {
        close(out[0]);
        throw std::runtime_error("cannot start " + module_args.front());
    }
    std::string line;
    try {
        line = read_line(out[0], 120000);  // a busy machine starts an interpreter slowly
    } catch (...) {
        close(out[0]);
        throw;
    }
    close(out[0]);
    return line;
}

// Ends a module started by start_module: closing its standard input lets it clean
// up; SIGTERM only when asked.
void end_module(pid_t& pid, int& stdin_fd, bool terminate) {
    // Both handles are reset to -1, so a second call does nothing, as when a test calls stop() and
    // the destructor follows.
    if (stdin_fd >= 0) {
        close(stdin_fd);
        stdin_fd = -1;
    }
    if (pid > 0) {
        if (terminate) kill(pid, SIGTERM);
        int status = 0;
        // Blocks until the child is gone. Without SIGTERM, that depends on the child ending once
        // its input closes.
        waitpid(pid, &status, 0);
        pid = -1;
    }
}

}  // namespace

std::unique_ptr<Standin> Standin::start(const Options& o) {
    std::unique_ptr<Standin> s(new Standin());
    s->dir_ = std::make_unique<TempDir>();
    std::vector<std::string> args{o.module, "--dir", s->dir_->path(), "--ca-dir", shared_ca_dir(), "--host", o.host,
                                  "--exit-on-eof"};
    for (const auto& h : o.alt_hosts) args.insert(args.end(), {"--alt-host", h});
    for (const auto& t : o.tokens) args.insert(args.end(), {"--token", t});
    if (o.self_signed) args.emplace_back("--self-signed");
    // A ready line that is not JSON or lacks a key throws; `s` is then destroyed, which ends the
    // process.
    Json ready = Json::parse(start_module(args, s->pid_, s->stdin_fd_));
    s->origin_ = ready.at("origin").get<std::string>();
    s->ca_ = ready.at("ca").get<std::string>();
    return s;
}

Standin::~Standin() { stop(); }

void Standin::stop() { end_module(pid_, stdin_fd_, true); }

std::unique_ptr<SshBastion> SshBastion::start() {
    // Lack of root gives null, so a fixture can skip its tests; a failed start throws instead.
    if (::geteuid() != 0) return nullptr;
    std::unique_ptr<SshBastion> s(new SshBastion());
    s->ready_ = Json::parse(start_module({"tests.standins.sshd"}, s->pid_, s->stdin_fd_));
    return s;
}

// No SIGTERM here: the end of input is the only signal to finish, and the wait lasts as long as
// the child's cleanup takes.
SshBastion::~SshBastion() { end_module(pid_, stdin_fd_, false); }

std::string SshBastion::field(const char* name) const { return ready_.at(name).get<std::string>(); }

void SshBastion::play(const std::string& name, const std::string& content) const {
    std::ofstream(field("play") + "/" + name) << content;
}

std::string Standin::origin_as(const std::string& host) const {
    auto colon = origin_.rfind(':');
    return "https://" + host + origin_.substr(colon);
}

Json Standin::control(const std::string& op, const Json& body) const {
    CURL* h = curl_easy_init();
    std::string url = origin_ + "/__standin__/" + op;
    std::string payload = body.is_null() ? std::string() : body.dump();
    std::string answer;
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_CAINFO, ca_.c_str());
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_TIMEOUT, 120L);
    // The size must be set before COPYPOSTFIELDS, which copies the data at that call and would
    // otherwise measure it as a C string. An empty payload still makes the request a POST.
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(payload.size()));
    curl_easy_setopt(h, CURLOPT_COPYPOSTFIELDS, payload.c_str());
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &answer);
    CURLcode rc = curl_easy_perform(h);
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_cleanup(h);
    // Both checks are needed: libcurl returns CURLE_OK for an HTTP error status too, and the
    // status stays 0 when no response came.
    if (rc != CURLE_OK || status != 200) {
        throw std::runtime_error("stand-in control " + op + " failed: " + curl_easy_strerror(rc) + " " + answer);
    }
    return Json::parse(answer);
}

void Standin::script(const std::string& method, const std::string& path, const Json& answers) const {
    control("script", Json{{"method", method}, {"path", path}, {"answers", answers}});
}
Json Standin::log() const { return control("log"); }
void Standin::reset() const { control("reset"); }
void Standin::seed(const Json& state) const { control("seed", state); }
Json Standin::state() const { return control("state"); }

// Headers are stored as name and value pairs, so a repeated one gives several values in order:
// "accept" on [["Accept","a"],["ACCEPT","b"]] returns "a", "b". No match gives an empty list.
std::vector<std::string> header_values(const Json& entry, const std::string& name) {
    auto lower = [](std::string s) {
        std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
        return s;
    };
    std::vector<std::string> out;
    for (const auto& h : entry.at("headers")) {
        if (lower(h.at(0).get<std::string>()) == lower(name)) out.push_back(h.at(1).get<std::string>());
    }
    return out;
}

}  // namespace vorna::test
