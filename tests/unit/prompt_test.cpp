#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <optional>
#include <poll.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "cli/prompt.hpp"
#include "nonblocking_input.hpp"
#include "process.hpp"

namespace kelto {
namespace {

TEST(UrlDecode, Examples) {
  const std::string bad = "\xEF\xBF\xBD"; // U+FFFD
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"%2B", "+"},     {"a+b%20c", "a b c"}, {"%zz", "%zz"},
      {"100%", "100%"}, {"%", "%"},           {"%4", "%4"},
      {"%41%4", "A%4"}, {"%C3%A9", "é"},      {"%FF", "\xEF\xBF\xBD"},
      {"%4é", "%4é"},   {"a%2", "a%2"},       {"%%41", "%A"},
      {"%E2%82", bad},  {"%F0%9F%98", bad},   {"%ED%A0%80", bad + bad + bad},
  };
  for (const auto& [input, want] : cases) {
    SCOPED_TRACE(input);
    EXPECT_EQ(url_decode(input), want);
  }
}

TEST(Confirmation, OnlyYesConfirms) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"y", true},   {"Y", true},     {"yes", true}, {"YES", true}, {"  Yes \n", true},
      {"ye", false}, {"yess", false}, {"", false},   {"no", false}, {"yes please", false},
  };
  for (const auto& [answer, want] : cases) {
    SCOPED_TRACE(answer);
    EXPECT_EQ(is_confirmation(answer), want);
  }
}

// Feeds `text` to read_answer_line through a temporary file; `consumed` receives how many bytes
// of it were read.
Result<std::optional<std::string>> answer_from(const std::string& text, long* consumed = nullptr) {
  std::FILE* file = std::tmpfile();
  std::fwrite(text.data(), 1, text.size(), file);
  std::rewind(file);
  Result<std::optional<std::string>> answer = read_answer_line(file);
  if (consumed != nullptr) {
    *consumed = std::ftell(file);
  }
  std::fclose(file);
  return answer;
}

TEST(ReadAnswerLine, ReadsOneTrimmedLineWithinItsBound) {
  const std::string at_bound(k_answer_limit, 'a');
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"  Yes \r\nsecond line\n", "Yes"},
      {"no newline at end", "no newline at end"},
      {"", ""},
      {"\n", ""},
      {at_bound + "\nnext", at_bound},
      {at_bound, at_bound},
      // Past the bound a line is no answer, whatever trimming would leave of it.
      {"y" + std::string(k_answer_limit, ' ') + "\n", std::nullopt},
      {at_bound + "a", std::nullopt},
  };
  for (const auto& [input, want] : cases) {
    SCOPED_TRACE(input.substr(0, 40));
    const auto answer = answer_from(input);
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, want);
  }
}

TEST(ReadAnswerLine, StopsReadingAnEndlessLineAtItsBound) {
  long consumed = 0;
  const auto answer = answer_from(std::string(std::size_t{8} << 20, '\0'), &consumed);
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, std::nullopt);
  EXPECT_EQ(consumed, static_cast<long>(k_answer_limit) + 1);
}

TEST(ReadAnswerLine, InvalidUtf8IsAFailure) {
  const auto answer = answer_from("y\xff\n");
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().kind, ErrorKind::failure);
}

TEST(ReadAnswerLine, WaitsForTheRestOfALineOnInputLeftNonBlocking) {
  const auto read_line = [](int fd) -> std::string {
    std::FILE* in = ::fdopen(::dup(fd), "r");
    const auto answer = read_answer_line(in);
    std::fclose(in);
    return answer ? answer->value_or("(none)") : answer.error().message;
  };
  EXPECT_EQ(test::read_in_two_pieces(read_line, "y", "es\n"), "yes");
}

TEST(PromptLine, AsksOnTheRunsOutputAndReadsItsInput) {
  std::FILE* in = std::tmpfile();
  std::FILE* out = std::tmpfile();
  std::fputs(" yes \nnext\n", in);
  std::rewind(in);
  const Result<std::optional<std::string>> answer =
      prompt_line(Streams{.in = in, .out = out, .err = stderr}, "Destroy 'a\nb'? [y/N]: ");
  std::rewind(out);
  char asked[64] = {};
  const std::size_t length = std::fread(asked, 1, sizeof asked - 1, out);
  std::fclose(in);
  std::fclose(out);
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, "yes");
  // A name given with a line break cannot start a line of its own.
  EXPECT_EQ(std::string(asked, length), "Destroy 'a\\x0ab'? [y/N]: ");
}

