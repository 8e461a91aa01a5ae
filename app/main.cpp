#include "cli/main.hpp"
#include "util/descriptors.hpp"

int main(int argc, char** argv) {
    // Before anything is opened: only what the caller handed in may be named as an
    // output (/dev/fd/N), never a descriptor this program opens for itself, and a
    // standard stream the caller closed stays closed to every read and write, its
    // number never taken by a file, socket or pipe of the program's own.
    vorna::util::take_caller_descriptors();
    return vorna::cli::main(argc, argv);
}
