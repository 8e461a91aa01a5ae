// A PATH of stand-in system programs (tests/standins/bin) for one test: the
// programs asked for are linked into a fresh folder that becomes the whole PATH
// (other programs are run by their absolute path), every call they get is logged,
// and the environment is put back afterwards.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace vorna::testing {

class StubPath {
public:
    explicit StubPath(std::initializer_list<const char*> programs) {
        namespace fs = std::filesystem;
        char pattern[] = "/tmp/vorna-stubs-XXXXXX";
        root_ = ::mkdtemp(pattern);
        bin_ = root_ / "bin";
        fs::create_directory(bin_);
        log_ = root_ / "calls.jsonl";
        for (const char* p : programs) add(p);
        set("PATH", bin_.string());  // the stand-ins alone: no real package manager is ever reached
        set("STUB_LOG", log_.string());
    }
    ~StubPath() {
        for (auto& [name, value] : saved_) {
            if (value) {
                ::setenv(name.c_str(), value->c_str(), 1);
            } else {
                ::unsetenv(name.c_str());
            }
        }
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }
    StubPath(const StubPath&) = delete;
    StubPath& operator=(const StubPath&) = delete;

    // Links the stand-in of that name into the PATH folder.
    void add(const std::string& program) {
        std::filesystem::create_symlink(std::filesystem::path(VORNA_SOURCE_DIR) / "tests/standins/bin" / program,
                                        bin_ / program);
    }
    void remove(const std::string& program) { std::filesystem::remove(bin_ / program); }

    // Sets a variable for the test's length (the first value is put back afterwards).
    void set(const std::string& name, const std::string& value) {
        if (!saved_.contains(name)) {
            const char* old = std::getenv(name.c_str());
            saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
        }
        ::setenv(name.c_str(), value.c_str(), 1);
    }

    const std::filesystem::path& bin() const { return bin_; }
    const std::filesystem::path& root() const { return root_; }

    // The logged calls, in order.
    std::vector<nlohmann::json> calls() const {
        std::vector<nlohmann::json> out;
        std::ifstream in(log_);
        for (std::string line; std::getline(in, line);) out.push_back(nlohmann::json::parse(line));
        return out;
    }
    // Each call as its program and arguments joined by blanks.
    std::vector<std::string> lines() const {
        std::vector<std::string> out;
        for (const auto& c : calls()) {
            std::string line = c["prog"];
            for (const auto& a : c["args"]) line += " " + a.get<std::string>();
            out.push_back(line);
        }
        return out;
    }

private:
    std::filesystem::path root_, bin_, log_;
    std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace vorna::testing
