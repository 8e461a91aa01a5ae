// Start-up and exit of the command line: argument vector in, exit code out.
#pragma once

namespace vorna::cli {

int main(int argc, char** argv);

}  // namespace vorna::cli
