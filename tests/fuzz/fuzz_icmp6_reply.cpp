// libFuzzer target for the ICMPv6 reply decoder: any bytes, as a raw or an
// unprivileged ICMPv6 socket would hand them over, and mutations of genuine
// answers so that the fuzzer gets past the matching. Besides crashes and
// sanitizer reports it checks that every answer the decoder takes really
// carries this echo's numbers and passes the raw socket's type filter.
#include "platform/Icmp6Packet.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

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

// Genuine answers: an echo reply, a time exceeded quoting the whole request,
// and a packet too big quoting only up to the sequence number.
TBytes Template(int which)
{
    TBytes request = BuildEcho6Request(kKey);
    if (which == 0) {
        request[0] = 129;
        return request;
    }
    TBytes packet(40, 0);
    packet[0] = 0x60;
    packet[6] = 58;
    packet[7] = 1;
    packet.resize(40 + request.size());
    std::memcpy(packet.data() + 40, request.data(), request.size());
    const std::size_t quoted = which == 1 ? 1232 : 48;
    TBytes message(8 + std::min(quoted, packet.size()), 0);
    message[0] = which == 1 ? 3 : 2;
    if (which == 2)
        message[6] = 0x05; // MTU 1280
    std::memcpy(message.data() + 8, packet.data(), message.size() - 8);
    return message;
}

// Does the ICMPv6 message at `icmp` carry this echo's identifier, sequence
// number and, for an echo reply, the whole tick and payload text?
bool CarriesEcho(const uint8_t* icmp, std::size_t size, bool whole)
{
    const TBytes request = BuildEcho6Request(kKey);
    const std::size_t needed = whole ? 8 + 4 + kKey.payloadText.size() : 8;
    return size >= needed && std::memcmp(icmp + 4, request.data() + 4, needed - 4) == 0;
}

void CheckDecoded(const TBytes& message, bool kernelIdentifier)
{
    const TIcmp6Verdict verdict = Decode6Reply(message, kKey, kernelIdentifier);
    if (!verdict.ours) {
        Check(verdict.bytes == 0 && verdict.mtu == 0, "a foreign message with a filled verdict");
        return;
    }
    static const icmp6_filter filter = BuildEcho6TypeFilter();
    Check(ICMP6_FILTER_WILLPASS(verdict.type, &filter), "the type filter drops an answer the decoder takes");
    Check(verdict.bytes == static_cast<int>(message.size() + 40), "bytes received");
    Check(verdict.type == message[0] && verdict.code == message[1], "type and code");
    if (verdict.type == 129) {
        Check(verdict.kind == TReplyStatusTypes::rsEcho, "echo reply kind");
        Check(CarriesEcho(message.data(), message.size(), true), "echo reply of another echo");
        return;
    }
    Check(verdict.type < 128, "an informational message taken for an answer");
    Check(message.size() >= 8 + 40 + 8, "quote too short");
    Check(message[8] >> 4 == 6 && message[8 + 6] == 58, "quote of no ICMPv6 packet");
    Check(message[48] == 128 && message[49] == 0, "quote of no echo request");
    Check(CarriesEcho(&message[48], message.size() - 48, false), "error about another echo");
    const uint32_t word = uint32_t(message[4]) << 24 | message[5] << 16 | message[6] << 8 | message[7];
    Check(verdict.mtu == (verdict.type == 2 ? word : 0), "MTU");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size)
{
    if (size < 1)
        return 0;
    const uint8_t mode = data[0] % 4;
    const bool kernelIdentifier = data[0] & 0x80;
    const TBytes rest(data + 1, data + size);
    if (mode == 0) {
        CheckDecoded(rest, kernelIdentifier);
        return 0;
    }
    // A genuine answer, cut or lengthened, then changed byte by byte:
    // rest = length (2 bytes), fill byte, then (position, value) triples.
    TBytes packet = Template(mode - 1);
    if (rest.size() < 3)
        return 0;
    const std::size_t length = ((rest[0] << 8) | rest[1]) % (packet.size() + 600);
    packet.resize(length, rest[2]);
    for (std::size_t i = 3; i + 2 < rest.size() && !packet.empty(); i += 3)
        packet[((rest[i] << 8) | rest[i + 1]) % packet.size()] = rest[i + 2];
    CheckDecoded(packet, kernelIdentifier);
    return 0;
}
