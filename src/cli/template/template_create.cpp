// `vorna template create`: its texts and arguments. The body is not part of this build yet.
#include "cli/grammar/records.hpp"

namespace vorna::cli {

using namespace grammar;

std::string TemplateCreateArgs::about() { return "Create a new template by downloading and booting a Fedora ISO"; }
std::string TemplateCreateArgs::long_about() { return {}; }

Command TemplateCreateArgs::augment_args(Command cmd) {
    return std::move(
        cmd.arg(Arg::option("seed_url")
                    .long_("seed-url")
                    .value("URL")
                    .help_text(
                        "HTTPS URL of a cloud-init / kickstart seed ISO (CIDATA or OEMDRV) to attach alongside the "
                        "installer for an unattended install"))
            .arg(Arg::flag("promote_on_done")
                     .long_("promote-on-done")
                     .help_text("After the cleanup, wait for the desktop to stop and promote it to a template of the "
                                "same name — "
                                "one command, a finished template")));
}

std::expected<TemplateCreateArgs, UsageError> TemplateCreateArgs::from_arg_matches(Matches& m) {
    TemplateCreateArgs a;
    a.seed_url = opt_text(m, "seed_url");
    VORNA_TAKE(a.promote_on_done, flag(m, "promote_on_done"));
    return a;
}

}  // namespace vorna::cli
