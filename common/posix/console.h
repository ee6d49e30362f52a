// Single-key console input.
#pragma once

// Waits for one key press and returns its first byte. When standard input is a
// terminal the key is read without echo and without waiting for Enter, every
// byte that the one key sent is consumed (so nothing of an arrow key or a
// non-ASCII letter is left for the shell), and the terminal's settings are
// restored on every way out, also when a signal ends the program while it
// waits. Otherwise one byte is read, and at the end of input it returns at once.
int _getch();
