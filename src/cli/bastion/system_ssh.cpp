// Whether the system ssh is there for what needs it.
#include <fmt/format.h>

#include "cli/bastion/bastion.hpp"
#include "util/process.hpp"

namespace vorna::cli::bastion {

Status need_system_ssh(std::string_view what) {
    if (util::find_program("ssh")) return {};
    return fail(Error::other(fmt::format(
        "{} needs the system `ssh` on PATH \u2014 the embedded client only opens interactive shells", what)));
}

}  // namespace vorna::cli::bastion
