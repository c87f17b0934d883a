// Echoes to loopback through one engine, a batch of them in flight at once.
// Needs an ICMP right (root, CAP_NET_RAW or ping_group_range). Reports the
// packets read per echo sent (the filter's worth: 1 is ideal) and the
// packets read that answered no echo.
#include "probe/engine/ProbeEngine.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <future>
#include <vector>

#include <arpa/inet.h>

namespace {

void EchoesInFlight(benchmark::State& state)
{
    kelvaro::TProbeEngine engine;
    if (engine.SocketKind() == kelvaro::TProbeEngine::TSocketKind::None) {
        state.SkipWithError("no ICMP socket may be opened here");
        return;
    }
    kelvaro::TEchoOrder order;
    sockaddr_in loopback{};
    loopback.sin_family = AF_INET;
    loopback.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    order.target = kelvaro::TIpAddress(loopback);
    order.ttl = 64;
    order.payloadText = "bench";
    order.receiveTimeoutMs = 5000;
    const int batch = static_cast<int>(state.range(0));
    int64_t lost = 0;
    for (auto _ : state) {
        std::vector<std::future<kelvaro::TReplyStatus>> results;
        for (int i = 0; i < batch; ++i) {
            order.sequence = static_cast<uint16_t>(i);
            results.push_back(asio::co_spawn(engine.Context(), engine.Echo(order), asio::use_future));
        }
        for (auto& result : results)
            lost += result.get().ReplyStatusType != kelvaro::TReplyStatusTypes::rsEcho;
    }
    const kelvaro::TEngineCounters counters = engine.Counters();
    state.SetItemsProcessed(static_cast<int64_t>(counters.echoesSent));
    state.counters["read_per_echo"] =
        double(counters.packetsRead) / double(std::max<uint64_t>(counters.echoesSent, 1));
    state.counters["dropped"] = double(counters.packetsDropped);
    state.counters["lost"] = double(lost);
}
BENCHMARK(EchoesInFlight)->Arg(1)->Arg(255)->Arg(1000)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