// Ctrl-D on a terminal echoes nothing: the prompt ends its line itself, so that the error or the
// shell's prompt that follows starts at the left margin. A newline typed is echoed already.
TEST(PromptLine, EndsTheQuestionsLineWhenTheInputEndsBeforeANewline) {
  struct Case {
    std::string input;
    std::optional<std::string> answer;
    std::string shown;
  };
  const std::vector<Case> cases = {
      {"y\n", "y", "Q? "},
      {"\n", "", "Q? "},
      {"", "", "Q? \n"},
      {"y", "y", "Q? \n"},
      // The rest of a line too long stays unread: the input has not ended.
      {std::string(k_answer_limit + 1, 'y') + "\n", std::nullopt, "Q? "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input.substr(0, 20));
    std::FILE* in = std::tmpfile();
    std::FILE* out = std::tmpfile();
    std::fputs(c.input.c_str(), in);
    std::rewind(in);
    const auto answer = prompt_line(Streams{.in = in, .out = out, .err = stderr}, "Q? ");
    const std::string shown = test::stream_text(out);
    std::fclose(in);
    std::fclose(out);
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, c.answer);
    EXPECT_EQ(shown, c.shown);
  }
}

// Asks on a full pipe left non-blocking, whose reader drains it only once the asking thread sleeps
// waiting for room, then prints a line: the exit status says whether the question and the line
// came through whole (a write that took EAGAIN for a failure ends the process with status 1).
int ask_on_a_full_pipe_then_print() {
  int fds[2];
  if (::pipe2(fds, O_NONBLOCK) != 0) {
    return 3;
  }
  const std::string chunk(4096, 'x');
  std::size_t filled = 0;
  for (ssize_t n = 0; (n = ::write(fds[1], chunk.data(), chunk.size())) > 0;) {
    filled += static_cast<std::size_t>(n);
  }
  const pid_t asker = ::gettid();
  std::string drained;
  std::thread reader([&] {
    while (test::run_state(asker) != 'S') {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    char buffer[4096];
    for (;;) {
      pollfd input{.fd = fds[0], .events = POLLIN, .revents = 0};
      ::poll(&input, 1, -1);
      const ssize_t got = ::read(fds[0], buffer, sizeof buffer);
      if (got == 0 || (got < 0 && errno != EAGAIN)) {
        break;
      }
      drained.append(buffer, static_cast<std::size_t>(std::max<ssize_t>(got, 0)));
    }
  });
  std::FILE* in = std::tmpfile();
  std::fputs("y\n", in);
  std::rewind(in);
  OutputContext ctx{.command = "app.destroy"};
  ctx.streams = Streams{.in = in, .out = ::fdopen(fds[1], "w"), .err = stderr};
  const auto answer = prompt_line(ctx.streams, "Destroy web? [y/N]: ");
  print_line(ctx, LineKind::ok, "Destroying web");
  std::fclose(ctx.streams.out);
  reader.join();
  const bool whole = drained.size() >= filled &&
                     drained.substr(filled) == "Destroy web? [y/N]: ✓ Destroying web\n";
  return answer && *answer == "y" && whole ? 0 : 4;
}

// A question asked on a full pipe left non-blocking waits for room, as every line does, and the
// line written after the answer follows it.
TEST(PromptLine, AQuestionOnAFullPipeLeftNonBlockingWaitsForRoom) {
  EXPECT_EXIT(std::exit(ask_on_a_full_pipe_then_print()), ::testing::ExitedWithCode(0), "");
}

// Runs open_browser with `dir` as the whole search path, restoring the caller's afterwards.
void open_browser_with_path(const std::filesystem::path& dir, const std::string& url) {
  const char* saved = std::getenv("PATH");
  const std::string previous = saved != nullptr ? saved : "";
  setenv("PATH", dir.c_str(), 1);
  open_browser(url);
  setenv("PATH", previous.c_str(), 1);
}

TEST(OpenBrowser, PassesTheUrlAsOneArgumentWithoutAShell) {
  test::TempDir dir;
  const auto record = dir.path() / "args";
  test::write_file(dir.path() / "xdg-open", "#!/bin/sh\nprintf '%s|%s' \"$#\" \"$1\" > " +
                                                record.string() + ".tmp\n/bin/mv " +
                                                record.string() + ".tmp " + record.string() + "\n");
  std::filesystem::permissions(dir.path() / "xdg-open", std::filesystem::perms::owner_all);
  const std::string url = "https://localhost/cb?a=1&b=$(touch x); c";
  open_browser_with_path(dir.path(), url);
  for (int i = 0; i < 500 && !std::filesystem::exists(record); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(test::read_file(record), "1|" + url);
}

TEST(OpenBrowser, MissingProgramIsIgnored) {
  test::TempDir empty;
  open_browser_with_path(empty.path(), "https://localhost/");
  EXPECT_TRUE(std::filesystem::is_empty(empty.path()));
}

} // namespace
} // namespace kelto
