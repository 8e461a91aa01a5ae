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
        int in[2], out[2];
        if (::pipe(in) != 0 || ::pipe(out) != 0) throw std::runtime_error("pipe");
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, in[0], 0);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        posix_spawn_file_actions_addclose(&fa, in[1]);
        posix_spawn_file_actions_addclose(&fa, out[0]);
        std::string script = std::string(VORNA_SOURCE_DIR) + "/tests/standins/idp.py";
        std::string dir = folder_.string();
        std::vector<char*> argv = {const_cast<char*>(VORNA_PYTHON), script.data(), dir.data(), nullptr};
        if (posix_spawn(&pid_, VORNA_PYTHON, &fa, nullptr, argv.data(), environ) != 0) {
            throw std::runtime_error("cannot start the identity-provider stand-in");
        }
        posix_spawn_file_actions_destroy(&fa);
        ::close(in[0]);
        ::close(out[1]);
        stdin_ = in[1];
        ::fcntl(stdin_, F_SETFD, FD_CLOEXEC);
        std::string line;
        char c;
        while (::read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
        ::close(out[0]);
        auto info = nlohmann::json::parse(line, nullptr, false);
        if (!info.is_object()) throw std::runtime_error("identity-provider stand-in did not start: " + line);
        idp_ = info["idp"].get<std::string>();
        platform_ = info["platform"].get<std::string>();
        ca_ = info["ca"].get<std::string>();
        for (const char* name : kVariables) {
            const char* v = std::getenv(name);
            saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
        }
        ::setenv("VORNA_CA_BUNDLE", ca_.c_str(), 1);
        ::setenv("VORNA_IDP_ORIGIN", idp_.c_str(), 1);
        ::setenv("VORNA_BASE_URL", platform_.c_str(), 1);
        settings::reload();
    }

    ~IdpStandin() {
        ::close(stdin_);
        int status = 0;
        ::waitpid(pid_, &status, 0);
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
    static constexpr const char* kVariables[] = {"VORNA_CA_BUNDLE", "VORNA_IDP_ORIGIN", "VORNA_BASE_URL"};
    static int& counter() {
        static int n = 0;
        return n;
    }
    std::filesystem::path folder_;
    pid_t pid_ = -1;
    int stdin_ = -1;
    std::string idp_, platform_, ca_;
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace vorna::testing
