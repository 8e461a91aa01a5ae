// `vorna template`: the group of the template commands; alone, it lists.
#include "cli/template/args.hpp"

namespace vorna::cli {

std::string TemplateArgs::about() { return "List available templates, or create one from media"; }
std::string TemplateArgs::long_about() { return {}; }

}  // namespace vorna::cli
