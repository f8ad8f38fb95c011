// What the descriptor lister (fd_lister.cpp, the talvo_fd_lister program) left in its folder:
// one list for each start of it.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace talvo::test {

struct FdList {
  std::string name;     // the file's name: "<program>-<pid>"
  std::string text;     // the file as written, one "<fd> <target>" line each
  std::vector<int> fds; // the descriptor numbers, in order
};

// The whole lists in `dir`, by file name; one still being written is left out.
std::vector<FdList> fd_lists(const std::filesystem::path& dir);

} // namespace talvo::test
