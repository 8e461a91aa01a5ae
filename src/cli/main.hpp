// Start-up and exit of the command line: argument vector in, exit code out.
#pragma once

namespace vorna::cli {

int main(int argc, char** argv);

// `main` run inside a host process (the Python module): the Ctrl-C handler is
// installed first whatever the arguments ask, so that after `version`, a help page
// or a usage error too it stays for the rest of the process, as after any command.
// The `vorna` executable keeps `main`, whose `version` starts no thread.
int main_in_host(int argc, char** argv);

}  // namespace vorna::cli
