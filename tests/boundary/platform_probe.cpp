// Compiled by the boundary tests with the platform's include path: a platform header is found.
#include "platform/log.hpp"

int main() { platform::logLine({"probe"}); }
