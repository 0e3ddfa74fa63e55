#pragma once
// Reads the provider's server-sent events as the bytes arrive and turns them
// into StreamEvents. Fed block by block from the transfer's write callback; a
// line may be split anywhere between blocks.

#include "ai/message.h"
#include "base/error.h"

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace tarnel::ai {

class SSEReader {
public:
    // A line with its line feed may take this many bytes; a longer one stops
    // the reading.
    static constexpr std::size_t maxLine = 65536;

    // put hands on one event; false from it stops the reading.
    explicit SSEReader(std::function<bool(StreamEvent)> put);

    // Reads the complete lines in bytes and keeps the rest for the next call.
    // A line over maxLine fails (the reader is then stopped). Once stopped,
    // further bytes are ignored.
    Status feed(std::string_view bytes);
    // The end of the body: reads a last line that had no line feed.
    Status finish();

    // put said no, or the provider ended the stream (message_stop or error).
    bool stopped() const { return stopped_; }
    // The provider ended the stream itself (message_stop or an error event).
    bool ended() const { return ended_; }

private:
    void line(std::string_view text);
    void dispatch(std::string_view data);
    void put(StreamEvent e);

    std::function<bool(StreamEvent)> put_;
    std::string pending_;
    std::string event_;
    std::string toolID_, toolName_;
    bool stopped_ = false;
    bool ended_ = false;
};

} // namespace tarnel::ai
