#pragma once
// What one echo left: the reply record the runs read.
#include "platform/IcmpReplyKind.h"
#include "platform/IpAddress.h"

#include <QString>
#include <cstdint>

namespace kelvaro {

struct TReplyStatus {
    TReplyStatusTypes ReplyStatusType = TReplyStatusTypes::rsTimeOut;
    QString FromIpAddress = "0.0.0.0";
    int BytesReceived = 0;        // the whole datagram, IP header included
    uint32_t MsRoundTripTime = 0; // whole milliseconds, rounded down; the time waited if nothing came
    uint32_t UsRoundTripTime = 0; // the same in microseconds, rounded down
    uint8_t TimeToLive = 0;       // of the reply's IP header
    uint8_t MsgType = 0;          // ICMP type and code of the reply
    uint8_t MsgCode = 0;
    uint16_t SequenceId = 0; // the sequence number the echo carried
    uint32_t Mtu = 0;        // packet too big (ICMPv6) only: the next hop's MTU
    TIpAddress From;         // FromIpAddress as an address, for comparing; empty if nothing came

    // Both trip figures from one measured span; a negative span (a clock set
    // back) is 0, a span past the 32 bits stops at their largest value.
    void SetRoundTripTime(int64_t nanoseconds);
};

} // namespace kelvaro
