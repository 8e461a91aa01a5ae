#include "cli/main.hpp"
#include "util/descriptors.hpp"

int main(int argc, char** argv) {
    // Before anything is opened: only what the caller handed in may be named as an
    // output (/dev/fd/N), never a descriptor this program opens for itself.
    vorna::util::take_caller_descriptors();
    return vorna::cli::main(argc, argv);
}
