// libFuzzer target for the ICMP reply decoder: any bytes, as a raw socket,
// the unprivileged socket or its error queue would hand them over, and
// mutations of genuine answers so that the fuzzer gets past the checksum and
// the matching. Besides crashes and sanitizer reports it checks that every
// answer the decoder takes really carries this echo's numbers, and that the
// kernel's socket filter would have let it through.
#include "platform/IcmpPacket.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <sys/socket.h>
#include <unistd.h>

using namespace kelvaro;

namespace {

using TBytes = std::vector<uint8_t>;

const TEchoKey kKey{0x1234, 0x0007, 0xa1b2c3d4, "kelvaro 4242"};

void Check(bool condition, const char* what)
{
    if (!condition) {
        std::fprintf(stderr, "invariant broken: %s\n", what);
        std::abort();
    }
}

void FixChecksum(TBytes& bytes, std::size_t icmpAt)
{
    if (bytes.size() < icmpAt + 4)
        return;
    bytes[icmpAt + 2] = bytes[icmpAt + 3] = 0;
    const uint16_t sum = InternetChecksum(std::span(bytes).subspan(icmpAt));
    bytes[icmpAt + 2] = static_cast<uint8_t>(sum >> 8);
    bytes[icmpAt + 3] = static_cast<uint8_t>(sum);
}

TBytes IpHeader(std::size_t optionWords)
{
    TBytes header(20 + 4 * optionWords, 1);
    header[0] = static_cast<uint8_t>(0x40 | (5 + optionWords));
    header[8] = 64;
    header[9] = 1;
    for (int i = 12; i < 20; ++i)
        header[i] = static_cast<uint8_t>(i);
    return header;
}

// Genuine answers: an echo reply, and a time exceeded quoting the request
// (whole Linux quote, or the minimum, with options inside).
TBytes Template(int which)
{
    TBytes request = BuildEchoRequest(kKey);
    if (which == 0) {
        TBytes datagram = IpHeader(0);
        request[0] = 0;
        datagram.insert(datagram.end(), request.begin(), request.end());
        FixChecksum(datagram, 20);
        return datagram;
    }
    const std::size_t innerOptions = which == 1 ? 0 : 1;
    const std::size_t quoted = which == 1 ? 528 : 8;
    TBytes datagram = IpHeader(which == 1 ? 0 : 1);
    const std::size_t icmpAt = datagram.size();
    const TBytes icmp = {11, 0, 0, 0, 0, 0, 0, 0};
    datagram.insert(datagram.end(), icmp.begin(), icmp.end());
    const TBytes inner = IpHeader(innerOptions);
    datagram.insert(datagram.end(), inner.begin(), inner.end());
    datagram.insert(datagram.end(), request.begin(), request.begin() + quoted);
    FixChecksum(datagram, icmpAt);
    return datagram;
}

// The filter on a datagram socket pair sees a packet from its first byte,
// as a raw ICMP socket's filter sees the IP header.
bool FilterAccepts(const TBytes& packet)
{
    static int pair[2] = {-1, -1};
    if (pair[0] < 0) {
        Check(socketpair(AF_UNIX, SOCK_DGRAM, 0, pair) == 0, "socketpair");
        int size = 1 << 20;
        setsockopt(pair[0], SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
        setsockopt(pair[1], SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
        const std::vector<sock_filter> program = BuildEchoFilter(kKey);
        const sock_fprog filter{static_cast<unsigned short>(program.size()),
                                const_cast<sock_filter*>(program.data())};
        Check(setsockopt(pair[1], SOL_SOCKET, SO_ATTACH_FILTER, &filter, sizeof filter) == 0, "filter");
    }
    static uint8_t sink[70000];
    const uint8_t empty = 0;
    Check(send(pair[0], packet.empty() ? &empty : packet.data(), packet.size(), 0) >= 0, "send");
    return recv(pair[1], sink, sizeof sink, MSG_DONTWAIT) >= 0;
}

// Does the ICMP message at `icmp` carry this echo's identifier, sequence
// number and, for an echo reply, the whole tick and payload text?
bool CarriesEcho(const uint8_t* icmp, std::size_t size, bool whole)
{
    const TBytes request = BuildEchoRequest(kKey);
    const std::size_t needed = whole ? 8 + 4 + kKey.payloadText.size() : 8;
    return size >= needed && std::memcmp(icmp + 4, request.data() + 4, needed - 4) == 0;
}

void CheckRaw(const TBytes& datagram)
{
    const TIcmpVerdict verdict = DecodeRawReply(datagram, kKey);
    if (!verdict.ours)
        return;
    Check(FilterAccepts(datagram), "the filter drops an answer the decoder takes");
    Check(verdict.bytes == static_cast<int>(datagram.size()), "bytes received");
    const std::size_t header = (datagram[0] & 0x0f) * 4u;
    Check(verdict.type == datagram[header], "type");
    if (verdict.type == 0) {
        Check(verdict.kind == TReplyStatusTypes::rsEcho, "echo reply kind");
        Check(CarriesEcho(&datagram[header], datagram.size() - header, true), "echo reply of another echo");
    } else {
        Check(verdict.type != 8, "an echo request taken for an answer");
        Check(verdict.kind == ReplyKindOfType(verdict.type), "error kind");
        const std::size_t inner = header + 8 + (datagram[header + 8] & 0x0f) * 4u;
        Check(inner + 8 <= datagram.size() && datagram[inner] == 8, "quote of no echo request");
        Check(CarriesEcho(&datagram[inner], datagram.size() - inner, false), "error about another echo");
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size)
{
    if (size < 1)
        return 0;
    const uint8_t mode = data[0] % 6;
    const TBytes rest(data + 1, data + size);
    switch (mode) {
    case 0:
        CheckRaw(rest);
        break;
    case 1: {
        const TIcmpVerdict verdict = DecodeDatagramReply(rest, kKey);
        if (verdict.ours) {
            Check(CarriesEcho(rest.data(), rest.size(), true), "datagram reply of another echo");
            Check(verdict.bytes == static_cast<int>(rest.size() + 20), "datagram bytes");
        }
        break;
    }
    case 2: {
        if (rest.size() < 2)
            return 0;
        const TBytes quote(rest.begin() + 2, rest.end());
        const TIcmpVerdict verdict = DecodeDatagramError(rest[0], rest[1], quote, kKey);
        if (verdict.ours) {
            Check(quote.size() >= 8 && quote[0] == 8, "queued error quoting no echo request");
            Check(CarriesEcho(quote.data(), quote.size(), false), "queued error about another echo");
        }
        break;
    }
    default: {
        // A genuine answer, cut or lengthened, then changed byte by byte:
        // rest = length (2 bytes), flags, then (position, value) triples.
        TBytes packet = Template(mode - 3);
        if (rest.size() < 3)
            return 0;
        const std::size_t length = ((rest[0] << 8) | rest[1]) % (packet.size() + 600);
        packet.resize(length, rest[2]);
        for (std::size_t i = 3; i + 2 < rest.size() && !packet.empty(); i += 3)
            packet[((rest[i] << 8) | rest[i + 1]) % packet.size()] = rest[i + 2];
        if (rest[2] & 1 && !packet.empty())
            FixChecksum(packet, (packet[0] & 0x0f) * 4u);
        CheckRaw(packet);
        break;
    }
    }
    return 0;
}
