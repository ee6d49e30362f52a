// What the three workers of a demo cost a whole process before they do
// anything: hello_line with three empty threads started and joined first.
#include <iostream>
#include <thread>

int main() {
    std::thread a([] {});
    std::thread b([] {});
    std::thread c([] {});
    a.join();
    b.join();
    c.join();
    std::cout << "one line\n";
}
