// The program that builds the test programs' shared precompiled header (test_pch.hpp); it is
// never run.
int main() { return 0; }
