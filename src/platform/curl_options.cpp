#include "platform/curl_options.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <unistd.h>

#include <fmt/format.h>

#include "core/text.hpp"
#include "platform/curl_exchange.hpp"
#include "platform/proxy_setting.hpp"
#include "platform/upload_early_end.hpp"

namespace kelto {
namespace {

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  const std::size_t length = size * count;
  if (transfer.body.size() + length > transfer.max_body) {
    transfer.too_large = true;
    return 0; // stops the transfer: the rest is never read
  }
  try {
    transfer.body.append(data, length);
  } catch (const std::bad_alloc&) {
    transfer.out_of_memory = true;
    return 0;
  }
  return length;
}

std::size_t on_read(char* buffer, std::size_t size, std::size_t count, void* user) {
  auto& reader = *static_cast<FileReader*>(user);
  const std::size_t want =
      static_cast<std::size_t>(std::min<std::uint64_t>(size * count, reader.size - reader.offset));
  if (want == 0) {
    return 0;
  }
  for (;;) {
    const ssize_t got = ::pread(reader.fd, buffer, want, static_cast<off_t>(reader.offset));
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got <= 0) {
      // Content-Length already promised the whole size: a short body would leave the server
      // waiting, so the request ends here.
      reader.error =
          got < 0 ? std::string(std::strerror(errno))
                  : fmt::format("the file ended {} bytes early", reader.size - reader.offset);
      return CURL_READFUNC_ABORT;
    }
    reader.offset += static_cast<std::uint64_t>(got);
    return static_cast<std::size_t>(got);
  }
}

// libcurl rewinds a body only to send it again on a fresh connection after its kept one ended;
// the rewind is let through so that the pre-request check is reached, which refuses the second
// sending with words that say why.
int on_seek(void* user, curl_off_t offset, int origin) {
  if (origin != SEEK_SET || offset != 0) {
    return CURL_SEEKFUNC_CANTSEEK;
  }
  static_cast<FileReader*>(user)->offset = 0;
  return CURL_SEEKFUNC_OK;
}

std::string_view strip_blanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
    text.remove_prefix(1);
  }
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' ||
                           text.back() == '\n')) {
    text.remove_suffix(1);
  }
  return text;
}

// Records in `transfer` when the Content-Length `value` (a single length, or a list of them)
// disagrees with itself or with an earlier one of the same block.
void note_length(Transfer& transfer, std::string_view value) {
  std::optional<std::string_view> first;
  for (const auto& [name, earlier] : transfer.headers) {
    if (name == "content-length") {
      first = earlier;
      break;
    }
  }
  std::string_view rest = value;
  for (;;) {
    const std::size_t comma = rest.find(',');
    const std::string_view length = strip_blanks(rest.substr(0, comma));
    if (!first) {
      first = length;
    }
    if (length != strip_blanks(first->substr(0, first->find(',')))) {
      transfer.conflicting_lengths = fmt::format("{} and {}", *first, value);
      return;
    }
    if (comma == std::string_view::npos) {
      return;
    }
    rest.remove_prefix(comma + 1);
  }
}

// Keeps only the header block of the latest answer: every status line (an interim 100 Continue)
// starts a new block.
void keep_header_line(Transfer& transfer, std::string_view line) {
  if (line.starts_with("HTTP/")) {
    transfer.headers.clear();
    transfer.headers_done = false;
    transfer.conflicting_lengths.reset();
    transfer.block_status = 0;
    if (const auto space = line.find(' '); space != std::string_view::npos) {
      transfer.block_status =
          std::strtol(std::string(line.substr(space + 1, 3)).c_str(), nullptr, 10);
    }
  } else if (line == "\r\n" || line == "\n") {
    transfer.headers_done = true;
  } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
    std::string name(strip_blanks(line.substr(0, colon)));
    for (char& c : name) {
      if (c >= 'A' && c <= 'Z') {
        c = static_cast<char>(c - 'A' + 'a');
      }
    }
    std::string value(strip_blanks(line.substr(colon + 1)));
    if (name == "content-length") {
      note_length(transfer, value);
    }
    transfer.headers.emplace_back(std::move(name), std::move(value));
  }
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  try {
    keep_header_line(transfer, std::string_view(data, size * count));
  } catch (const std::bad_alloc&) {
    transfer.out_of_memory = true;
    return 0;
  }
  // Stops before any body is read: nothing says where it would end.
  return transfer.conflicting_lengths ? 0 : size * count;
}

bool has_header(const std::vector<std::pair<std::string, std::string>>& headers,
                std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (equals_ignore_ascii_case(key, name)) {
      return true;
    }
  }
  return false;
}

} // namespace

std::unexpected<TransportError> network_failure(std::string text) {
  return std::unexpected(TransportError{std::move(text), ErrorKind::network});
}

std::unexpected<TransportError> refused_option(const char* option, CURLcode code) {
  return std::unexpected(TransportError{
      fmt::format("the HTTP library refused option {} (error {})", option, static_cast<int>(code)),
      ErrorKind::failure});
}

