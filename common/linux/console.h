// Single-key console input.
#pragma once

// Waits for one key press and returns its first byte (0 to 255), or -1 at the
// end of input or on a read error, at once.
//
// When standard input is a terminal the key is read without echo and without
// waiting for Enter, every byte that the one key sent is consumed (the rest of
// an escape sequence such as an arrow key's, the rest of a UTF-8 character),
// so nothing of it is left for the shell, and the terminal's settings are
// restored on every way out. While it waits, SIGINT (Ctrl+C stays a signal),
// SIGTERM, SIGHUP and SIGQUIT still end the program with their own status;
// the settings are restored first. Ctrl+Z (SIGTSTP) gives the terminal back in
// its settings and stops the program; once continued, the wait goes on in
// single-key mode. Of those, a signal the program ignores or handles itself is
// left as it is. Otherwise one byte is read.
//
// One thread at a time may wait.
int _getch();
