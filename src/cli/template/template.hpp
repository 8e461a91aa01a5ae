// The template commands: list, create (an install by hand in the viewer) and promote.
#pragma once

#include <optional>

#include "cli/command_result.hpp"
#include "cli/session.hpp"
#include "cli/template/args.hpp"
#include "cli/template/helpers.hpp"
#include "cli/ui/ui.hpp"
#include "types/types.hpp"

namespace vorna::cli::template_ {

CommandResult template_list(const TemplateListArgs& args);
CommandResult template_create(const TemplateCreateArgs& args);
CommandResult template_promote(const TemplatePromoteArgs& args);

// One row of the template table: NAME, DESCRIPTION, OS, and with `hardware` CPU,
// MEMORY and DISK.
ui::Row template_row(const Template& t, bool hardware);

// The install phase of `template create`: starts the desktop, waits for the user's
// Enter, then stops it, detaches the ISO, deletes the installer (and seed) media that
// this run registered (media that were there before are kept) and optionally promotes.
// Exit{1} when one of those steps failed (each says what is left to do by hand); done
// when it finished or the user left at the prompt.
CommandResult interactive_install(session::CliSession& s, const Desktop& desktop, const EnsuredMedia& installer,
                                  const std::optional<EnsuredMedia>& seed, bool promote_on_done);

}  // namespace vorna::cli::template_
