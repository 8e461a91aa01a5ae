// The WireGuard configuration check against a model of the reader of the tool that
// runs the configuration as root, wg-quick (a bash script):
//
//   while read -r line || [[ -n $line ]]; do      # LC_ALL=C, nocasematch on
//       stripped="${line%%\#*}"
//       key="${stripped%%=*}"      trimmed of [[:space:]]
//       value="${stripped#*=}"     trimmed of [[:space:]]
//       [[ $key == "["* ]] && interface_section=0
//       [[ $key == "[Interface]" ]] && interface_section=1
//       in the section: PreUp, PreDown, PostUp, PostDown add a hook; SaveConfig true
//       has the file rewritten as root when the tunnel goes down
//
// `read -r` drops NUL bytes, ends a line at a line feed only, keeps backslashes and
// trims blanks and tabs (the default IFS) at both ends; a last line without a line
// feed is read when it is not empty. Whenever the model would run a hook, the check
// must refuse the text; and a text with a NUL byte is never accepted.
#include <string>
#include <string_view>

#include "fuzz.hpp"
#include "vpn/vpn.hpp"

namespace {

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool same_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

std::string_view trim(std::string_view s, std::string_view set) {
    while (!s.empty() && set.find(s.front()) != std::string_view::npos) s.remove_prefix(1);
    while (!s.empty() && set.find(s.back()) != std::string_view::npos) s.remove_suffix(1);
    return s;
}

constexpr std::string_view kIfs = " \t\n";
constexpr std::string_view kSpaceClass = " \t\n\v\f\r";  // [[:space:]] in the C locale

struct Model {
    bool interface_section = false;
    bool runs_hook = false;

    void parse(std::string_view line) {
        const std::string_view stripped = line.substr(0, line.find('#'));
        const auto eq = stripped.find('=');
        const std::string_view key = trim(stripped.substr(0, eq), kSpaceClass);
        const std::string_view value = trim(eq == std::string_view::npos ? stripped : stripped.substr(eq + 1),
                                            kSpaceClass);
        if (key.starts_with('[')) interface_section = false;
        if (same_ignoring_case(key, "[Interface]")) interface_section = true;
        if (!interface_section) return;
        for (std::string_view hook : {"PreUp", "PreDown", "PostUp", "PostDown"}) {
            if (same_ignoring_case(key, hook)) runs_hook = true;
        }
        if (same_ignoring_case(key, "SaveConfig") && same_ignoring_case(value, "true")) runs_hook = true;
    }
};

// Whether wg-quick, reading this file, would run a command of the file's as root.
bool wg_quick_runs_hook(std::string_view file) {
    Model model;
    std::string line;
    for (char c : file) {
        if (c == '\0') continue;  // read drops it
        if (c == '\n') {
            model.parse(trim(line, kIfs));
            line.clear();
        } else {
            line += c;
        }
    }
    const std::string_view last = trim(line, kIfs);
    if (!last.empty()) model.parse(last);
    return model.runs_hook;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = vorna::fuzz::as_text(data, size);
    const bool accepted = vorna::vpn::check_config(text).has_value();
    if (wg_quick_runs_hook(text)) FUZZ_CHECK(!accepted);
    if (text.find('\0') != std::string_view::npos) FUZZ_CHECK(!accepted);
    return 0;
}
