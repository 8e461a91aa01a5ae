// `vorna hardware`: its texts and arguments. The body is not part of this build yet.
#include "cli/grammar/records.hpp"

namespace vorna::cli {

using namespace grammar;

std::string HardwareArgs::about() { return "Show a desktop's vCPU and memory, or change them on a stopped desktop"; }
std::string HardwareArgs::long_about() {
    return long_text(about(),
                     "`create` takes no hardware flags, so a desktop is born with whatever its template specifies and "
                     "there is otherwise no way to grow one.");
}

Command HardwareArgs::augment_args(Command cmd) {
    return std::move(
        cmd.arg(name_arg())
            .arg(Arg::option("vcpus", ValueKind::Integer).short_('c').long_("vcpus").help_text("Virtual CPUs"))
            .arg(Arg::option("memory_gb", ValueKind::Real).short_('m').long_("memory-gb").help_text("RAM in GB"))
            .arg(Arg::option("gpu").long_("gpu").help_text(
                "A vGPU profile the account may use (`2Q`, `4Q`, or its full id), or `none` to take it off. A GPU "
                "desktop then needs a booking to start")));
}

std::expected<HardwareArgs, UsageError> HardwareArgs::from_arg_matches(Matches& m) {
    HardwareArgs a;
    VORNA_TAKE(a.name, text(m, "name"));
    a.vcpus = take_optional<std::int64_t>(m, "vcpus");
    a.memory_gb = take_optional<double>(m, "memory_gb");
    a.gpu = opt_text(m, "gpu");
    return a;
}

}  // namespace vorna::cli
