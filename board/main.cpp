// Placeholder until the board exists.
#include <cstdio>
int main() { std::puts("cx41board: not yet built"); return 0; }
