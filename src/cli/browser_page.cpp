#include "cli/browser_page.hpp"

#include <array>
#include <climits>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

#include <fmt/format.h>

#include "cli/prompt.hpp"
#include "core/files.hpp"
#include "core/system.hpp"
#include "core/temp_file.hpp"
#include "core/unique_fd.hpp"
#include "core/url.hpp"

namespace kelto {
namespace {

constexpr std::array<int, 3> k_ending_signals = {SIGINT, SIGTERM, SIGHUP};

// What a signal handler removes: copies of the page's paths that need no allocation to read.
char g_page_file[PATH_MAX];
char g_page_folder[PATH_MAX];
std::array<struct sigaction, k_ending_signals.size()> g_previous_actions{};

extern "C" void remove_page_and_end(int signal_number) {
  ::unlink(g_page_file);
  ::rmdir(g_page_folder);
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  ::sigaction(signal_number, &fallback, nullptr);
  // Held back until this handler returns, then ends the program as it would have ended.
  ::raise(signal_number);
}

bool copy_path(char (&to)[PATH_MAX], const std::filesystem::path& path) {
  const std::string& text = path.native();
  if (text.size() >= PATH_MAX) {
    return false;
  }
  std::memcpy(to, text.c_str(), text.size() + 1);
  return true;
}

std::string html_attribute(std::string_view text) {
  std::string out;
  for (const char c : text) {
    switch (c) {
    case '&':
      out += "&amp;";
      break;
    case '"':
      out += "&quot;";
      break;
    case '\'':
      out += "&#39;";
      break;
    case '<':
      out += "&lt;";
      break;
    case '>':
      out += "&gt;";
      break;
    default:
      out.push_back(c);
    }
  }
  return out;
}

// Writes `page` to `file`, in a folder of the page's own: a new file, readable by the user alone
// whatever the umask.
bool write_page(const std::filesystem::path& file, std::string_view page) {
  const UniqueFd fd(
      ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  return fd.get() >= 0 && ::fchmod(fd.get(), 0600) == 0 && write_all(fd.get(), page);
}

} // namespace

std::string forwarding_page(std::string_view url) {
  const std::string target = html_attribute(url);
  return fmt::format(
      "<!doctype html><meta charset=utf-8><title>kelto</title>"
      "<meta http-equiv=\"refresh\" content=\"0;url={0}\">"
      "<body style=\"font-family:system-ui;max-width:32rem;margin:4rem auto;text-align:center\">"
      "<h2>kelto CLI</h2><p><a id=\"next\" href=\"{0}\">Continue to sign in</a></p>"
      "<script>location.replace(document.getElementById(\"next\").href)</script></body>\n",
      target);
}

std::string file_url(const std::filesystem::path& path) {
  std::string encoded = urlencode(path.native());
  std::string out = "file://";
  for (std::size_t i = 0; i < encoded.size(); ++i) {
    if (encoded.compare(i, 3, "%2F") == 0) {
      out.push_back('/');
      i += 2;
    } else {
      out.push_back(encoded[i]);
    }
  }
  return out;
}

ForwardingPage::ForwardingPage(std::filesystem::path folder, std::filesystem::path file)
    : folder_(std::move(folder)), file_(std::move(file)) {}

ForwardingPage::ForwardingPage(ForwardingPage&& other) noexcept
    : folder_(std::exchange(other.folder_, {})), file_(std::exchange(other.file_, {})) {}

ForwardingPage::~ForwardingPage() {
  if (folder_.empty()) {
    return;
  }
  for (std::size_t i = 0; i < k_ending_signals.size(); ++i) {
    ::sigaction(k_ending_signals[i], &g_previous_actions[i], nullptr);
  }
  ::unlink(file_.c_str());
  ::rmdir(folder_.c_str());
}

std::optional<ForwardingPage>
ForwardingPage::make(std::string_view url, const std::vector<std::filesystem::path>& parents) {
  const std::string page = forwarding_page(url);
  for (const std::filesystem::path& parent : parents) {
    std::string pattern = (parent / "kelto-sign-in-XXXXXX").native();
    if (::mkdtemp(pattern.data()) == nullptr) {
      continue;
    }
    ForwardingPage made(pattern, std::filesystem::path(pattern) / "sign-in.html");
    // Before the page exists, so that a signal never leaves it behind.
    if (!copy_path(g_page_file, made.file_) || !copy_path(g_page_folder, made.folder_)) {
      ::rmdir(made.folder_.c_str());
      made.folder_.clear();
      continue;
    }
    struct sigaction remove {};
    remove.sa_handler = remove_page_and_end;
    sigemptyset(&remove.sa_mask);
    for (std::size_t i = 0; i < k_ending_signals.size(); ++i) {
      ::sigaction(k_ending_signals[i], nullptr, &g_previous_actions[i]);
      // A signal the program was told to ignore (SIGHUP under nohup) stays ignored.
      if (g_previous_actions[i].sa_handler == SIG_DFL) {
        ::sigaction(k_ending_signals[i], &remove, nullptr);
      }
    }
    if (::chmod(made.folder_.c_str(), 0700) == 0 && write_page(made.file_, page)) {
      return made;
    }
  }
  return std::nullopt;
}

std::optional<ForwardingPage> open_browser_privately(std::string_view url) {
  std::vector<std::filesystem::path> parents;
  // Non-hidden and in the home directory: a browser confined to the user's own files (as snap and
  // flatpak packages are) can read it there, where it could read neither a hidden folder nor the
  // shared temporary directory.
  if (const auto home = home_dir()) {
    parents.push_back(*home);
  }
  parents.emplace_back(temp_dir());
  auto page = ForwardingPage::make(url, parents);
  if (page) {
    open_browser(file_url(page->file()));
  }
  return page;
}

} // namespace kelto
