#pragma once
// How a command ended, by name, for the channel tests' messages.

#include "command_channel.h"

inline const char* outcomeName(ombrix::channel::Outcome outcome)
{
    using ombrix::channel::Outcome;
    switch (outcome) {
        case Outcome::Answered:
            return "Answered";
        case Outcome::NothingRunning:
            return "NothingRunning";
        case Outcome::NoAnswer:
            return "NoAnswer";
        case Outcome::Unsafe:
            return "Unsafe";
        case Outcome::Broken:
            return "Broken";
    }
    return "?";
}
