// The pure VM helpers: shortened ids, instance-type slugs, the shown address, the estimate and
// status lines, and the console's websocket addresses.
#include <gtest/gtest.h>

#include "compute/console.hpp"
#include "compute/vm.hpp"
#include "platform/websocket.hpp"

namespace kelto {
namespace {

// short_id keeps texts of up to 13 bytes whole; longer ones keep an 8-byte head and a 4-byte tail
// around "…", as in "vm_01234…7890". A cut that falls inside a UTF-8 character drops that partial
// character, so each side can come out shorter: five four-byte emoji give two at the head and one
// at the tail.
TEST(ShortId, CutsLongTextsWithoutSplittingCharacters) {
  struct Case {
    std::string name;
    std::string text;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"13 bytes stay whole", "vm_0123456789", "vm_0123456789"},
      {"14 bytes are cut", "vm_01234567890", "vm_01234…7890"},
      {"empty", "", ""},
      // "é" is two bytes and "€" three: a cut at byte 8 or 4 from the end would land inside them.
      {"head cut inside a character", "abcdefgé-0123456789", "abcdefg…6789"},
      {"tail cut inside a character", "abcdefgh-xyzé€", "abcdefgh…€"},
      {"four-byte characters", "😀😀😀😀😀", "😀😀…😀"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(short_id(c.text), c.want);
  }
}

// type_slug returns the slug for an id whose entry has a string slug, keeping "small" from the
// first "it_1" row rather than "later". When no string slug is found it returns the id itself, and
// for an absent id it returns "-".
TEST(TypeSlug, PrefersTheCatalogsSlug) {
  const InstanceTypeIndex index = id_keyed_items(JsonValue::parse(R"([
    {"metadata": {"id": "it_1"}, "spec": {"slug": "small"}},
    {"metadata": {"id": 7}, "spec": {"slug": "dropped"}},
    {"metadata": {"id": "it_2"}, "spec": {"slug": 5}},
    {"metadata": {"id": "it_1"}, "spec": {"slug": "later"}}])"));
  // The expected size of three, together with the lookups below, pins which of the four rows the
  // index keeps.
  ASSERT_EQ(index.size(), 3U);
  EXPECT_EQ(type_slug(index, "it_1"), "small");
  EXPECT_EQ(type_slug(index, "it_2"), "it_2");
  EXPECT_EQ(type_slug(index, "it_9"), "it_9");
  EXPECT_EQ(type_slug(index, std::nullopt), "-");
  // Input that is not an array gives an empty index.
  EXPECT_TRUE(id_keyed_items(JsonValue::object()).empty());
}

// primary_ip takes the first vNIC whose "primary" is boolean true and that has any address; a
// primary without addresses is passed over. With no such vNIC it falls back to the first vNIC
// only, giving "-" if that one has no address even when a later one does.
TEST(PrimaryIp, PicksThePrimaryVnicsAddressFirst) {
  struct Case {
    std::string name;
    std::string nics;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"primary with only IPv6 wins over an earlier IPv4",
       R"([{"primary": false, "ipv4Address": "10.0.0.1"},
           {"primary": true, "ipv6Address": "fd00::2"}])",
       "fd00::2"},
      {"a primary without addresses passes the turn",
       R"([{"primary": true}, {"primary": true, "ipv4Address": "10.0.0.3"}])", "10.0.0.3"},
      {"no primary: the first vNIC", R"([{"ipv4Address": "10.0.0.1"}, {"ipv4Address": "x"}])",
       "10.0.0.1"},
      {"no primary, first has only IPv6", R"([{"ipv6Address": "fd00::1"}])", "fd00::1"},
      {"primary given as a string does not count",
       R"([{"ipv4Address": "10.0.0.1"}, {"primary": "true", "ipv4Address": "10.0.0.2"}])",
       "10.0.0.1"},
      {"empty list", "[]", "-"},
      {"not a list", R"({"ipv4Address": "10.0.0.1"})", "-"},
      {"first vNIC without addresses", R"([{"network": "n"}, {"ipv4Address": "10.0.0.2"}])", "-"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case sits at status.nics of a VM object, the path primary_ip reads.
    const JsonValue vm = {{"status", {{"nics", JsonValue::parse(c.nics)}}}};
    EXPECT_EQ(primary_ip(vm), c.want);
  }
  // A VM with no status at all also yields "-".
  EXPECT_EQ(primary_ip(JsonValue::object()), "-");
}

// The header shows bytes in GiB to one decimal, so 1610612736 / 2^30 gives "1.5", and names the
// hydration mode, which defaults to "background". A field of the wrong type reads as absent,
// including a fractional unavailableSeconds and a hydrationSeconds past the signed 64-bit range,
// so such an estimate prints the same two lines as an empty object or a non-object.
TEST(MigrateEstimate, LinesFollowWhatTheEstimateHolds) {
  struct Case {
    std::string name;
    std::string estimate;
    std::vector<std::string> want;
  };
  // The second line expected for every row that yields only two lines.
  const std::string no_wait = "  unavailable ~0s (starts immediately, hydrates in the background)";
  const std::vector<Case> cases = {
      {"everything",
       R"({"bytesToMove": 1610612736, "hydration": "eager", "unavailableSeconds": 0,
           "hydrationSeconds": 40, "freshBackupRequired": true})",
       {"move 1.5 GiB through the repository (eager hydration):",
        "  unavailable for ~0s; the instance cannot be started during the move",
        "  hydration window ~40s (I/O coupled to the object store until done)",
        "  a fresh restore point ships first (its size is a delta nobody can predict)"}},
      {"nothing", "{}", {"move 0.0 GiB through the repository (background hydration):", no_wait}},
      {"wrong types read as absent",
       R"({"bytesToMove": "5", "hydration": 3, "unavailableSeconds": 1.5,
           "hydrationSeconds": 18446744073709551615, "freshBackupRequired": "yes"})",
       {"move 0.0 GiB through the repository (background hydration):", no_wait}},
      {"not an object",
       "[1, 2]",
       {"move 0.0 GiB through the repository (background hydration):", no_wait}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(migrate_estimate_lines(JsonValue::parse(c.estimate)), c.want);
  }
}

