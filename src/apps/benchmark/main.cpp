// Process entry: everything happens in execute.
#include "apps/benchmark/root.hpp"

int main(int argc, char** argv) { orvo::apps::benchmark::execute(argc, argv); }
