#pragma once
#include <string>

// SIGTERM and SIGINT become a byte on a pipe, so that a poll loop sees a stop
// request as one more readable descriptor; SIGPIPE is ignored, so a peer that
// went away is an error return, not the end of the program. On success sets
// read_fd to the pipe's read end and returns ""; else says why. A stop is the
// byte 's'; with wake_on_child, a child that ended writes 'c', so that the
// loop reaps it without a timer.
std::string OpenSignalPipe(int& read_fd, bool wake_on_child = false);
