/*
 * Reads each finished list in a folder into its name, text and descriptor numbers, sorted by name
 * because directory order is unspecified. A folder that cannot be opened gives an empty result.
 */
#include "tests/support/fd_lists.hpp"

#include "tests/support/files.hpp"

#include <algorithm>
#include <sstream>

namespace talvo::test {

std::vector<FdList> fd_lists(const std::filesystem::path& dir) {
  std::vector<FdList> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    if (e.path().extension() == ".part") continue;
    FdList list{e.path().filename().string(), read_text(e.path()), {}};
    std::istringstream in(list.text);
    // stoi stops at the space, so "12 /dev/null" gives 12.
    for (std::string line; std::getline(in, line);)
      list.fds.push_back(std::stoi(line));
    out.push_back(std::move(list));
  }
  std::sort(out.begin(), out.end(),
            [](const FdList& a, const FdList& b) { return a.name < b.name; });
  return out;
}

} // namespace talvo::test
