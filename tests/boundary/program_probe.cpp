// Compiled by the boundary tests: with the product's include path a program header is found;
// with the platform's it must not be, so a platform file cannot include one.
#include "main.hpp"

int main() {
  quillmere::RunRecord record;
  quillmere::run(quillmere::Settings{}, record);
}
