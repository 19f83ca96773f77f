// Where the source tree and the built program are. The build writes them to a small file beside
// the test programs, read at run time, so that no compiled file holds a path of its checkout and
// a second checkout finds its objects in the compiler cache.
#pragma once

#include <string>

namespace test_support {

const std::string& sourceDir();
const std::string& quillmereBinary();

}  // namespace test_support

#define QUILLMERE_SOURCE_DIR (::test_support::sourceDir())
#define QUILLMERE_BINARY (::test_support::quillmereBinary())
