// Cost of the sealed route's cryptography per request: the client's seal and open of a 1 KiB
// request, and the whole exchange with the server's side included.
#include <benchmark/benchmark.h>

#include "api/envelope.h"
#include "base/build_settings.h"
#include "base/crypto.h"

namespace {

using namespace nolvara;

struct ServerSide {
    crypto::KeyPair key = crypto::x25519Generate();

    // Opens a sealed request and seals `reply` for it (the control server's work).
    QByteArray answer(const QByteArray& sealed, const QByteArray& reply) const {
        const QByteArray header = sealed.first(Envelope::kHeaderSize);
        const QByteArray ephemeral = sealed.mid(1, 32);
        const QByteArray keys =
            crypto::hkdfSha256(crypto::x25519(key.privateKey, ephemeral), ephemeral + key.publicKey,
                               QByteArray(settings::kEnvelopeLabel), 64);
        const auto plain =
            crypto::chachaOpen(keys.first(32), sealed.mid(33, 12), sealed.mid(45), header);
        benchmark::DoNotOptimize(plain);
        const QByteArray nonce = crypto::randomBytes(12);
        return nonce + crypto::chachaSeal(keys.mid(32), nonce, reply, header);
    }
};

Json kilobyteBody() {
    return Json{{"platform", "windows"}, {"log", std::string(960, 'x')}};
}

const QByteArray kReply = R"({"status":200,"body":{"ok":true}})";

void BM_Seal1KiB(benchmark::State& state) {
    const ServerSide server;
    const Envelope envelope(server.key.publicKey);
    const Json body = kilobyteBody();
    const HeaderList headers = {
        {QStringLiteral("authorization"), QStringLiteral("Bearer t")},
        {QStringLiteral("content-type"), QStringLiteral("application/json")}};
    for (auto _ : state) {
        auto sealed =
            envelope.seal(body, headers, QStringLiteral("POST"), QStringLiteral("/v1/reports"));
        benchmark::DoNotOptimize(sealed.body);
    }
}
BENCHMARK(BM_Seal1KiB);

void BM_SealAndOpen1KiB(benchmark::State& state) {
    const ServerSide server;
    const Envelope envelope(server.key.publicKey);
    const Json body = kilobyteBody();
    // Every request needs its own reply; the server's part is timed out of the loop.
    for (auto _ : state) {
        auto sealed =
            envelope.seal(body, {}, QStringLiteral("POST"), QStringLiteral("/v1/reports"));
        state.PauseTiming();
        const QByteArray reply = server.answer(sealed.body, kReply);
        state.ResumeTiming();
        benchmark::DoNotOptimize(sealed.open(reply));
    }
}
BENCHMARK(BM_SealAndOpen1KiB);

void BM_RoundTripWithServer1KiB(benchmark::State& state) {
    const ServerSide server;
    const Envelope envelope(server.key.publicKey);
    const Json body = kilobyteBody();
    for (auto _ : state) {
        auto sealed =
            envelope.seal(body, {}, QStringLiteral("POST"), QStringLiteral("/v1/reports"));
        benchmark::DoNotOptimize(sealed.open(server.answer(sealed.body, kReply)));
    }
}
BENCHMARK(BM_RoundTripWithServer1KiB);

}  // namespace
