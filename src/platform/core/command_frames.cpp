/*
 * Frames the command channel's messages as a 4-byte little-endian length followed by the bytes,
 * and makes and checks listener channel names. A sender puts frameHeader's bytes before each
 * message; FrameReader buffers what arrives and hands back whole messages in order, breaking for
 * good on an oversized length. channelName zero-pads the start time so that names sort in start
 * order, and isChannelName accepts only that shape.
 */
#include "command_frames.h"

#include "command_channel.h"

#include <cstdio>
#include <stdexcept>

namespace ombrix::channel
{

namespace
{
constexpr std::size_t kHeaderSize = 4;
constexpr std::size_t kStartTimeDigits = 20;
} // namespace

std::string frameHeader(std::size_t size)
{
    if (size > kLongestMessage) {
        throw std::length_error("a message of " + std::to_string(size) +
                                " bytes is longer than the channel takes");
    }
    std::string header(kHeaderSize, '\0');
    for (std::size_t i = 0; i < kHeaderSize; ++i) {
        // Least significant byte first: a size of 300 gives the bytes 0x2C, 0x01, 0, 0.
        header[i] = static_cast<char>((size >> (8 * i)) & 0xFF);
    }
    return header;
}

void FrameReader::add(std::string_view bytes)
{
    if (!broken_) {
        buffer_.append(bytes);
    }
}

std::optional<std::string> FrameReader::next()
{
    if (broken_ || buffer_.size() < kHeaderSize) {
        return std::nullopt;
    }
    std::size_t size = 0;
    for (std::size_t i = 0; i < kHeaderSize; ++i) {
        size |= static_cast<std::size_t>(static_cast<unsigned char>(buffer_[i])) << (8 * i);
    }
    // A stream can't be resynchronised after a bad length, so it stays broken and add() drops
    // later bytes.
    if (size > kLongestMessage) {
        broken_ = true;
        buffer_.clear();
        return std::nullopt;
    }
    if (buffer_.size() - kHeaderSize < size) {
        return std::nullopt;
    }
    std::string message = buffer_.substr(kHeaderSize, size);
    // Removing the whole frame leaves the next header at index 0.
    buffer_.erase(0, kHeaderSize + size);
    return message;
}

std::string channelName(std::uint64_t startTime, long processId)
{
    char name[48];
    // Start time 42 and process 7 give "00000000000000000042-7".
    std::snprintf(name,
                  sizeof name,
                  "%0*llu-%ld",
                  static_cast<int>(kStartTimeDigits),
                  static_cast<unsigned long long>(startTime),
                  processId);
    return name;
}

bool isChannelName(std::string_view name)
{
    // At least one process-id digit must follow the dash.
    if (name.size() < kStartTimeDigits + 2 || name[kStartTimeDigits] != '-') {
        return false;
    }
    for (std::size_t i = 0; i < name.size(); ++i) {
        if (i != kStartTimeDigits && (name[i] < '0' || name[i] > '9')) {
            return false;
        }
    }
    return true;
}

} // namespace ombrix::channel
