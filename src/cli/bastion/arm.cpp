// Arming a desktop's bastion with the user's key.
#include <fmt/format.h>

#include "cli/bastion/bastion.hpp"
#include "cli/ui/ui.hpp"

namespace vorna::cli::bastion {

Result<BastionTarget> arm(session::CliSession& s, const Desktop& desktop, const std::filesystem::path& key) {
    // Read before the spinner and the first call, so a missing or malformed ".pub" ends here with
    // nothing sent.
    auto public_key = read_public_key(key);
    if (!public_key) return fail(std::move(public_key.error()));
    ui::Spinner spinner(fmt::format("Arming the SSH bastion for {}...", desktop.name));
    auto target =
        s.call(&spinner, [&](const vornavdi::ApiClient& c) { return c.add_ssh_key(desktop.id, *public_key); });
    if (!target) {
        spinner.finish();
        return fail(std::move(target.error()));
    }
    // The entry that add_ssh_key returned decides whether a second call is needed. Its port and
    // key list are sent back, so switching SSH on keeps the key just listed.
    if (!target->ssh.enabled) {
        auto enabled = s.call(&spinner, [&](const vornavdi::ApiClient& c) {
            return c.set_bastion(desktop.id, true, target->ssh.port, std::optional(target->ssh.authorized_keys), false);
        });
        if (!enabled) {
            spinner.finish();
            return fail(std::move(enabled.error()));
        }
        // The caller gets the entry as it stands after SSH was switched on.
        target = std::move(enabled);
    }
    ui::succeed(spinner, "Bastion armed");
    return std::move(*target);
}

}  // namespace vorna::cli::bastion
