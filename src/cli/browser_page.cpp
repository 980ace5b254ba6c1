#include "cli/browser_page.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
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
#include "core/saved_files.hpp"
#include "core/system.hpp"
#include "core/temp_file.hpp"
#include "core/unique_fd.hpp"
#include "core/url.hpp"

namespace kelto {
namespace {

constexpr std::array<int, 3> k_ending_signals = {SIGINT, SIGTERM, SIGHUP};

// The page's folder is this followed by the six letters or digits `mkdtemp` puts in place of
// "XXXXXX"; the page is the only file in it.
constexpr std::string_view k_folder_prefix = "kelto-sign-in-";
constexpr std::size_t k_folder_suffix_size = 6;
constexpr const char* k_page_name = "sign-in.html";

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

bool is_page_folder_name(std::string_view name) {
  if (!name.starts_with(k_folder_prefix) ||
      name.size() != k_folder_prefix.size() + k_folder_suffix_size) {
    return false;
  }
  return std::ranges::all_of(name.substr(k_folder_prefix.size()), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  });
}

// Removes the page folders in `parent` that sign-ins of this user left behind when they were
// killed. A running sign-in holds the lock of its page from just after making it until its folder
// is gone, so a page whose lock can be taken has no sign-in, and a folder without a page is one
// whose sign-in ended before writing it (a sign-in that finds its folder or page removed meanwhile
// makes a new one). Only folders of the page's own name and mode, the user's own, are looked at,
// never through a link; one that holds anything else stays.
void remove_stale_pages(const std::filesystem::path& parent) {
  const UniqueFd folder(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder.get() < 0) {
    return;
  }
  std::error_code error;
  std::filesystem::directory_iterator entries(parent, error);
  for (const auto end = std::filesystem::directory_iterator(); !error && entries != end;
       entries.increment(error)) {
    const std::string name = entries->path().filename().string();
    if (!is_page_folder_name(name)) {
      continue;
    }
    const UniqueFd dir(
        ::openat(folder.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat dir_info {};
    if (dir.get() < 0 || ::fstat(dir.get(), &dir_info) != 0 || dir_info.st_uid != ::geteuid() ||
        (dir_info.st_mode & 07777) != 0700) {
      continue;
    }
    const UniqueFd page(
        ::openat(dir.get(), k_page_name, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (page.get() < 0) {
      if (errno == ENOENT) {
        // Removes the folder only while it is empty.
        ::unlinkat(folder.get(), name.c_str(), AT_REMOVEDIR);
      }
      continue;
    }
    struct stat page_info {};
    if (::fstat(page.get(), &page_info) != 0 || !S_ISREG(page_info.st_mode) ||
        page_info.st_uid != ::geteuid() || lock_exclusive(page.get(), std::nullopt) != Lock::held) {
      continue;
    }
    ::unlinkat(dir.get(), k_page_name, 0);
    ::unlinkat(folder.get(), name.c_str(), AT_REMOVEDIR);
  }
}

// The new page `file`, readable by the user alone whatever the umask, and locked; -1 with errno
// set when it cannot be made, ENOENT when a cleanup of another sign-in took it (or its folder)
// for a left-over one before the lock was taken.
UniqueFd make_locked_page(const std::filesystem::path& file) {
  UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd.get() < 0) {
    return fd;
  }
  // Only a cleanup holds the lock of a page just made, and it is removing the page. Without locks
  // (a file system that has none) the page is made all the same: a cleanup cannot take a lock
  // there either, so it leaves the page alone.
  const bool taken_by_cleanup = lock_exclusive(fd.get(), std::nullopt) == Lock::busy;
  struct stat made {};
  if (::fstat(fd.get(), &made) != 0 || ::fchmod(fd.get(), 0600) != 0) {
    return UniqueFd();
  }
  if (taken_by_cleanup || made.st_nlink == 0) {
    errno = ENOENT;
    return UniqueFd();
  }
  return fd;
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
    : folder_(std::exchange(other.folder_, {})), file_(std::exchange(other.file_, {})),
      page_(std::move(other.page_)) {}

ForwardingPage::~ForwardingPage() {
  if (folder_.empty()) {
    return;
  }
  // Removed while the handlers that remove it on a signal are still in place, so that a signal
  // in between leaves nothing behind; the lock goes only with the page, so no cleanup of another
  // sign-in takes the folder for a left-over one before.
  ::unlink(file_.c_str());
  ::rmdir(folder_.c_str());
  page_.reset();
  for (std::size_t i = 0; i < k_ending_signals.size(); ++i) {
    ::sigaction(k_ending_signals[i], &g_previous_actions[i], nullptr);
  }
}

std::optional<ForwardingPage>
ForwardingPage::make(std::string_view url, const std::vector<std::filesystem::path>& parents) {
  const std::string page = forwarding_page(url);
  // A cleanup by another sign-in may take a folder in the moment before its page is locked: then
  // another folder is made in the same place.
  constexpr int k_attempts = 10;
  for (const std::filesystem::path& parent : parents) {
    remove_stale_pages(parent);
    for (int attempt = 0; attempt < k_attempts; ++attempt) {
      std::string pattern =
          (parent / (std::string(k_folder_prefix) + std::string(k_folder_suffix_size, 'X')))
              .native();
      if (::mkdtemp(pattern.data()) == nullptr) {
        break;
      }
      ForwardingPage made(pattern, std::filesystem::path(pattern) / k_page_name);
      // Before the page exists, so that a signal never leaves it behind.
      if (!copy_path(g_page_file, made.file_) || !copy_path(g_page_folder, made.folder_)) {
        ::rmdir(made.folder_.c_str());
        made.folder_.clear();
        break;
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
      if (::chmod(made.folder_.c_str(), 0700) != 0) {
        break;
      }
      made.page_ = make_locked_page(made.file_);
      if (made.page_.get() < 0) {
        if (errno == ENOENT) {
          continue;
        }
        break;
      }
      if (write_all(made.page_.get(), page)) {
        return made;
      }
      break;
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
