// `vorna hardware`: a desktop's vCPUs, memory and vGPU profile, shown, or changed
// while the desktop is stopped (the platform reads them at boot).
#include <cmath>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "cli/desktop/desktop.hpp"
#include "cli/grammar/options.hpp"
#include "cli/resolve/resolve.hpp"
#include "util/unicode.hpp"
#include "vornavdi/sorting.hpp"

namespace vorna::cli::desktop {

namespace {

// The member `name` of an object, or nullptr.
const Json* member(const Json& object, const char* name) {
    // The pointer leads into the object passed in, so it is good only while that object lives
    // unchanged. Testing the type first lets callers chain lookups through JSON of unknown shape.
    if (!object.is_object()) return nullptr;
    auto it = object.find(name);
    return it == object.end() ? nullptr : &*it;
}

// "/reservables/vgpus" of a JSON object, or nullptr.
const Json* vgpus_of(const Json& object) {
    // The same path serves two documents: the account's allowed hardware, where the list holds
    // objects, and a desktop's information, where it holds profile ids as text. Callers check the
    // element type themselves.
    const Json* reservables = member(object, "reservables");
    return reservables ? member(*reservables, "vgpus") : nullptr;
}

// The text in double quotes with its quotes, backslashes and control characters
// escaped, as a request is shown back to the user.
std::string escaped_quote(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\0': out += "\\0"; break;
            default:
                // The cast matters where char is signed: bytes of 0x80 and above would be
                // negative, pass as less than 0x20 and be escaped, breaking up UTF-8 text. With it
                // they are copied unchanged.
                if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
                    out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(c));
                } else {
                    out += c;
                }
        }
    }
    out += '"';
    return out;
}

// CPU and memory values the platform could not take are refused before any call.
Status check_values(const HardwareArgs& args) {
    if (args.vcpus && *args.vcpus <= 0) {
        return fail(Error::other(fmt::format("--vcpus must be a whole number greater than 0 (got {})", *args.vcpus)));
    }
    // The finiteness test is needed besides the comparison, since infinity is greater than 0 and
    // would pass. NaN fails both. The negated form refuses whatever isn't plainly valid.
    if (args.memory_gb && !(std::isfinite(*args.memory_gb) && *args.memory_gb > 0)) {
        return fail(Error::other(
            fmt::format("--memory-gb must be a finite number of GB greater than 0 (got {})", *args.memory_gb)));
    }
    return {};
}

ui::Style dim() {
    ui::Style s;
    s.attributes = ui::Dim;
    return s;
}

}  // namespace

// Only the id is required. An entry without a text name is kept with an empty one, because
// matching goes by the id and the name serves only the list of offers.
std::optional<VgpuProfile> vgpu_profile_entry(const Json& value) {
    const Json* id = member(value, "id");
    if (id == nullptr || !id->is_string()) return std::nullopt;
    const Json* name = member(value, "name");
    return VgpuProfile{id->get<std::string>(), name && name->is_string() ? name->get<std::string>() : std::string()};
}

// The request is trimmed and lower-cased, then compared with each whole id and with the part after
// its last dash. The first match in list order wins, so when two ids share an ending, only the
// full id can pick the later one.
Result<std::optional<std::string>> match_vgpu_profile(const std::vector<VgpuProfile>& profiles,
                                                      std::string_view requested) {
    const std::string wanted = vornavdi::lower_key(util::trim_unicode_space(requested));
    // Tested before the empty list, so that a vGPU can be taken off even when the account may use
    // no profile.
    if (wanted == "none") return std::optional<std::string>();
    if (profiles.empty()) {
        return fail(Error::other("this account may not use any GPU profile (ask for one through Ivra)"));
    }
    for (const auto& [id, name] : profiles) {
        const std::string lower_id = vornavdi::lower_key(id);
        // For "a16-2q" the tail is "2q", so both "2Q" and "A16-2Q" find it. An id without a dash
        // is its own tail.
        const auto dash = lower_id.rfind('-');
        const std::string tail = dash == std::string::npos ? lower_id : lower_id.substr(dash + 1);
        // The id is returned in the platform's own spelling, not in the lower-cased form used for
        // comparing.
        if (lower_id == wanted || tail == wanted) return std::optional<std::string>(id);
    }
    std::vector<std::string> offered;
    for (const auto& [id, name] : profiles) offered.push_back(ui::one_line(fmt::format("{} ({})", id, name)));
    return fail(Error::other(fmt::format("no GPU profile {} for this account; it may use: {}",
                                         escaped_quote(requested), fmt::join(offered, ", "))));
}

