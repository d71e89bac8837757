// A program that loads the shared libraries vaultctl loads and does nothing
// else: the part of vaultctl's start that its own code cannot cut.
int main() { return 0; }
