/*
 * Maps a quarter-turn count to the matching ffmpeg filter text.
 */
#include "media/upright.h"

namespace quorvelle::media {

std::string turn_filter(int clockwise_turns) {
    // A C++ remainder keeps its sign: -1 % 4 is -1, and adding 4 gives 3, one counter-clockwise
    // turn.
    switch (((clockwise_turns % 4) + 4) % 4) {
        case 1: return "transpose=clock";
        case 2: return "hflip,vflip";
        case 3: return "transpose=cclock";
        default: return "null";
    }
}

}  // namespace quorvelle::media
