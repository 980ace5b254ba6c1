#pragma once
// Input on a non-blocking description that arrives in two pieces: what a reader that takes the
// first empty read for the end of its input misses.

#include <functional>
#include <string>
#include <string_view>

namespace kelto::test {

// What `reader`, run on a thread of its own and handed the read end, gives for a pipe whose read
// end is non-blocking: `first` is there from the start; `second` comes, followed by the end of the
// input, only once `reader` has taken `first` and sleeps waiting for more, or has returned.
std::string read_in_two_pieces(const std::function<std::string(int fd)>& reader,
                               std::string_view first, std::string_view second);

} // namespace kelto::test
