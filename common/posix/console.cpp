#include "posix/console.h"

#include <unistd.h>

int _getch() {
    unsigned char byte = 0;
    return read(STDIN_FILENO, &byte, 1) == 1 ? byte : -1;
}
