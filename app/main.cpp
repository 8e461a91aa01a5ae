#include "cli/main.hpp"

int main(int argc, char** argv) { return vorna::cli::main(argc, argv); }
