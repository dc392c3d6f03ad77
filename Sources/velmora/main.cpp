/*
 * Hands the arguments to velmora::main and returns its result as exit status.
 */
#include "velmora/Program/Main.hpp"

int main(int argc, char** argv) { return velmora::main(argc, argv); }
