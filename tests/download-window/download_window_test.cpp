// Downloads in the real shell. Pages of the panel host and of a foreign host try to save files
// by <a download>, by navigating to an attachment and by framing one, into a home and a download
// folder that already hold the user's files of the same names. Nothing there may change.
#include "tests/support/files.hpp"
#include "tests/support/panel_server.hpp"
#include "tests/support/shell_fixture.hpp"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <gtest/gtest.h>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace talvo::test {
namespace {

namespace fs = std::filesystem;

// Every entry under a folder: its kind and, for a file, its bytes.
using Tree = std::map<std::string, std::string>;

Tree snapshot(const fs::path& root) {
  Tree tree;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    const auto& p = it->path();
    const std::string rel = fs::relative(p, root).string();
    if (it->is_symlink())
      tree[rel] = "link " + fs::read_symlink(p).string();
    else if (it->is_directory())
      tree[rel] = "folder";
    else
      tree[rel] = "file " + read_text(p);
  }
  return tree;
}

std::vector<std::string> changes(const Tree& before, const Tree& after) {
  std::vector<std::string> out;
  for (const auto& [path, what] : after) {
    auto it = before.find(path);
    if (it == before.end())
      out.push_back("added " + path);
    else if (it->second != what)
      out.push_back("changed " + path);
  }
  for (const auto& [path, what] : before)
    if (!after.contains(path)) out.push_back("removed " + path);
  return out;
}

// What the pages do. A foreign case starts on the panel, which sends the window to a page of
// another host, and that page does the rest.
std::string save_by_link(std::string_view href, std::string_view name) {
  return "const a = document.createElement('a'); a.href = " + Json(href).dump() +
         "; a.download = " + Json(name).dump() +
         "; document.body.appendChild(a); a.click(); tvReport({tag: 'clicked', href: a.href});";
}
std::string go_to(std::string_view href) {
  return "location.href = " + Json(href).dump() + ";";
}
std::string frame(std::string_view href) {
  return "const f = document.createElement('iframe'); f.src = " + Json(href).dump() +
         "; document.body.appendChild(f);";
}

struct Case {
  const char* what;
  bool foreign;
  std::string script;      // run by the panel, or by the foreign page
  std::string file;        // the server's path that answers the file
  std::string disposition; // the file answer's Content-Disposition, if any
};

class DownloadWindow : public ShellFixture {};

// For a home with a download folder named in its user-dirs file, and for one without (WebKit
// then saves into the home itself): every case at once, one shell each, sharing that home.
TEST_F(DownloadWindow, NoPageWritesReplacesOrRemovesAUsersFile) {
  const std::vector<Case> cases = {
      {"panel host, <a download>", false, save_by_link("/files/1", "notes.txt"), "/files/1", ""},
      {"panel host, navigation to an attachment", false, go_to("/files/2"), "/files/2",
       "attachment; filename=\"thesis.odt\""},
      {"foreign host, <a download>", true, save_by_link("/files/3", ".bashrc"), "/files/3", ""},
      {"foreign host, navigation to an attachment", true, go_to("/files/4"), "/files/4",
       "attachment; filename=\"notes.txt\""},
      {"foreign host, attachment in a frame", true, frame("/files/5"), "/files/5",
       "attachment; filename=\"evil.desktop\""},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    HttpResponse file{.content_type = "application/octet-stream",
                      .body = "#!/bin/sh\necho planted by case " + std::to_string(i + 1) + "\n"};
    if (!c.disposition.empty()) file.headers.emplace_back("Content-Disposition", c.disposition);
    server().handle(c.file, [file](const HttpRequest&) { return file; });
    const std::string page = "/app/orvanel/case-" + std::to_string(i + 1);
    if (c.foreign) {
      const std::string elsewhere = "/elsewhere/case-" + std::to_string(i + 1);
      server().page(page, panel_page(go_to("https://other.example" + elsewhere)));
      server().page(elsewhere, panel_page(c.script, "#aa3322"));
    } else {
      server().page(page, panel_page(c.script));
    }
  }

  for (const bool download_folder : {true, false}) {
    SCOPED_TRACE(download_folder ? "download folder in user-dirs" : "no download folder");
    TempDir root("talvo-download-home");
    const fs::path home = root.path() / "home", config = root.path() / "config";
    fs::create_directories(home / "Downloads");
    fs::create_directories(config);
    for (const fs::path& dir : {home, home / "Downloads"}) {
      ASSERT_TRUE(write_text(dir / "notes.txt", "the user's notes\n"));
      ASSERT_TRUE(write_text(dir / "thesis.odt", "the user's thesis\n"));
    }
    ASSERT_TRUE(write_text(home / ".bashrc", "# the user's shell set-up\n"));
    std::vector<std::pair<std::string, std::string>> env = {{"HOME", home.string()},
                                                            {"XDG_CONFIG_HOME", config.string()}};
    if (download_folder) {
      ASSERT_TRUE(write_text(config / "user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n"));
      env.emplace_back("XDG_DOWNLOAD_DIR", (home / "Downloads").string());
    }
    const Tree before = snapshot(home);

    std::vector<ShellProcess*> shells;
    for (std::size_t i = 0; i < cases.size(); ++i) {
      ShellProcess* shell = launch(
          {.args = {"https://app.talvo.example/app/orvanel/case-" + std::to_string(i + 1)},
           .env = env,
           .name = (download_folder ? "folder-case-" : "home-case-") + std::to_string(i + 1)});
      ASSERT_TRUE(shell);
      shells.push_back(shell);
    }
    // Each page has made its attempt: the link is clicked (the shell stops such a download
    // before it asks the server), or the file is asked for. Then WebKit is given the time to
    // write what it got.
    const long round = download_folder ? 0 : 1;
    for (const Case& c : cases) {
      const std::string href =
          "https://" + std::string(c.foreign ? "other" : "app.talvo") + ".example" + c.file;
      const bool tried = wait_until(
          [&] {
            const auto reqs = server().requests();
            const auto reps = server().reports();
            return std::count_if(reqs.begin(), reqs.end(),
                                 [&](const HttpRequest& r) { return r.path == c.file; }) +
                       std::count_if(reps.begin(), reps.end(),
                                     [&](const Json& r) { return r.value("href", "") == href; }) >
                   round;
          },
          20s);
      EXPECT_TRUE(tried) << c.what << ": the page never tried";
    }
    std::this_thread::sleep_for(2s);
    (void)x().screenshot(download_folder ? "folder-cases" : "home-cases");
    for (ShellProcess* shell : shells)
      shell->kill();

    const auto changed = changes(before, snapshot(home));
    std::string list;
    for (const auto& line : changed)
      list += "\n  " + line;
    std::printf("files changed: %zu%s\n", changed.size(), list.c_str());
    EXPECT_TRUE(changed.empty()) << "the pages changed the user's files:" << list;
    // Nor anywhere in the shells' own folders.
    for (ShellProcess* shell : shells) {
      for (const auto& [path, what] : snapshot(shell->home())) {
        const std::string name = fs::path(path).filename().string();
        EXPECT_FALSE(
            name.find("notes") != std::string::npos || name.find("thesis") != std::string::npos ||
            name.find("bashrc") != std::string::npos || name.find("evil") != std::string::npos)
            << shell->home() / path;
      }
    }
  }
}

} // namespace
} // namespace talvo::test
