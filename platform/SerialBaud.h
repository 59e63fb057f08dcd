#pragma once
// Baud rates that termios has no B-constant for, set through termios2.
// Kept in its own file: the kernel's termios2 header clashes with <termios.h>.

// Sets input and output speed of the open tty fd to baud; false when refused.
bool serialSetCustomBaud(int fd, int baud);
// The output speed the driver holds for fd, or -1.
int serialGetBaud(int fd);
