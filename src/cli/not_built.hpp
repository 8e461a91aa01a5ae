// The commands whose bodies are not part of this build yet, and the one place that
// says so: dispatch answers each with "the '…' command is not available in this build
// yet". A command whose body is written leaves this list and defines its `run`.
#pragma once

#include "cli/args.hpp"

namespace vorna::cli {

template <class Record>
inline constexpr bool not_built = false;

template <>
inline constexpr bool not_built<BuildArgs> = true;
template <>
inline constexpr bool not_built<ImportArgs> = true;
template <>
inline constexpr bool not_built<SshArgs> = true;
template <>
inline constexpr bool not_built<UpArgs> = true;
template <>
inline constexpr bool not_built<RestartArgs> = true;
template <>
inline constexpr bool not_built<ExecArgs> = true;
template <>
inline constexpr bool not_built<PushArgs> = true;
template <>
inline constexpr bool not_built<PullArgs> = true;
template <>
inline constexpr bool not_built<JobArgs> = true;
template <>
inline constexpr bool not_built<TemplateListArgs> = true;
template <>
inline constexpr bool not_built<TemplateCreateArgs> = true;
template <>
inline constexpr bool not_built<TemplatePromoteArgs> = true;
template <>
inline constexpr bool not_built<MediaListArgs> = true;
template <>
inline constexpr bool not_built<MediaAddArgs> = true;
template <>
inline constexpr bool not_built<MediaDeleteArgs> = true;

}  // namespace vorna::cli