// The first five lines always appear: the name falls back to the asked name, a missing phase or
// desired state shows "?", and a missing type shows "-" with zero counts. Each nics entry gives a
// line with its addresses joined by ", " (or "-") and its network passed through short_id. The
// message line appears even when empty, and the hydration and restore-point lines appear only when
// present.
TEST(VmStatusLines, ShowsOptionalLinesOnlyWhenPresent) {
  const InstanceTypeIndex types = id_keyed_items(
      JsonValue::parse(R"([{"metadata": {"id": "it_1"}, "spec": {"slug": "small"}}])"));
  const JsonValue full = JsonValue::parse(R"({
    "spec": {"name": "web", "instanceType": "it_1", "desiredState": "Running",
             "cpuCores": 2, "memoryMb": 4096},
    "status": {"phase": "Running", "node": "n1", "message": "",
               "nics": [{"ipv4Address": "10.0.0.1", "ipv6Address": "fd00::1",
                         "network": "net_0123456789abcdef"},
                        {"network": "short"}, 5],
               "hydration": {"percent": 40},
               "archivedFrom": {"backupId": "bk_0123456789abcdef"}}})");
  // The entry 5 is not an object but still gets "- on ?", and the restore point id is shortened
  // just as the network is.
  EXPECT_EQ(
      vm_status_lines(full, "vm_1", "asked", types),
      (std::vector<std::string>{
          "vm:      web", "id:      vm_1", "phase:   Running", "desired: Running",
          "type:    small (2 vCPU, 4096 MiB)", "node:    n1",
          "nic:     10.0.0.1, fd00::1 on net_0123…cdef", "nic:     - on short", "nic:     - on ?",
          "message: ", "hydrating: 40% (I/O is coupled to the object store until done)",
          "restore point: bk_01234…cdef (0s old at restore)"}));
  // An empty VM with an empty index gives only the five fixed lines.
  EXPECT_EQ(vm_status_lines(JsonValue::object(), "vm_1", "asked", {}),
            (std::vector<std::string>{"vm:      asked", "id:      vm_1", "phase:   ?", "desired: ?",
                                      "type:    - (0 vCPU, 0 MiB)"}));
}

// console_ws_url trims the base's trailing slashes and maps lower-case https to wss and http to
// ws; any other scheme, upper-case HTTPS included, stays as written before the path is appended.
TEST(ConsoleUrl, RewritesTheApiBase) {
  struct Case {
    std::string base;
    std::string url;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"https://api.example//", "/console/abc", "wss://api.example/console/abc"},
      {"http://127.0.0.1:8080", "/c?t=1", "ws://127.0.0.1:8080/c?t=1"},
      {"ftp://host/", "/c", "ftp://host/c"},
      {"HTTPS://host", "/c", "HTTPS://host/c"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.base);
    EXPECT_EQ(console_ws_url(c.base, c.url), c.want);
  }
}

// parse_ws_url accepts ws and wss and also http and https, setting tls for wss and https; a TLS
// URL without a port gets 443. Brackets come off an IPv6 host, and a target without a path gets
// "/" before any query.
TEST(WsUrl, SplitsHostPortAndTarget) {
  struct Case {
    std::string url;
    bool tls;
    std::string host;
    std::string port;
    std::string target;
  };
  const std::vector<Case> good = {
      {"wss://api.example/c/1?x=2", true, "api.example", "443", "/c/1?x=2"},
      {"ws://127.0.0.1:9000", false, "127.0.0.1", "9000", "/"},
      {"http://localhost:80?q", false, "localhost", "80", "/?q"},
      {"https://[::1]:8443/x", true, "::1", "8443", "/x"},
      {"ws://h:65535/", false, "h", "65535", "/"},
  };
  for (const Case& c : good) {
    SCOPED_TRACE(c.url);
    auto parsed = parse_ws_url(c.url);
    ASSERT_TRUE(parsed) << parsed.error();
    EXPECT_EQ(parsed->tls, c.tls);
    EXPECT_EQ(parsed->host, c.host);
    EXPECT_EQ(parsed->port, c.port);
    EXPECT_EQ(parsed->target, c.target);
  }
  // Refused are other schemes, an empty host, an unclosed bracket, and any port that is not plain
  // digits from 1 to 65535.
  for (const char* bad :
       {"ftp://host/", "ws://", "ws://:80/", "ws://host:http/", "ws://[::1/", "ws://host:123456/",
        "ws://host:99999/", "ws://host:65536/", "ws://host:0/", "ws://host:+80/"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(parse_ws_url(bad));
  }
}

} // namespace
} // namespace kelto
