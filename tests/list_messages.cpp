// Prints every message text the tuvik command can print, the front end's
// formats and the library's failures, each followed by a line end, for the
// manual page's check to find in the formatted page.
#include <cstdio>

#include "cli/messages.h"
#include "common/errors.h"

int main() {
  for (const char* message : tuvik::cli::kAllMessages) std::printf("%s\n", message);
  for (const char* message : tuvik::common::kAllMessages) std::printf("%s\n", message);
  return 0;
}
