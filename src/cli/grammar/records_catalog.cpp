// Arguments of build, import, template, media, vpn and api-key.
#include "cli/grammar/records.hpp"

namespace vorna::cli {

using namespace grammar;


// Adds the build options to the command passed in and hands that command back. The first string of
// an entry is its id, which from_arg_matches has to repeat exactly, while long_ sets what the user
// types: the id install_timeout is typed as --install-timeout. Renaming an id means editing both
// methods; renaming a long option touches this one alone.
Command BuildArgs::augment_args(Command cmd) {
    // The builder calls change cmd in place, so std::move is what lets the finished parameter be
    // moved into the return value rather than copied. The on/off pairs name each other in
    // overrides_with by id, not by long spelling. Their "[default: ...]" wording is help text
    // alone; no default is set on the flags themselves.
    return std::move(
        cmd.arg(Arg::positional_arg("profile_path", ValueKind::Path)
                    .value("PROFILE")
                    .required_arg()
                    .help_text("Build profile YAML (see docs/build-profiles.md)"))
            .arg(identity_arg().help_text("SSH private key to authorise on the bastion"))
            .arg(Arg::flag("keep_media").long_("keep-media").help_text(
                "Keep the installer ISO in the media library when done"))
            .arg(Arg::flag("promote_flag")
                     .long_("promote")
                     .overrides_with("no_promote")
                     .help_text("Promote when finished. [default: promote]"))
            .arg(Arg::flag("no_promote").long_("no-promote").overrides_with("promote_flag").help_text(
                "Stop before promoting"))
            .arg(Arg::flag("viewer_flag")
                     .long_("viewer")
                     .overrides_with("no_viewer")
                     .help_text("Open virt-viewer for the install step. [default: viewer]"))
            .arg(Arg::flag("no_viewer").long_("no-viewer").overrides_with("viewer_flag").help_text(
                "Don't open virt-viewer"))
            .arg(Arg::option("from_desktop").long_("from-desktop").value("NAME").help_text(
                "Continue with a desktop whose OS is already installed, skipping the install step"))
            .arg(Arg::option("login_user").long_("login-user").help_text(
                "Account that exists in the guest now (default: the profile's)"))
            .arg(Arg::option("login_password").long_("login-password").help_text(
                "Its password (default: the profile's)"))
            .arg(Arg::flag("dry_run").long_("dry-run").help_text(
                "Resolve the ISO and print the plan, then stop. No API calls"))
            .arg(seconds_arg("install_timeout", "install-timeout")
                     .default_text(default_install_timeout())
                     .help_text("Seconds to allow for the install")));
}

// Turns the parse result into a typed record. VORNA_TAKE unwraps a std::expected into the field
// and passes a UsageError on to the caller, so the outcome is a filled record or an error, not
// something in between. Plain assignments are for options whose absence is a valid answer.
std::expected<BuildArgs, UsageError> BuildArgs::from_arg_matches(Matches& m) {
    BuildArgs a;
    VORNA_TAKE(a.profile_path, path(m, "profile_path"));
    a.identity = opt_path(m, "identity");
    VORNA_TAKE(a.keep_media, flag(m, "keep_media"));
    // Both halves of a pair are stored as they came and are not merged into one setting. With
    // neither flag typed both are false, so code using the record has to read that case as the
    // default named in the help: promote, and open the viewer.
    VORNA_TAKE(a.promote_flag, flag(m, "promote_flag"));
    VORNA_TAKE(a.no_promote, flag(m, "no_promote"));
    VORNA_TAKE(a.viewer_flag, flag(m, "viewer_flag"));
    VORNA_TAKE(a.no_viewer, flag(m, "no_viewer"));
    // An empty value means the option was not typed. No fallback is filled in here: the help names
    // the profile's account and password as defaults, and at this point only the path of the
    // profile is known.
    a.from_desktop = opt_text(m, "from_desktop");
    a.login_user = opt_text(m, "login_user");
    a.login_password = opt_text(m, "login_password");
    VORNA_TAKE(a.dry_run, flag(m, "dry_run"));
    // Unwrapped, unlike the optional reads above, because default_text supplies a number when the
    // option is left out. Dropping the default would call for an optional field, as ExecArgs has
    // for its timeout.
    VORNA_TAKE(a.install_timeout, real(m, "install_timeout"));
    return a;
}

// The kind declared here and the reader used below must agree: the sizes and vcpus are
// ValueKind::Integer and go through integer(), the seconds_arg timeout goes through real(). The
// two methods are tied by string ids, so the compiler does not notice when one side changes
// without the other.
Command ImportArgs::augment_args(Command cmd) {
    // user and password require each other, so `--user alice` without a password is refused and so
    // is the reverse. bus takes virtio or sata, and its default has to remain one of the listed
    // values if that list is edited.
    return std::move(
        cmd.arg(name_arg().help_text("Name of the new desktop"))
            .arg(Arg::option("image").long_("image").value("URL").required_arg().help_text(
                "https URL of the image: qcow2, vmdk, raw, an OVA (its first disk), or raw compressed as .xz/.gz"))
            .arg(Arg::option("disk_gb", ValueKind::Integer)
                     .long_("disk-gb")
                     .value("GB")
                     .default_text(default_disk_gb())
                     .help_text("Disk size; must hold the image's virtual size plus the download"))
            .arg(Arg::option("memory_gb", ValueKind::Integer)
                     .long_("memory-gb")
                     .value("GB")
                     .default_text(default_memory_gb()))
            .arg(Arg::option("vcpus", ValueKind::Integer).long_("vcpus").default_text(default_vcpus()))
            .arg(Arg::option("bus")
                     .long_("bus")
                     .one_of({"virtio", "sata"})
                     .default_text("virtio")
                     .help_text("Disk bus: virtio for cloud images, sata for VirtualBox/VMware exports"))
            .arg(Arg::option("user").long_("user").requires_arg("password").help_text(
                "The image's own account, which the bastion logs in with (`vorna up`)"))
            .arg(Arg::option("password").long_("password").requires_arg("user"))
            .arg(Arg::option("template").long_("template").value("NAME").help_text(
                "Promote the result to a template of this name"))
            .arg(seconds_arg("timeout", "timeout")
                     .default_text(default_timeout())
                     .help_text("How long the carrier may take, in seconds"))
            .arg(Arg::flag("keep_media").long_("keep-media").help_text(
                "Keep the carrier seed in the media library (it counts against the quota)")));
}

// name and image have no default and rest on required_arg in the grammar; bus and the four numbers
// rest on default_text. Both ways a value is there after a successful parse, which is why these
// fields are unwrapped and not kept as optionals.
std::expected<ImportArgs, UsageError> ImportArgs::from_arg_matches(Matches& m) {
    ImportArgs a;
    VORNA_TAKE(a.name, text(m, "name"));
    VORNA_TAKE(a.image, text(m, "image"));
    VORNA_TAKE(a.disk_gb, integer(m, "disk_gb"));
    VORNA_TAKE(a.memory_gb, integer(m, "memory_gb"));
    VORNA_TAKE(a.vcpus, integer(m, "vcpus"));
    VORNA_TAKE(a.bus, text(m, "bus"));
    // The grammar lets these two through as a pair, so after parsing both are set or both are
    // empty. That rule lives in the two requires_arg calls and is not checked again here.
    a.user = opt_text(m, "user");
    a.password = opt_text(m, "password");
    // The field has a trailing underscore because template is a C++ keyword. The id is a plain
    // string, so it can stay without one.
    a.template_ = opt_text(m, "template");
    VORNA_TAKE(a.timeout, real(m, "timeout"));
    VORNA_TAKE(a.keep_media, flag(m, "keep_media"));
    return a;
}

// ---- template ----------------------------------------------------------------------------

Command TemplateListArgs::augment_args(Command cmd) {
    // These options are used twice: on the list subcommand and, through TemplateArgs, on the
    // parent command itself. An option added here appears in both places, so its letters and long
    // name must be free in both.
    return std::move(cmd.arg(Arg::option("category").short_('c').long_("category"))
                         .arg(Arg::flag("hardware").short_('H').long_("hardware"))
                         .arg(Arg::option("filter_name").long_("filter")));
}

// TemplateArgs also calls this on the parent's own matches, whichever subcommand was chosen. It
// must therefore succeed when none of the options were typed; a mandatory value here would make
// `template create` and `template promote` fail too.
std::expected<TemplateListArgs, UsageError> TemplateListArgs::from_arg_matches(Matches& m) {
    TemplateListArgs a;
    a.category = opt_text(m, "category");
    VORNA_TAKE(a.hardware, flag(m, "hardware"));
    // The id differs from the spelling: the user types --filter, the lookup uses filter_name.
    a.filter_name = opt_text(m, "filter_name");
    return a;
}

Command TemplateCreateArgs::augment_args(Command cmd) {
    return std::move(
        cmd.arg(Arg::option("seed_url").long_("seed-url").value("URL").help_text(
                    "HTTPS URL of a cloud-init / kickstart seed ISO (CIDATA or OEMDRV) to attach alongside the "
                    "installer for an unattended install"))
            .arg(Arg::flag("promote_on_done").long_("promote-on-done").help_text(
                "After the cleanup, wait for the desktop to stop and promote it to a template of the same name — "
                "one command, a finished template")));
}

// An empty seed_url means that no seed ISO was asked for. The flag needs no such third state,
// since not typing it already means no.
std::expected<TemplateCreateArgs, UsageError> TemplateCreateArgs::from_arg_matches(Matches& m) {
    TemplateCreateArgs a;
    a.seed_url = opt_text(m, "seed_url");
    VORNA_TAKE(a.promote_on_done, flag(m, "promote_on_done"));
    return a;
}

Command TemplatePromoteArgs::augment_args(Command cmd) {
    // The source desktop has the id desktop_name because name belongs to the option for the new
    // template. Values are looked up by id, so two arguments of one command cannot share one.
    return std::move(
        cmd.arg(Arg::positional_arg("desktop_name").value("DESKTOP").required_arg().help_text("Source desktop"))
            .arg(Arg::option("name").short_('n').long_("name").help_text("Template name (≤50 chars)"))
            .arg(Arg::option("description").short_('d').long_("description"))
            .arg(Arg::flag("disabled").long_("disabled").help_text("Create it disabled")));
}

// Keeps the source apart from the result. desktop_name must be present, while an empty name or
// description tells the caller that the user left that choice open.
std::expected<TemplatePromoteArgs, UsageError> TemplatePromoteArgs::from_arg_matches(Matches& m) {
    TemplatePromoteArgs a;
    VORNA_TAKE(a.desktop_name, text(m, "desktop_name"));
    a.name = opt_text(m, "name");
    a.description = opt_text(m, "description");
    VORNA_TAKE(a.disabled, flag(m, "disabled"));
    return a;
}

// Builds a command that works with or without a subcommand. The three subcommands receive their
// own options, then the list options go on the parent as well, so `template --filter x` parses
// without the word list.
Command TemplateArgs::augment_args(Command cmd) {
    // The value of this chain can be dropped because subcommand() changes cmd itself, which the
    // return line still needs. The positions in TEMPLATE_COMMAND_NAMES matter: the same array goes
    // to read_optional_subcommand along with TemplateCommand, so reordering it here would put
    // these options and descriptions under other names.
    cmd.subcommand(TemplateListArgs::augment_args(Command(TEMPLATE_COMMAND_NAMES[0])).about("List available VornaVDI templates"))
        .subcommand(TemplateCreateArgs::augment_args(Command(TEMPLATE_COMMAND_NAMES[1]))
                        .about("Create a new template by downloading and booting a Fedora ISO"))
        .subcommand(TemplatePromoteArgs::augment_args(Command(TEMPLATE_COMMAND_NAMES[2]))
                        .about("Promote a stopped desktop into a reusable VornaVDI template"));
    // Gives cmd away, so nothing may use it after this line. The subcommands added above travel
    // with it and come back with the list options on top.
    return TemplateListArgs::augment_args(std::move(cmd));
}

std::expected<TemplateArgs, UsageError> TemplateArgs::from_arg_matches(Matches& m) {
    TemplateArgs a;
    // Having no subcommand is valid and leaves command empty. An error comes back only when
    // reading a subcommand that was given goes wrong.
    VORNA_TAKE(a.command, read_optional_subcommand<TemplateCommand>(m, TEMPLATE_COMMAND_NAMES));
    // Runs even when a subcommand was taken. It reads the options typed on the parent; those of an
    // explicit `template list` belong to the subcommand's record, so the caller should look at
    // command first and use list when that is empty.
    VORNA_TAKE(a.list, TemplateListArgs::from_arg_matches(m));
    return a;
}

// ---- media -------------------------------------------------------------------------------

Command MediaListArgs::augment_args(Command cmd) {
    // Serves both `media list` and bare `media`, in the same way as the template listing, so it
    // must stay free of required options.
    return std::move(cmd.arg(Arg::option("filter_name").long_("filter")));
}

std::expected<MediaListArgs, UsageError> MediaListArgs::from_arg_matches(Matches& m) {
    // The braces fill the record's first field by position, and no step here produces a
    // UsageError. A field declared ahead of filter_name would receive this text instead, so extend
    // the record at its end or switch to named assignments.
    return MediaListArgs{opt_text(m, "filter_name")};
}

Command MediaAddArgs::augment_args(Command cmd) {
    // no_wait is kept in its negative form: false, the result of not typing it, means that the
    // command waits for the download. The timeout has a default, so a limit is there for that case
    // without the user giving one.
    return std::move(
        cmd.arg(name_arg().help_text("Display name for the new media (4-50 chars)"))
            .arg(Arg::option("url").long_("url").required_arg().help_text("HTTPS URL of the ISO to download"))
            .arg(Arg::option("description").short_('d').long_("description"))
            .arg(Arg::flag("no_wait").long_("no-wait").help_text("Don't block on the download"))
            .arg(seconds_arg("timeout", "timeout").default_text(default_timeout()).help_text("Download timeout, seconds")));
}

// name and url depend on being mandatory in the grammar and timeout on its default. description is
// the one value that may be missing, and it is kept as empty rather than replaced by a made-up
// text.
std::expected<MediaAddArgs, UsageError> MediaAddArgs::from_arg_matches(Matches& m) {
    MediaAddArgs a;
    VORNA_TAKE(a.name, text(m, "name"));
    VORNA_TAKE(a.url, text(m, "url"));
    a.description = opt_text(m, "description");
    VORNA_TAKE(a.no_wait, flag(m, "no_wait"));
    VORNA_TAKE(a.timeout, real(m, "timeout"));
    return a;
}

Command MediaDeleteArgs::augment_args(Command cmd) {
    // The argument may be a name or an ID, and the record carries the text without saying which.
    // Telling them apart is left to the code that looks the media up.
    return std::move(cmd.arg(name_arg().help_text("Name or ID of the media to delete"))
                         .arg(Arg::flag("yes").short_('y').long_("yes").help_text("Skip the confirmation prompt")));
}

std::expected<MediaDeleteArgs, UsageError> MediaDeleteArgs::from_arg_matches(Matches& m) {
    MediaDeleteArgs a;
    VORNA_TAKE(a.name, text(m, "name"));
    VORNA_TAKE(a.yes, flag(m, "yes"));
    return a;
}

Command MediaArgs::augment_args(Command cmd) {
    // Same layout as the template command: cmd is changed in place, the index into
    // MEDIA_COMMAND_NAMES decides which name gets which options, and the list options join the
    // parent last. Keep the array in step with MediaCommand, since the reader gets both together.
    cmd.subcommand(MediaListArgs::augment_args(Command(MEDIA_COMMAND_NAMES[0])).about("List the media (ISO) library — both owned and shared"))
        .subcommand(MediaAddArgs::augment_args(Command(MEDIA_COMMAND_NAMES[1]))
                        .about("Register a new media by URL and wait for VornaVDI to download it"))
        .subcommand(MediaDeleteArgs::augment_args(Command(MEDIA_COMMAND_NAMES[2])).about("Delete a media from the library"));
    return MediaListArgs::augment_args(std::move(cmd));
}

std::expected<MediaArgs, UsageError> MediaArgs::from_arg_matches(Matches& m) {
    MediaArgs a;
    VORNA_TAKE(a.command, read_optional_subcommand<MediaCommand>(m, MEDIA_COMMAND_NAMES));
    // Filled from the parent's matches on each successful read, with or without a subcommand. With
    // `media --filter fedora` command is empty and list.filter_name holds fedora.
    VORNA_TAKE(a.list, MediaListArgs::from_arg_matches(m));
    return a;
}

// ---- vpn ---------------------------------------------------------------------------------

Command VpnConfigArgs::augment_args(Command cmd) {
    // The two options do not exclude each other in the grammar, so a record can hold both a path
    // and show. The help gives show the meaning of printing instead of writing, which the caller
    // has to apply.
    return std::move(
        cmd.arg(Arg::option("output", ValueKind::Path).short_('o').long_("output").help_text(
                    "Where to write it. Default: the vorna config dir"))
            .arg(Arg::flag("show").long_("show").help_text("Print it instead of writing a file")));
}

std::expected<VpnConfigArgs, UsageError> VpnConfigArgs::from_arg_matches(Matches& m) {
    VpnConfigArgs a;
    a.output = opt_path(m, "output");
    VORNA_TAKE(a.show, flag(m, "show"));
    return a;
}

namespace {
// Shared by `vpn up` and `vpn down`, which keeps the id and wording the same for both readers.
// Commands that describe their dry run differently, such as build and ssh, declare their own flag.
Arg dry_run_command_arg() { return Arg::flag("dry_run").long_("dry-run").help_text("Print the command, don't run it"); }
}  // namespace

Command VpnUpArgs::augment_args(Command cmd) {
    // Two on/off pairs, wired like the promote pair of build: each half names its opposite by id.
    // When an id is renamed, the overrides_with of its partner has to follow, as does the reader
    // below.
    return std::move(
        cmd.arg(Arg::flag("refresh_flag")
                    .long_("refresh")
                    .overrides_with("no_refresh")
                    .help_text("Re-download the config before connecting. [default: refresh]"))
            .arg(Arg::flag("no_refresh").long_("no-refresh").overrides_with("refresh_flag").help_text(
                "Use the config already on disk"))
            .arg(Arg::flag("install_flag")
                     .long_("install")
                     .overrides_with("no_install")
                     .help_text("Offer to install wireguard-tools if missing. [default: install]"))
            .arg(Arg::flag("no_install").long_("no-install").overrides_with("install_flag").help_text(
                "Don't offer to install wireguard-tools"))
            .arg(dry_run_command_arg()));
}

std::expected<VpnUpArgs, UsageError> VpnUpArgs::from_arg_matches(Matches& m) {
    VpnUpArgs a;
    // All four halves are stored unmerged. If the user types none of them, the record holds four
    // false values, which the help defines as: refresh the config and offer the install.
    VORNA_TAKE(a.refresh_flag, flag(m, "refresh_flag"));
    VORNA_TAKE(a.no_refresh, flag(m, "no_refresh"));
    VORNA_TAKE(a.install_flag, flag(m, "install_flag"));
    VORNA_TAKE(a.no_install, flag(m, "no_install"));
    VORNA_TAKE(a.dry_run, flag(m, "dry_run"));
    return a;
}

Command VpnDownArgs::augment_args(Command cmd) { return std::move(cmd.arg(dry_run_command_arg())); }

std::expected<VpnDownArgs, UsageError> VpnDownArgs::from_arg_matches(Matches& m) {
    VpnDownArgs a;
    VORNA_TAKE(a.dry_run, flag(m, "dry_run"));
    return a;
}

Command VpnArgs::augment_args(Command cmd) {
    // The fourth command takes no options, so it is added as a bare Command with a description. It
    // still needs its own place in VPN_COMMAND_NAMES, because the reader picks from the same
    // array.
    return std::move(
        cmd.subcommand(VpnConfigArgs::augment_args(Command(VPN_COMMAND_NAMES[0])).about("Download this account's WireGuard config"))
            .subcommand(VpnUpArgs::augment_args(Command(VPN_COMMAND_NAMES[1])).about(
                "Fetch the config if needed and bring the tunnel up (needs administrator rights)"))
            .subcommand(VpnDownArgs::augment_args(Command(VPN_COMMAND_NAMES[2])).about("Tear the tunnel down again"))
            .subcommand(Command(VPN_COMMAND_NAMES[3]).about("Report whether the tunnel is up, and where the config lives")));
}

std::expected<VpnArgs, UsageError> VpnArgs::from_arg_matches(Matches& m) {
    VpnArgs a;
    // There is no list record to fall back on here, unlike template and media. Without a
    // subcommand the record is simply empty, and the caller decides what bare `vpn` does.
    VORNA_TAKE(a.command, read_optional_subcommand<VpnCommand>(m, VPN_COMMAND_NAMES));
    return a;
}

// ---- api-key -----------------------------------------------------------------------------

Command ApiKeyCreateArgs::augment_args(Command cmd) {
    // Both ends of the range are allowed: 1 and 365 pass, 0 and 366 are refused while parsing. The
    // default has to lie inside the range too, and the reader below relies on these limits when it
    // narrows the number.
    return std::move(
        cmd.arg(Arg::option("days")
                    .long_("days")
                    .range(1, 365)
                    .default_text(default_days())
                    .help_text("How long it is valid, in days (1 to 365)"))
            .arg(Arg::flag("replace").long_("replace").help_text(
                "Replace the account's key even if it is still valid")));
}

std::expected<ApiKeyCreateArgs, UsageError> ApiKeyCreateArgs::from_arg_matches(Matches& m) {
    ApiKeyCreateArgs a;
    // integer() delivers a signed 64-bit number while the field is an unsigned 32-bit one, so the
    // value passes through a local first. Within 1 to 365 the cast changes nothing; without the
    // range, -1 would turn into 4294967295.
    std::int64_t days = 0;
    VORNA_TAKE(days, integer(m, "days"));
    a.days = static_cast<std::uint32_t>(days);  // the grammar holds it to 1..=365
    VORNA_TAKE(a.replace, flag(m, "replace"));
    return a;
}

Command ApiKeyArgs::augment_args(Command cmd) {
    // Two commands carry a longer description for their own help page, while the short one serves
    // where a single line is wanted. Both versions open with the same sentence, so a change in
    // wording has to be made twice.
    return std::move(
        cmd.subcommand(ApiKeyCreateArgs::augment_args(Command(API_KEY_COMMAND_NAMES[0]))
                           .about("Generate a key and print it to stdout, once. Needs the advanced role")
                           .long_about("Generate a key and print it to stdout, once. Needs the advanced role.\n\n"
                                       "It replaces the account's current key, so an active one is only replaced "
                                       "with --replace."))
            .subcommand(Command(API_KEY_COMMAND_NAMES[1]).about("Say whether the account has a key, and until when it is valid"))
            .subcommand(Command(API_KEY_COMMAND_NAMES[2])
                            .about("Clear the account's key from its profile")
                            .long_about("Clear the account's key from its profile.\n\n"
                                        "It does not stop a key already handed out: the server accepts it until "
                                        "it expires (measured on Nordel, 2026-10-07). Keep --days short.")));
}

std::expected<ApiKeyArgs, UsageError> ApiKeyArgs::from_arg_matches(Matches& m) {
    ApiKeyArgs a;
    // Key creation is the one subcommand here with options of its own. As with vpn, no subcommand
    // is not an error at this level and leaves command empty.
    VORNA_TAKE(a.command, read_optional_subcommand<ApiKeyCommand>(m, API_KEY_COMMAND_NAMES));
    return a;
}

}  // namespace vorna::cli
