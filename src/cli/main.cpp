#include "cli/main.hpp"

#include <cstdio>

namespace vorna::cli {

int main(int, char**) {
    std::fputs("vorna: the command line is not built yet\n", stderr);
    return 1;
}

}  // namespace vorna::cli
