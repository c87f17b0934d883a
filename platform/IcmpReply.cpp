/*
 * Reduces one measured time span to the two trip figures of a reply record.
 */
#include "platform/IcmpReply.h"

#include <algorithm>
#include <limits>

namespace kelvaro {

void TReplyStatus::SetRoundTripTime(int64_t nanoseconds)
{
    const auto clamp = [](int64_t value) {
        return static_cast<uint32_t>(std::clamp<int64_t>(value, 0, std::numeric_limits<uint32_t>::max()));
    };
    MsRoundTripTime = clamp(nanoseconds / 1000000);
    // 5000 s is 5000000 ms but stops here at 4294967295.
    UsRoundTripTime = clamp(nanoseconds / 1000);
}

} // namespace kelvaro
