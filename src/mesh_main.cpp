// Process entry of orvo-mesh: everything happens in execute.
#include "meshcmd/root.hpp"

int main(int argc, char** argv) { orvo::meshcmd::execute(argc, argv); }
