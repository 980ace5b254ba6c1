#include "platform/upload_early_end.hpp"

#include <sys/socket.h>

#include "platform/curl_exchange.hpp"

namespace kelto {
namespace {

// Whether the final answer is complete and the server has closed the connection while the
// request body is still going out. A server may answer before it has read the body and then stop
// reading; libcurl would go on offering the rest until the request's time ran out.
bool answered_and_closed(const Transfer& transfer) {
  if (!transfer.headers_done || transfer.block_status < 200) {
    return false;
  }
  // The end of the stream with nothing left unread before it: every byte of the answer was read.
  char byte = 0;
  return transfer.socket >= 0 && ::recv(transfer.socket, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
}

} // namespace

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t upload_total, curl_off_t uploaded) {
  auto& transfer = *static_cast<Transfer*>(user);
  if (uploaded < upload_total && answered_and_closed(transfer)) {
    transfer.answered_while_sending = true;
    return 1; // ends the transfer
  }
  return 0;
}

} // namespace kelto
