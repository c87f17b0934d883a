#pragma once
// The kinds of answer an echo can get, shared by the packet decoders and the
// reply record. Without Qt, as the decoders are.

namespace kelvaro {

// What came back for one echo; the first five are the kinds the runs tell
// apart, the rest one per further ICMP message type.
enum class TReplyStatusTypes {
    rsEcho,
    rsError,
    rsTimeOut,
    rsErrorUnreachable,
    rsErrorTTLExceeded,
    rsErrorRedirect,        // 5
    rsErrorParameter,       // 12
    rsTimestamp,            // 13, 14
    rsInformation,          // 15, 16
    rsAddressMask,          // 17, 18
    rsTraceRoute,           // 30
    rsDatagramConversion,   // 31
    rsMobileHostRedirect,   // 32
    rsIPv6WhereAreYou,      // 33
    rsIPv6IAmHere,          // 34
    rsMobileRegistration,   // 35, 36
    rsErrorSecurityFailure, // 40
    rsErrorPacketTooBig,    // ICMPv6 2: the MTU comes with it
};

} // namespace kelvaro