// The list is fetched even when the request is "none". A reply without a vGPU array leaves the
// profiles empty, which match_vgpu_profile reports as an account with no GPU profile.
Result<std::optional<std::string>> allowed_vgpu_profiles(session::CliSession& s, std::string_view requested) {
    auto allowed = s.call(nullptr, [&](const vornavdi::ApiClient& c) { return c.get_allowed_hardware(); });
    if (!allowed) return fail(std::move(allowed.error()));
    std::vector<VgpuProfile> profiles;
    if (const Json* list = vgpus_of(*allowed); list && list->is_array()) {
        for (const Json& item : *list) {
            if (auto entry = vgpu_profile_entry(item)) profiles.push_back(std::move(*entry));
        }
    }
    return match_vgpu_profile(profiles, requested);
}

// Leaves out a member that wasn't given, so the request names only what should change: 4 vCPUs and
// no memory make {"hardware": {"vcpus": 4}}.
Json hardware_update_body(std::optional<std::int64_t> vcpus, std::optional<double> memory_gb) {
    Json hardware = Json::object();
    if (vcpus) hardware["vcpus"] = *vcpus;
    // JSON has no infinity or NaN, so such a value is written as null. The hardware command never
    // gets this far with one, as check_values refuses it first.
    if (memory_gb) hardware["memory"] = std::isfinite(*memory_gb) ? Json(*memory_gb) : Json(nullptr);
    Json body = Json::object();
    body["hardware"] = std::move(hardware);
    return body;
}

// Returns a copy, so the result outlives the information it was taken from, and a missing section
// later shows as "None" values instead of failing.
Json hardware_section(const Json& info) {
    const Json* hw = member(info, "hardware");
    return hw && hw->is_object() ? *hw : Json::object();
}

std::string json_display(const Json* value) {
    if (value == nullptr || value->is_null()) return "None";
    if (value->is_string()) return value->get<std::string>();
    if (value->is_boolean()) return value->get<bool>() ? "True" : "False";
    // Invalid UTF-8 is replaced while writing; the default handler would throw, and a summary line
    // isn't worth ending the command for.
    return value->dump(-1, ' ', false, Json::error_handler_t::replace);
}

// The label is padded to eight columns so that the "was" and "now" lines stand under each other. A
// missing value reads "None".
std::string hardware_summary(const Json& hardware, std::string_view label) {
    return ui::one_line(fmt::format("  {:<8} {} vCPU, {} GB", label, json_display(member(hardware, "vcpus")),
                                    json_display(member(hardware, "memory"))));
}

// Shows the first profile of the list only. A missing or empty list, or a first element that isn't
// text, reads as "none".
std::string current_vgpu(const Json& info, std::string_view label) {
    const Json* list = vgpus_of(info);
    std::string profile = "none";
    if (list && list->is_array() && !list->empty() && list->front().is_string()) profile = list->front().get<std::string>();
    return ui::one_line(fmt::format("  {:<8} vGPU {}", label, profile));
}

