// Telling the user that ssh refused the bastion because its host key changed.
#include <fmt/format.h>

#include "cli/bastion/bastion.hpp"

namespace vorna::cli::bastion {

void report_host_key_change(ui::Spinner* spinner, std::string_view desktop_name,
                            const remote::HostKeyChange& change) {
    const std::string headline = fmt::format("{}: the host key of the bastion {} has changed; ssh refused to connect",
                                             desktop_name, change.host);
    if (spinner != nullptr) {
        ui::fail(*spinner, headline);
    } else {
        ui::fail(headline);
    }
    ui::eprint_line(remote::host_key_advice(change));
}

}  // namespace vorna::cli::bastion
