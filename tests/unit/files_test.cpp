// The whole-input readers and their bounds, and reads of a description left non-blocking.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

#include "core/files.hpp"
#include "support/nonblocking_input.hpp"
#include "support/process.hpp"
#include "support/test_terminal.hpp"

namespace kelto {
namespace {

namespace fs = std::filesystem;

TEST(ReadFile, GivesTheWholeInputWithinItsBoundOrSaysWhyNot) {
  const test::TempDir dir;
  test::write_file(dir.path() / "four", "abcd");
  test::write_file(dir.path() / "empty", "");
  fs::create_symlink(dir.path() / "four", dir.path() / "link");
  ASSERT_EQ(::mkfifo((dir.path() / "fifo").c_str(), 0600), 0);
  struct Case {
    const char* name;
    fs::path path;
    std::size_t limit;
    FileKind kind;
    Result<std::string> want;
  };
  const Case cases[] = {
      {"at the bound", dir.path() / "four", 4, FileKind::regular, "abcd"},
      {"one byte past it", dir.path() / "four", 3, FileKind::regular,
       fail(ErrorKind::usage, "larger than 3 bytes")},
      {"empty", dir.path() / "empty", 0, FileKind::regular, ""},
      {"a link to a regular file", dir.path() / "link", 4, FileKind::regular, "abcd"},
      {"missing", dir.path() / "absent", 4, FileKind::any,
       fail(ErrorKind::failure, "No such file or directory")},
      {"a directory", dir.path(), 4, FileKind::any, fail(ErrorKind::failure, "Is a directory")},
      {"a directory where a regular file must be", dir.path(), 4, FileKind::regular,
       fail(ErrorKind::usage, "not a regular file")},
      // Opened without waiting for a writer, which never comes.
      {"a FIFO where a regular file must be", dir.path() / "fifo", 4, FileKind::regular,
       fail(ErrorKind::usage, "not a regular file")},
      {"a device where a regular file must be", "/dev/zero", 4, FileKind::regular,
       fail(ErrorKind::usage, "not a regular file")},
      {"a device without an end", "/dev/zero", 2 * k_mib, FileKind::any,
       fail(ErrorKind::usage, "larger than 2 MiB")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = read_file(c.path, c.limit, c.kind);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << (got ? *got : got.error().message);
    if (got) {
      EXPECT_EQ(*got, *c.want);
    } else {
      EXPECT_EQ(got.error().message, c.want.error().message);
      EXPECT_EQ(got.error().kind, c.want.error().kind);
    }
  }
}

TEST(ReadStream, ReadsTheRestWithinItsBound) {
  std::FILE* stream = std::tmpfile();
  ASSERT_NE(stream, nullptr);
  const std::string text(70000, 'x'); // more than one chunk
  std::fputs(text.c_str(), stream);
  std::fseek(stream, 1, SEEK_SET);
  EXPECT_EQ(read_stream(stream, text.size() - 1), text.substr(1));
  std::fseek(stream, 0, SEEK_SET);
  const auto past = read_stream(stream, text.size() - 1);
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error().message, "larger than 69999 bytes");
  EXPECT_EQ(past.error().kind, ErrorKind::usage);
  std::fclose(stream);

  std::FILE* write_only = std::fopen("/dev/null", "w");
  ASSERT_NE(write_only, nullptr);
  const auto unreadable = read_stream(write_only, 16);
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().message, "Bad file descriptor");
  EXPECT_EQ(unreadable.error().kind, ErrorKind::failure);
  std::fclose(write_only);
}

// A crashed or careless program can leave a shared description non-blocking: each reader waits
// for the rest of its input, where a blocking read would have, instead of taking EAGAIN for its
// end.
// Ctrl-D on a terminal ends its input once, as `cat` needs it: after the last newline one, after a
// partial line a second (the first hands the partial line over).
TEST(ReadStream, OneEndOfInputOnATerminalEndsIt) {
  const struct {
    const char* typed;
    const char* echo; // shown once the terminal has taken every key
    const char* want;
  } cases[] = {{"A=1\nB=2\n\x04", "A=1\r\nB=2\r\n", "A=1\nB=2\n"}, {"A=1\x04\x04", "A=1", "A=1"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed);
    test::TestTerminal term;
    std::FILE* in = ::fdopen(::dup(term.tty()), "r");
    ASSERT_NE(in, nullptr);
    std::atomic<pid_t> reader{0};
    std::atomic<bool> returned{false};
    std::string got;
    std::thread reading([&] {
      reader = ::gettid();
      auto text = read_stream(in, k_mib);
      got = text ? *text : text.error().message;
      returned = true;
    });
    term.type(c.typed);
    EXPECT_TRUE(term.wait_for(c.echo)) << term.screen();
    // Either it returns, or it takes everything typed and sleeps waiting for more.
    const auto waits_for_more = [&] {
      int unread = 0;
      return reader.load() != 0 && ::ioctl(term.tty(), FIONREAD, &unread) == 0 && unread == 0 &&
             test::run_state(reader.load()) == 'S';
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!returned.load() && !waits_for_more() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_TRUE(returned.load()) << "the read waits for another Ctrl-D";
    if (!returned.load()) {
      term.type("\x04");
    }
    reading.join();
    std::fclose(in);
    EXPECT_EQ(got, c.want);
  }
}

TEST(ReadingInput, ADescriptionLeftNonBlockingIsWaitedOn) {
  // Each reads all of the pipe, or says how it failed.
  const auto through_stream = [](const std::function<std::string(std::FILE*)>& read_all) {
    return [read_all](int fd) {
      std::FILE* stream = ::fdopen(::dup(fd), "r");
      std::string got = read_all(stream);
      std::fclose(stream);
      return got;
    };
  };
  const std::vector<std::pair<const char*, std::function<std::string(int)>>> readers = {
      {"read_some",
       [](int fd) {
         std::string got;
         char buffer[4];
         ssize_t n = 0;
         while ((n = read_some(fd, buffer, sizeof buffer)) > 0) {
           got.append(buffer, static_cast<std::size_t>(n));
         }
         return n < 0 ? got + " (failed)" : got;
       }},
      {"read_stream", through_stream([](std::FILE* stream) {
         auto got = read_stream(stream, k_mib);
         return got ? *got : got.error().message;
       })},
      {"read_byte", through_stream([](std::FILE* stream) {
         std::string got;
         for (int byte = 0; (byte = read_byte(stream)) != EOF;) {
           got.push_back(static_cast<char>(byte));
         }
         return std::ferror(stream) != 0 ? got + " (failed)" : got;
       })},
  };
  for (const auto& [name, reader] : readers) {
    SCOPED_TRACE(name);
    EXPECT_EQ(test::read_in_two_pieces(reader, "first ", "second"), "first second");
  }
}

} // namespace
} // namespace kelto
