// Process entry: everything happens in execute.
#include "cmd/root.hpp"

int main(int argc, char** argv) { orvo::cmd::execute(argc, argv); }
