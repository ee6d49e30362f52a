// Holds a named object open until its standard input ends, so that a test can
// put an object in a program's way or keep one in existence between copies.
//
//   object_holder event|mutex NAME
//
// Prints "held" once the object is open. The mutex is opened, not owned.
#include <iostream>
#include <string>

#include "framework/required_object.h"
#include "platform.h"

int main(int argc, char* argv[]) {
    const std::string kind = argc == 3 ? argv[1] : "";
    if (kind != "event" && kind != "mutex") {
        std::cerr << "usage: object_holder event|mutex NAME\n";
        return 64;
    }
    // Test names are ASCII, which widens one character at a time.
    std::wstring name;
    for (const char* c = argv[2]; *c != '\0'; ++c) {
        name += static_cast<wchar_t>(static_cast<unsigned char>(*c));
    }
    const HANDLE object =
        kind == "event"
            ? RequireObject(CreateEventW(nullptr, TRUE, FALSE, name.c_str()), "event", name.c_str())
            : RequireObject(CreateMutexW(nullptr, FALSE, name.c_str()), "mutex", name.c_str());
    std::cout << "held" << std::endl;
    for (std::string line; std::getline(std::cin, line);) {
    }
    CloseHandle(object);
    return 0;
}
