// Why an input file was refused: the line at fault and what is wrong with it. Input errors
// are reported as "<file>:<line>: <what>" so that editors and build logs can jump to the line.
#pragma once

#include <string>

struct InputError {
    int line = 0;
    std::string what;
};
