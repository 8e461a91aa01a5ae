// `vorna import`: its texts and arguments. The body is not part of this build yet.
#include <fmt/format.h>

#include "cli/grammar/records.hpp"
#include "util/settings.hpp"

namespace vorna::cli {

using namespace grammar;

std::string ImportArgs::about() { return "A disk image (qcow2, vmdk, OVA, raw) onto a new desktop, unattended"; }
std::string ImportArgs::long_about() {
    return long_text(about(),
                     fmt::format("VornaVDI takes ISOs only, so the desktop boots an Ubuntu live-server with a carrier "
                                 "seed from {} that downloads the image, writes it onto the disk and powers off; then "
                                 "it boots from that disk.",
                                 settings::url_host(settings::carrier_base())));
}

const std::string& ImportArgs::default_disk_gb() {
    static const std::string text = std::to_string(40);
    return text;
}

const std::string& ImportArgs::default_memory_gb() {
    static const std::string text = std::to_string(4);
    return text;
}

const std::string& ImportArgs::default_vcpus() {
    static const std::string text = std::to_string(2);
    return text;
}

const std::string& ImportArgs::default_timeout() {
    static const std::string text = real_text(3600);
    return text;
}

Command ImportArgs::augment_args(Command cmd) {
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
            .arg(Arg::option("user")
                     .long_("user")
                     .requires_arg("password")
                     .help_text("The image's own account, which the bastion logs in with (`vorna up`)"))
            .arg(Arg::option("password").long_("password").requires_arg("user"))
            .arg(Arg::option("template")
                     .long_("template")
                     .value("NAME")
                     .help_text("Promote the result to a template of this name"))
            .arg(seconds_arg("timeout", "timeout")
                     .default_text(default_timeout())
                     .help_text("How long the carrier may take, in seconds"))
            .arg(Arg::flag("keep_media")
                     .long_("keep-media")
                     .help_text("Keep the carrier seed in the media library (it counts against the quota)")));
}

std::expected<ImportArgs, UsageError> ImportArgs::from_arg_matches(Matches& m) {
    ImportArgs a;
    VORNA_TAKE(a.name, text(m, "name"));
    VORNA_TAKE(a.image, text(m, "image"));
    VORNA_TAKE(a.disk_gb, integer(m, "disk_gb"));
    VORNA_TAKE(a.memory_gb, integer(m, "memory_gb"));
    VORNA_TAKE(a.vcpus, integer(m, "vcpus"));
    VORNA_TAKE(a.bus, text(m, "bus"));
    a.user = opt_text(m, "user");
    a.password = opt_text(m, "password");
    a.template_ = opt_text(m, "template");
    VORNA_TAKE(a.timeout, real(m, "timeout"));
    VORNA_TAKE(a.keep_media, flag(m, "keep_media"));
    return a;
}

}  // namespace vorna::cli
