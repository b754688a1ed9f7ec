// Process entry of orvo-mesh: everything happens in execute.
#include "apps/mesh/root.hpp"

int main(int argc, char** argv) { orvo::apps::mesh::execute(argc, argv); }
