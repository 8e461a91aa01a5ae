// The stand-in identity provider and the platform's SAML side, run as a child
// process on loopback for the sign-in tests. The child serves until its standard
// input closes; the environment of this process is pointed at it (CA bundle, IdP
// origin, platform base URL).
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <curl/curl.h>
#include <nlohmann/json.hpp>

#include "http/tls.hpp"
#include "settings.hpp"

extern char** environ;

namespace vorna::testing {

class IdpStandin {
public:
    IdpStandin() {
        folder_ = std::filesystem::temp_directory_path() /
                  ("vorna-idp-" + std::to_string(::getpid()) + "-" + std::to_string(counter()++));
        std::filesystem::create_directories(folder_);
        for (const char* name : kVariables) {
            const char* v = std::getenv(name);
            saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
        }
        ::setenv("PYTHONPATH", VORNA_SOURCE_DIR, 1);
        auto idp = spawn("tests.standins.idp", "localhost", "idp");
        idp_ = idp["origin"].get<std::string>();
        ca_ = idp["ca"].get<std::string>();
        // The platform's login redirect names the identity provider from this variable.
        ::setenv("VORNA_IDP_ORIGIN", idp_.c_str(), 1);
        platform_ = spawn("tests.standins.platform_saml", "127.0.0.1", "platform")["origin"].get<std::string>();
        ::setenv("VORNA_CA_BUNDLE", ca_.c_str(), 1);
        ::setenv("VORNA_BASE_URL", platform_.c_str(), 1);
        settings::reload();
    }

    ~IdpStandin() {
        for (auto& [pid, fd] : children_) {
            ::close(fd);
            int status = 0;
            ::waitpid(pid, &status, 0);
        }
        std::error_code ec;
        std::filesystem::remove_all(folder_, ec);
        for (const auto& [name, value] : saved_) {
            if (value) ::setenv(name.c_str(), value->c_str(), 1); else ::unsetenv(name.c_str());
        }
        settings::reload();
    }

    IdpStandin(const IdpStandin&) = delete;
    IdpStandin& operator=(const IdpStandin&) = delete;

    const std::string& idp() const { return idp_; }
    const std::string& platform() const { return platform_; }

    // POSTs a control operation to one of the two servers; returns its JSON answer.
    nlohmann::json control(const std::string& origin, const std::string& op,
                           const nlohmann::json& value = nullptr) const {
        http::global_init();
        CURL* h = curl_easy_init();
        std::string url = origin + "/__standin__/" + op;
        std::string body = value.is_null() ? std::string() : value.dump();
        std::string answer;
        (void)http::apply_tls(h);
        curl_easy_setopt(h, CURLOPT_URL, url.c_str());
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.c_str());
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
        curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, +[](char* d, size_t s, size_t n, void* u) {
            static_cast<std::string*>(u)->append(d, s * n);
            return s * n;
        });
        curl_easy_setopt(h, CURLOPT_WRITEDATA, &answer);
        CURLcode rc = curl_easy_perform(h);
        curl_easy_cleanup(h);
        if (rc != CURLE_OK) throw std::runtime_error("stand-in control failed: " + std::string(curl_easy_strerror(rc)));
        return nlohmann::json::parse(answer, nullptr, false);
    }

    nlohmann::json idp_control(const std::string& op, const nlohmann::json& value = nullptr) const {
        return control(idp_, op, value);
    }
    nlohmann::json platform_control(const std::string& op, const nlohmann::json& value = nullptr) const {
        return control(platform_, op, value);
    }
    void reset() const {
        idp_control("reset");
        platform_control("reset");
        platform_control("saml_mode", {{"mode", "cookie"}});
    }
    // Requests the identity provider got, in order (control requests excluded).
    nlohmann::json idp_log() const { return idp_control("log"); }
    nlohmann::json platform_log() const { return platform_control("log"); }

private:
    static constexpr const char* kVariables[] = {"VORNA_CA_BUNDLE", "VORNA_IDP_ORIGIN", "VORNA_BASE_URL",
                                                 "PYTHONPATH"};

    // Starts `python -m module` serving on host; its ready line as JSON.
    nlohmann::json spawn(const std::string& module, const std::string& host, const std::string& sub) {
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, in[0], 0);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        std::string dir = (folder_ / sub).string(), ca_dir = folder_.string();
        std::vector<std::string> args = {VORNA_PYTHON, "-m",     module,       "--dir", dir,
                                         "--ca-dir",   ca_dir,   "--host",     host,    "--exit-on-eof"};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        pid_t pid = -1;
        int rc = posix_spawn(&pid, VORNA_PYTHON, &fa, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
        ::close(in[0]);
        ::close(out[1]);
        if (rc != 0) throw std::runtime_error("cannot start " + module);
        children_.emplace_back(pid, in[1]);
        std::string line;
        char c;
        while (::read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
        ::close(out[0]);
        auto info = nlohmann::json::parse(line, nullptr, false);
        if (!info.is_object()) throw std::runtime_error(module + " did not start: " + line);
        return info;
    }
    static int& counter() {
        static int n = 0;
        return n;
    }
    std::filesystem::path folder_;
    std::vector<std::pair<pid_t, int>> children_;  // process and its standard input
    std::string idp_, platform_, ca_;
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace vorna::testing
