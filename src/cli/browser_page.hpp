#pragma once
// Opening a URL that holds a secret in the browser. Every local user can read every process's
// arguments, so the browser is not handed the URL: it is handed a page that forwards to it, in a
// file only the user can read, which goes when the object that made it does.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/unique_fd.hpp"

namespace kelto {

// The page that forwards the browser to `url`: a refresh, a script and a link, all to `url`.
std::string forwarding_page(std::string_view url);

// `path` (absolute) as a file URL, each byte outside the unreserved set percent-encoded.
std::string file_url(const std::filesystem::path& path);

// The forwarding page on disk: a fresh folder that only the user can enter, holding the page,
// readable only by the user. Both are removed when the object goes, and when SIGINT, SIGTERM or
// SIGHUP ends the program meanwhile. One lives at a time. While it lives, it holds a lock on the
// page: that is how a later sign-in tells a page of a running one from one that a program ended
// by SIGKILL or SIGQUIT left behind.
class ForwardingPage {
public:
  // The page for `url` in a new folder under the first of `parents` where one can be made; none
  // when it cannot be made anywhere. First removes, from each parent it tries, the user's own
  // page folders that no running sign-in holds.
  static std::optional<ForwardingPage> make(std::string_view url,
                                            const std::vector<std::filesystem::path>& parents);

  ForwardingPage(ForwardingPage&& other) noexcept;
  ForwardingPage& operator=(ForwardingPage&&) = delete;
  ForwardingPage(const ForwardingPage&) = delete;
  ForwardingPage& operator=(const ForwardingPage&) = delete;
  ~ForwardingPage();

  const std::filesystem::path& file() const { return file_; }

private:
  ForwardingPage(std::filesystem::path folder, std::filesystem::path file);

  std::filesystem::path folder_;
  std::filesystem::path file_;
  // The page, open and locked until the folder is gone.
  UniqueFd page_;
};

// Opens `url` in the browser through a forwarding page, made in a folder of the home directory
// (else of the temporary directory). Keep the result until the browser has surely read the page;
// none, with nothing opened, when no page could be made.
std::optional<ForwardingPage> open_browser_privately(std::string_view url);

} // namespace kelto
