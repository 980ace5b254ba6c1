/*
 * Checks that file_url percent-encodes a local path and that forwarding_page HTML-escapes its
 * redirect target.
 */
#include <string>

#include <gtest/gtest.h>

#include "cli/browser_page.hpp"

namespace kelto {
namespace {

// Slashes stay, while space, '%', '#', '?' and each UTF-8 byte are encoded; '%' itself must be
// escaped, or the result would read as an escape.
TEST(FileUrl, KeepsTheSlashesAndEncodesTheRest) {
  EXPECT_EQ(file_url("/home/ada/kelto-sign-in-x1/sign-in.html"),
            "file:///home/ada/kelto-sign-in-x1/sign-in.html");
  EXPECT_EQ(file_url("/home/a d%#?é/p.html"), "file:///home/a%20d%25%23%3F%C3%A9/p.html");
}

// Ampersand, double and single quotes, and angle brackets all become entities in both the refresh
// content and the link. The last check finds no raw quote before x anywhere in the page.
TEST(ForwardingPage, TheTargetCannotLeaveItsAttribute) {
  const std::string page = forwarding_page("http://h/?a=1&b=\"x'<y>");
  const std::string target = "http://h/?a=1&amp;b=&quot;x&#39;&lt;y&gt;";
  EXPECT_NE(page.find("content=\"0;url=" + target + "\""), std::string::npos) << page;
  EXPECT_NE(page.find("href=\"" + target + "\""), std::string::npos) << page;
  EXPECT_EQ(page.find("\"x"), std::string::npos) << page;
}

} // namespace
} // namespace kelto