// Without a change asked for, this only reads and shows. Otherwise every refusal, for bad values,
// a desktop that isn't Stopped or an unknown profile, comes before the first write.
CommandResult hardware(const HardwareArgs& args) {
    if (auto ok = check_values(args); !ok) return ok.error();
    auto s = session::bootstrap();
    if (!s) return s.error();
    auto d = resolve::desktop_with_spinner(*s, args.name);
    if (!d) return d.error();

    ui::Spinner reading(fmt::format("Reading {} hardware...", d->name));
    auto info = s->call(&reading, [&](const vornavdi::ApiClient& c) { return c.get_domain_info(d->id); });
    if (!info) {
        reading.finish();
        return info.error();
    }
    ui::succeed(reading, fmt::format("Read {}", d->name));
    // Kept from before the update for the "was" line printed at the end.
    const Json before = hardware_section(*info);

    const bool cpu_or_memory = args.vcpus.has_value() || args.memory_gb.has_value();
    if (!cpu_or_memory && !args.gpu) {
        ui::print_line(fmt::format("{} ({})", ui::one_line(d->name), ui::one_line(d->state)));
        ui::print_line(hardware_summary(before, "current"));
        ui::print_line(current_vgpu(*info, "current"));
        return Done{};
    }
    // Stands after the display branch, so the hardware of a running desktop can still be looked
    // at.
    if (d->state != "Stopped") {
        ui::eprint_line(fmt::format("'{}' is {}, not Stopped \u2014 hardware is read at boot, so the change would not "
                                    "take effect. Run `vorna stop {}` first.",
                                    ui::one_line(d->name), ui::one_line(d->state), ui::one_line(d->name)),
                        ui::Style::yellow());
        return Exit{1};
    }
    std::optional<std::optional<std::string>> vgpu;  // outer: asked for; inner: nothing = take it off
    if (args.gpu) {
        // Matched before anything is written, so a mistyped profile can't leave a request for CPU
        // and profile half done.
        auto matched = allowed_vgpu_profiles(*s, *args.gpu);
        if (!matched) return matched.error();
        vgpu = *matched;
    }

    ui::Spinner updating(fmt::format("Updating {} hardware...", d->name));
    // CPU and memory go in one request and the vGPU in another, in this order. If the second
    // fails, the first has already taken effect and isn't reversed.
    if (cpu_or_memory) {
        auto set = s->call(&updating, [&](const vornavdi::ApiClient& c) {
            return c.update_desktop_config(d->id, hardware_update_body(args.vcpus, args.memory_gb));
        });
        if (!set) {
            ui::fail(updating, fmt::format("Failed to update {}", d->name));
            ui::eprint_line(fmt::format("Failed to set hardware: {}", set.error().fmt()));
            return Exit{1};
        }
    }
    if (vgpu) {
        std::optional<std::vector<std::string>> list;
        // With "--gpu none" the list stays an empty optional, which asks for removal; with "--gpu
        // 2Q" it holds the one matched id. Without --gpu this block isn't entered and the vGPU is
        // left alone.
        if (*vgpu) list = std::vector<std::string>{**vgpu};
        auto set =
            s->call(&updating, [&](const vornavdi::ApiClient& c) { return c.update_desktop_reservables(d->id, list); });
        if (!set) {
            ui::fail(updating, fmt::format("Failed to update {}", d->name));
            ui::eprint_line(fmt::format("Failed to set the vGPU: {}", set.error().fmt()));
            return Exit{1};
        }
    }
    ui::succeed(updating, fmt::format("Updated {}", d->name));

    // Read back from the platform, so the "now" lines show what it stored, not what was typed.
    auto after = s->call(nullptr, [&](const vornavdi::ApiClient& c) { return c.get_domain_info(d->id); });
    if (!after) return after.error();
    ui::print_line(ui::one_line(d->name));
    ui::print_line(hardware_summary(before, "was"));
    ui::print_line(hardware_summary(hardware_section(*after), "now"));
    if (args.gpu) {
        ui::print_line(current_vgpu(*info, "was"));
        ui::print_line(current_vgpu(*after, "now"));
    }
    // The memory quota concerns CPU and memory changes, so a change of the vGPU alone prints no
    // such note.
    if (cpu_or_memory) {
        ui::print_line("\nStarting it may now answer 428 'memory quota exceeded' \u2014 the quota covers every running "
                       "desktop at once, so stop the others first (`vorna list`).",
                       dim());
    }
    return Done{};
}

}  // namespace vorna::cli::desktop

namespace vorna::cli {

using namespace grammar;

std::string HardwareArgs::about() { return "Show a desktop's vCPU and memory, or change them on a stopped desktop"; }
std::string HardwareArgs::long_about() {
    return long_text(about(),
                     "`create` takes no hardware flags, so a desktop is born with whatever its template specifies and "
                     "there is otherwise no way to grow one.");
}

// The three values are optional fields without defaults, because hardware() must tell "not given"
// from a value: with none of them given it shows the current hardware and changes nothing.
Options<HardwareArgs> HardwareArgs::options() {
    return {
        name_arg(&HardwareArgs::name),
        option(&HardwareArgs::vcpus, 'c', "vcpus").help("Virtual CPUs"),
        option(&HardwareArgs::memory_gb, 'm', "memory-gb").help("RAM in GB"),
        option(&HardwareArgs::gpu, "gpu")
            .help("A vGPU profile the account may use (`2Q`, `4Q`, or its full id), or `none` to take it off. A GPU "
                  "desktop then needs a booking to start"),
    };
}

CommandResult HardwareArgs::run() const { return desktop::hardware(*this); }

}  // namespace vorna::cli