std::expected<void, TransportError> set_options(Exchange& exchange) {
  const Hop& hop = exchange.hop;
  CURL* easy = exchange.handle.get();
  Transfer& transfer = exchange.transfer;
  if (hop.session != nullptr) {
    KELTO_SET_OPTION(easy, CURLOPT_SHARE, hop.session->share());
    if (hop.session->distrusts(transfer.origin)) {
      KELTO_SET_OPTION(easy, CURLOPT_FRESH_CONNECT, 1L);
      KELTO_SET_OPTION(easy, CURLOPT_FORBID_REUSE, 1L);
    }
  }
  KELTO_SET_OPTION(easy, CURLOPT_OPENSOCKETFUNCTION, on_open_socket);
  KELTO_SET_OPTION(easy, CURLOPT_OPENSOCKETDATA, &transfer);
  KELTO_SET_OPTION(easy, CURLOPT_ERRORBUFFER, exchange.error_buffer);
  KELTO_SET_OPTION(easy, CURLOPT_URL, hop.url.c_str());
  KELTO_SET_OPTION(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  KELTO_SET_OPTION(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  KELTO_SET_OPTION(easy, CURLOPT_NOSIGNAL, 1L);
  // Redirects are followed by `http_send`, which decides what may travel to the new target.
  KELTO_SET_OPTION(easy, CURLOPT_FOLLOWLOCATION, 0L);
  KELTO_SET_OPTION(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(hop.timeout.count()));
  if (hop.method != "HEAD") {
    // Refuses a declared length beyond the cap before any of the body is read. A HEAD answer
    // declares the length of a body it does not carry.
    KELTO_SET_OPTION(easy, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(hop.max_body));
  }
  KELTO_SET_OPTION(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  KELTO_SET_OPTION(easy, CURLOPT_WRITEFUNCTION, on_body);
  KELTO_SET_OPTION(easy, CURLOPT_WRITEDATA, &transfer);
  KELTO_SET_OPTION(easy, CURLOPT_HEADERFUNCTION, on_header);
  KELTO_SET_OPTION(easy, CURLOPT_HEADERDATA, &transfer);

  // Trust exactly one set of roots: the compiled-in one, or the file a user points at (an
  // inspecting proxy's CA, a test CA). The system directory must not widen either.
  KELTO_SET_OPTION(easy, CURLOPT_CAPATH, nullptr);
  const TrustedRoots& roots = hop.roots;
  exchange.roots_blob = {const_cast<char*>(roots.bundle.data()), roots.bundle.size(),
                         CURL_BLOB_NOCOPY};
  if (roots.file) {
    KELTO_SET_OPTION(easy, CURLOPT_CAINFO, roots.file->c_str());
  } else {
    KELTO_SET_OPTION(easy, CURLOPT_CAINFO_BLOB, &exchange.roots_blob);
  }

  const std::optional<std::string> proxy = upper_case_http_proxy(hop.url);
  if (proxy) {
    KELTO_SET_OPTION(easy, CURLOPT_PROXY, proxy->c_str());
  }

  if (hop.method == "HEAD") {
    KELTO_SET_OPTION(easy, CURLOPT_NOBODY, 1L);
  } else if (hop.method == "POST") {
    KELTO_SET_OPTION(easy, CURLOPT_POST, 1L);
  } else if (hop.method != "GET") {
    KELTO_SET_OPTION(easy, CURLOPT_CUSTOMREQUEST, hop.method.c_str());
  }
  FileReader& reader = exchange.reader;
  if (hop.body_file != nullptr) {
    reader.fd = hop.body_file->fd;
    reader.size = hop.body_file->size;
    KELTO_SET_OPTION(easy, CURLOPT_POST, 1L);
    KELTO_SET_OPTION(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(reader.size));
    KELTO_SET_OPTION(easy, CURLOPT_READFUNCTION, on_read);
    KELTO_SET_OPTION(easy, CURLOPT_READDATA, &reader);
    KELTO_SET_OPTION(easy, CURLOPT_SEEKFUNCTION, on_seek);
    KELTO_SET_OPTION(easy, CURLOPT_SEEKDATA, &reader);
  } else if (hop.body != nullptr) {
    KELTO_SET_OPTION(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(hop.body->size()));
    KELTO_SET_OPTION(easy, CURLOPT_POSTFIELDS, hop.body->data());
  } else if (hop.method == "POST") {
    KELTO_SET_OPTION(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
    KELTO_SET_OPTION(easy, CURLOPT_POSTFIELDS, "");
  }
  if (has_body(hop)) {
    KELTO_SET_OPTION(easy, CURLOPT_NOPROGRESS, 0L);
    KELTO_SET_OPTION(easy, CURLOPT_XFERINFOFUNCTION, on_progress);
    KELTO_SET_OPTION(easy, CURLOPT_XFERINFODATA, &transfer);
  }
  if (exchange.send_at_most_once() || hop.session != nullptr) {
    KELTO_SET_OPTION(easy, CURLOPT_PREREQFUNCTION, on_attempt);
    KELTO_SET_OPTION(easy, CURLOPT_PREREQDATA, &transfer);
  }

  const auto add_header = [&](const std::string& line) {
    curl_slist* extended = curl_slist_append(exchange.header_list.get(), line.c_str());
    if (extended == nullptr) {
      std::abort();
    }
    static_cast<void>(exchange.header_list.release());
    exchange.header_list.reset(extended);
  };
  if (!has_header(hop.headers, "Accept")) {
    add_header("Accept: */*");
  }
  for (const auto& [name, value] : hop.headers) {
    add_header(value.empty() ? name + ";" : name + ": " + value);
  }
  if (has_body(hop) && !has_header(hop.headers, "Expect")) {
    // Without this libcurl may pause large bodies for a 100 Continue that servers rarely send.
    add_header("Expect:");
  }
  if ((has_body(hop) || hop.method == "POST") && !has_header(hop.headers, "Content-Type")) {
    // Otherwise libcurl labels the body a form: a request carries only the type its caller names.
    add_header("Content-Type:");
  }
  KELTO_SET_OPTION(easy, CURLOPT_HTTPHEADER, exchange.header_list.get());
  return {};
}

} // namespace kelto
