// Shared by the harnesses: a check that aborts (so the fuzzer and the replay both
// report it with the input that broke it), and a reader that splits one input into
// the several texts a harness feeds its parser.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#define FUZZ_CHECK(cond)                                                                  \
    do {                                                                                  \
        if (!(cond)) {                                                                    \
            std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
            std::abort();                                                                 \
        }                                                                                 \
    } while (0)

namespace vorna::fuzz {

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

// Reads an input piece by piece: lines first (a header the corpus files can be
// written by hand with), then the rest whole.
class Input {
public:
    explicit Input(std::string_view text) : rest_(text) {}
    Input(const std::uint8_t* data, std::size_t size) : rest_(as_text(data, size)) {}

    // The text up to the next line feed (taken away with it), or all that is left.
    std::string_view line() {
        const auto end = rest_.find('\n');
        std::string_view out = rest_.substr(0, end);
        rest_ = end == std::string_view::npos ? std::string_view{} : rest_.substr(end + 1);
        return out;
    }
    // The first byte (0 when none is left).
    std::uint8_t byte() {
        if (rest_.empty()) return 0;
        const auto b = static_cast<std::uint8_t>(rest_.front());
        rest_.remove_prefix(1);
        return b;
    }
    std::string_view rest() const { return rest_; }
    bool empty() const { return rest_.empty(); }

private:
    std::string_view rest_;
};

// A folder of its own for a harness that touches files (made once, removed when
// the process ends), with HOME pointing at it so that nothing reaches the real one.
inline const std::filesystem::path& private_home(const char* harness) {
    static const std::filesystem::path root = [harness] {
        std::string pattern =
            (std::filesystem::temp_directory_path() / (std::string("vorna-fuzz-") + harness + "-XXXXXX")).string();
        if (::mkdtemp(pattern.data()) == nullptr) std::abort();
        std::atexit([] {
            std::error_code ec;
            std::filesystem::remove_all(private_home(""), ec);
        });
        ::setenv("HOME", pattern.c_str(), 1);
        return std::filesystem::path(pattern);
    }();
    return root;
}

}  // namespace vorna::fuzz
