// `vorna build`: its texts and arguments. The body is not part of this build yet.
#include "cli/grammar/records.hpp"

namespace vorna::cli {

using namespace grammar;

std::string BuildArgs::about() { return "Build a template from a YAML profile: install, configure, promote"; }
std::string BuildArgs::long_about() {
    return long_text(about(),
                     "    vorna build ubuntu.yaml\n\n"
                     "Downloads the newest matching ISO, creates a desktop from it, and opens a\n"
                     "viewer so you can run the OS installer — the one step that cannot be\n"
                     "automated. The moment you shut the machine down, the CLI takes over again:\n"
                     "it detaches the ISO, applies the profile over the SSH bastion, and promotes\n"
                     "the result to a reusable template.");
}

const std::string& BuildArgs::default_install_timeout() {
    static const std::string text = real_text(3600);
    return text;
}

Command BuildArgs::augment_args(Command cmd) {
    return std::move(
        cmd.arg(Arg::positional_arg("profile_path", ValueKind::Path)
                    .value("PROFILE")
                    .required_arg()
                    .help_text("Build profile YAML (see docs/build-profiles.md)"))
            .arg(identity_arg().help_text("SSH private key to authorise on the bastion"))
            .arg(Arg::flag("keep_media")
                     .long_("keep-media")
                     .help_text("Keep the installer ISO in the media library when done"))
            .arg(Arg::flag("promote_flag")
                     .long_("promote")
                     .overrides_with("no_promote")
                     .help_text("Promote when finished. [default: promote]"))
            .arg(Arg::flag("no_promote")
                     .long_("no-promote")
                     .overrides_with("promote_flag")
                     .help_text("Stop before promoting"))
            .arg(Arg::flag("viewer_flag")
                     .long_("viewer")
                     .overrides_with("no_viewer")
                     .help_text("Open virt-viewer for the install step. [default: viewer]"))
            .arg(Arg::flag("no_viewer")
                     .long_("no-viewer")
                     .overrides_with("viewer_flag")
                     .help_text("Don't open virt-viewer"))
            .arg(Arg::option("from_desktop")
                     .long_("from-desktop")
                     .value("NAME")
                     .help_text("Continue with a desktop whose OS is already installed, skipping the install step"))
            .arg(Arg::option("login_user")
                     .long_("login-user")
                     .help_text("Account that exists in the guest now (default: the profile's)"))
            .arg(Arg::option("login_password")
                     .long_("login-password")
                     .help_text("Its password (default: the profile's)"))
            .arg(Arg::flag("dry_run").long_("dry-run").help_text(
                "Resolve the ISO and print the plan, then stop. No API calls"))
            .arg(seconds_arg("install_timeout", "install-timeout")
                     .default_text(default_install_timeout())
                     .help_text("Seconds to allow for the install")));
}

std::expected<BuildArgs, UsageError> BuildArgs::from_arg_matches(Matches& m) {
    BuildArgs a;
    VORNA_TAKE(a.profile_path, path(m, "profile_path"));
    a.identity = opt_path(m, "identity");
    VORNA_TAKE(a.keep_media, flag(m, "keep_media"));
    VORNA_TAKE(a.promote_flag, flag(m, "promote_flag"));
    VORNA_TAKE(a.no_promote, flag(m, "no_promote"));
    VORNA_TAKE(a.viewer_flag, flag(m, "viewer_flag"));
    VORNA_TAKE(a.no_viewer, flag(m, "no_viewer"));
    a.from_desktop = opt_text(m, "from_desktop");
    a.login_user = opt_text(m, "login_user");
    a.login_password = opt_text(m, "login_password");
    VORNA_TAKE(a.dry_run, flag(m, "dry_run"));
    VORNA_TAKE(a.install_timeout, real(m, "install_timeout"));
    return a;
}

}  // namespace vorna::cli
