// Process entry: everything happens in Execute.
#include "cmd/root.hpp"

int main(int argc, char** argv) { orvo::cmd::Execute(argc, argv); }
