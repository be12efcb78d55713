#pragma once
// What the command channel's two ends share on every system: the framing of its messages (a
// 4-byte little-endian length, then the bytes) and the names of the listeners' channels, which
// sort by the time each started listening. No system call here.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ombrix::channel
{

// The 4 bytes that go before a message of `size` bytes; throws std::length_error for a size
// beyond kLongestMessage, which no reader would take.
std::string frameHeader(std::size_t size);

// Takes a stream's bytes as they come and gives back its whole messages.
class FrameReader
{
public:
    void add(std::string_view bytes);
    // The next whole message, when all its bytes are there.
    std::optional<std::string> next();
    // A length beyond kLongestMessage came: nothing more can be read from this stream.
    bool broken() const { return broken_; }
    // Bytes of a message that is not whole yet are waiting.
    bool midMessage() const { return !broken_ && !buffer_.empty(); }

private:
    std::string buffer_;
    bool broken_ = false;
};

// A listener's channel name: its start time (a count that grows, zero-padded to 20 digits) and
// its process id, so that names sort as the listeners started.
std::string channelName(std::uint64_t startTime, long processId);

// Whether `name` has the form channelName gives: other files near the channels are left alone.
bool isChannelName(std::string_view name);

} // namespace ombrix::channel
