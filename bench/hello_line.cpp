// The yardstick of the whole-program figures: a C++ program that prints one
// line through std::cout and ends.
#include <iostream>

int main() { std::cout << "one line\n"; }
